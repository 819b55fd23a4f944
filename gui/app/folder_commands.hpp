// The folder and set-up commands: choosing the folders the runner watches, the music-program
// set-up panel, and three commands that only change the window's own state.
//
// Everything that changes what the runner watches goes to it through `call` (5 s, one sentence
// per failure); the window never edits the runner's settings itself, and the runner's changes
// come back as snapshot and event lines.
//
// `pick_watched_folder` is the folder picker. `picker_open` lets at most one dialog exist
// across the page and the tray: asked again while a dialog is open it succeeds at once. The
// dialog (the shell's, titled `kFolderDialogTitle`, starting in ~/Practice when that is a
// folder, else in the home folder, else at its own default) is shown without blocking; its
// answer resumes the task. A chosen folder goes to the runner as `watch_add` with the path as
// the dialog gave it; with `replace`, every other watched folder of the snapshot (compared
// byte for byte with the chosen path and with its `realpath` form) is then removed in the
// snapshot's order, the first failure ending the loop. Whatever happens, `picker_open` is
// false again when it returns.
//
// The command handlers return what the page's promise settles with: success (JSON null) or a
// sentence. `choose_folder`, `setup_select` and `setup_watch` are tasks; `open_setup_panel`,
// `setup_close`, `setup_card_dismiss`, `ardour_note_dismiss` and `celebrate_continue` run on
// the caller's thread and never fail.
//
// `tray_pick_folder_task` is the tray's "watched" item: the picker, a failure going to the
// page as the event "notice".
//
// Thread-safety: any thread; callers hold no lock of `Shared`. Each lock is held only to copy
// or replace a value (and `share_state` while window.json is written), never across a request
// or a wait.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "gui/app/shared.hpp"
#include "gui/client/request.hpp"

namespace lk::gui {

inline constexpr std::string_view kFolderDialogTitle = "Choose the folder your recording program saves exports to";
inline constexpr std::string_view kNotAFolder = "That location can't be used as a folder.";
inline constexpr std::string_view kBadFolderName = "That folder's name can't be used.";
inline constexpr std::string_view kNoFolderToWatch = "That recording program has no folder to watch.";

// Where the folder dialog starts: `home`/Practice when that is a folder, else `home`; none
// without a home folder.
std::optional<std::filesystem::path> folder_dialog_start(const std::optional<std::string>& home);

asio::awaitable<Reply> pick_watched_folder(App& app, bool replace);
asio::awaitable<void> tray_pick_folder_task(App& app, bool replace);

// Sets the choice to "pick", opens the panel, shows the window and refreshes.
void open_setup_panel(App& app);

asio::awaitable<Reply> choose_folder(App& app, bool replace, std::optional<std::string> recipe);
asio::awaitable<Reply> setup_select(App& app, std::string sel);
asio::awaitable<Reply> setup_watch(App& app, std::string recipe);
void setup_close(App& app);
// Changes the window's remembered answers, saves window.json (when its path is known) under the
// record's lock, then refreshes.
void update_share_state(App& app, const std::function<void(ShareState&)>& change);
void setup_card_dismiss(App& app);
void ardour_note_dismiss(App& app);
void celebrate_continue(App& app);

}  // namespace lk::gui
