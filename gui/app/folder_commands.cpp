/*
 * Carries out folder and set-up choices by sending the runner one request at a time and stopping
 * at the first failure that matters. Decisions are based on the latest snapshot, whose needed
 * values are copied out before a wait, as it may be replaced meanwhile. State that belongs to the
 * window alone is changed in Shared, mostly followed by a refresh so the page sees it. Steps
 * already accepted by the runner are not undone when a later one fails.
 */
#include "gui/app/folder_commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/async/oneshot.hpp"
#include "common/async/select.hpp"
#include "common/json/json.hpp"
#include "common/text/utf8.hpp"
#include "gui/app/refresh.hpp"
#include "gui/app/ui_state.hpp"

namespace lk::gui {

namespace {

// Clears `picker_open` however the picker ends.
struct PickerOpen {
  std::atomic<bool>& flag;
  ~PickerOpen() { flag.store(false); }
};

// stat follows symbolic links, so a link to a folder counts as one. A path that is missing or
// can't be examined gives false.
bool is_folder(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The system's canonical absolute form of `path` as text; none when it cannot be made or is
// not valid UTF-8.
std::optional<std::string> canonical_text(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free and not delete.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  std::string text(resolved.get());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

asio::awaitable<Reply> send(App& app, RunnerRequest req) {
  // The coroutine keeps its own copy of the sender, so the request does not depend on the shared
  // one while it waits.
  RequestSender sender = app.sh.request_sender;
  Reply r = co_await call(sender, std::move(req), app.clock);
  co_return r;
}

}  // namespace

// The result of saving is ignored: if the file can't be written, the change still holds for the
// running window. The refresh comes after the lock on the record has been released.
void update_share_state(App& app, const std::function<void(ShareState&)>& change) {
  Shared& sh = app.sh;
  sh.share_state.with([&](ShareState& ui) {
    change(ui);
    if (sh.ui_state_path) (void)save_ui_state(*sh.ui_state_path, ui);
  });
  refresh(app);
}

std::optional<std::filesystem::path> folder_dialog_start(const std::optional<std::string>& home) {
  if (!home) return std::nullopt;
  std::filesystem::path practice = std::filesystem::path(*home) / "Practice";
  if (is_folder(practice)) return practice;
  return std::filesystem::path(*home);
}

// The new folder is added before any old one is removed, so a refused add leaves the watched
// folders as they were. A cancelled dialog is a success that changes nothing.
asio::awaitable<Reply> pick_watched_folder(App& app, bool replace) {
  Shared& sh = app.sh;
  // The exchange tests and sets in one step, so of two calls at the same moment only one opens a
  // dialog. The guard is made after this line on purpose: a call turned away here must not clear
  // the flag of the dialog that is still open.
  if (sh.picker_open.exchange(true)) co_return Reply{};
  PickerOpen open{sh.picker_open};

  auto [tx, rx] = async::oneshot_channel<FolderAnswer>();
  // Shared ownership lets the callback be copied although the sender itself can only be moved.
  auto answer_slot = std::make_shared<async::OneshotSender<FolderAnswer>>(std::move(tx));
  FolderDialogSpec spec{std::string(kFolderDialogTitle), folder_dialog_start(sh.home_dir)};
  app.shell.pick_folder(std::move(spec), [answer_slot](FolderAnswer a) { answer_slot->send(std::move(a)); });
  answer_slot.reset();  // the shell holds the only sender now: dropping it unanswered reads as cancelled
  async::OneshotBranch<FolderAnswer> wait(rx);
  co_await async::select(wait);
  const std::optional<FolderAnswer> answer = wait.take();

  if (!answer || answer->kind == FolderAnswer::Kind::Cancelled) co_return Reply{};
  if (answer->kind == FolderAnswer::Kind::NotLocal) co_return std::unexpected(std::string(kNotAFolder));
  const std::string chosen = answer->path;
  if (!text::is_valid_utf8(chosen)) co_return std::unexpected(std::string(kBadFolderName));

  // Copied before the add, so the removal loop works on the folders watched at that time, whatever
  // snapshots arrive during the requests.
  std::vector<std::string> watched;
  if (auto snap = sh.snapshot->load()) {
    for (const Watch& w : snap->watch) watched.push_back(w.path);
  }

  RunnerRequest add = request::WatchAdd{chosen, false};
  Reply added = co_await send(app, std::move(add));
  if (!added) co_return added;
  if (replace) {
    // The runner may list the chosen folder under its resolved path. If /home/u/mix is a link to
    // /data/mix and the watched list is /data/mix, /data/old, only /data/old is removed. Without
    // the canonical form just the chosen text is compared.
    const std::optional<std::string> canonical = canonical_text(chosen);
    for (const std::string& path : watched) {
      if (path == chosen || (canonical && path == *canonical)) continue;
      RunnerRequest remove = request::WatchRemove{path};
      Reply removed = co_await send(app, std::move(remove));
      // Folders removed so far stay removed, and the rest stay watched.
      if (!removed) co_return removed;
    }
  }
  co_return Reply{};
}

// No page promise waits for a tray action, so a failure has to be sent as an event; success and
// cancelling say nothing.
asio::awaitable<void> tray_pick_folder_task(App& app, bool replace) {
  Reply r = co_await pick_watched_folder(app, replace);
  if (!r) app.shell.emit("notice", json::quote(r.error()));
}

void open_setup_panel(App& app) {
  app.sh.setup_choice.store(SetupChoice{SetupChoice::Kind::Pick, {}});
  app.sh.setup_panel_open.store(true);
  app.shell.show_main_window();
  refresh(app);
}

// The recipe is sent first, and no dialog opens if the runner refuses it. Cancelling the dialog
// afterwards does not take the recipe back.
asio::awaitable<Reply> choose_folder(App& app, bool replace, std::optional<std::string> recipe) {
  if (recipe) {
    RunnerRequest choose = request::SetupChoose{*recipe};
    Reply chosen = co_await send(app, std::move(choose));
    if (!chosen) co_return chosen;
  }
  Reply picked = co_await pick_watched_folder(app, replace);
  co_return picked;
}

// The runner hears of a recipe only when the panel is open, a folder is already watched and the
// snapshot lists that id. In all other cases the choice stays within the window, and the command
// succeeds either way.
asio::awaitable<Reply> setup_select(App& app, std::string sel) {
  Shared& sh = app.sh;
  SetupChoice choice = SetupChoice::from_word(sel);
  if (choice.kind == SetupChoice::Kind::Recipe) {
    bool listed = false;
    if (auto snap = sh.snapshot->load(); snap && !snap->watch.empty() && snap->setup) {
      listed = std::ranges::any_of(snap->setup->recipes, [&](const SetupRecipe& r) { return r.id == sel; });
    }
    if (listed && sh.setup_panel_open.load()) {
      // Whether the runner took the choice does not reach the page.
      RunnerRequest choose = request::SetupChoose{sel};
      Reply ignored = co_await send(app, std::move(choose));
      (void)ignored;
    }
  }
  sh.setup_choice.store(std::move(choice));
  refresh(app);
  co_return Reply{};
}

// An unknown recipe, one without a folder and a missing snapshot all end in the same sentence
// before anything is sent. If the add fails after the recipe was accepted, the window's choice is
// kept, as it is reset only at the end.
asio::awaitable<Reply> setup_watch(App& app, std::string recipe) {
  Shared& sh = app.sh;
  std::optional<std::string> folder;
  if (auto snap = sh.snapshot->load(); snap && snap->setup) {
    auto it = std::ranges::find_if(snap->setup->recipes, [&](const SetupRecipe& r) { return r.id == recipe; });
    if (it != snap->setup->recipes.end()) folder = it->watch_folder;
  }
  if (!folder) co_return std::unexpected(std::string(kNoFolderToWatch));
  RunnerRequest choose = request::SetupChoose{recipe};
  Reply chosen = co_await send(app, std::move(choose));
  if (!chosen) co_return chosen;
  RunnerRequest add = request::WatchAdd{*folder, true};
  Reply added = co_await send(app, std::move(add));
  if (!added) co_return added;
  sh.setup_choice.store(SetupChoice{});
  co_return Reply{};
}

void setup_close(App& app) {
  app.sh.setup_panel_open.store(false);
  app.sh.setup_choice.store(SetupChoice{});
  refresh(app);
}

void setup_card_dismiss(App& app) {
  update_share_state(app, [](ShareState& ui) { ui.setup_card_dismissed = true; });
}

// Stores which folder the note was about instead of a plain yes. Without a snapshot or an Ardour
// folder it stores an empty text, replacing any earlier one.
void ardour_note_dismiss(App& app) {
  std::string folder;
  if (auto snap = app.sh.snapshot->load(); snap && snap->ardour_folder) folder = *snap->ardour_folder;
  update_share_state(app, [&](ShareState& ui) { ui.ardour_told = folder; });
}

// Only a last job with the outcome "done" has its finish time recorded as celebrated. Otherwise
// the earlier recorded time stays, while the newly connected band is cleared in every case.
void celebrate_continue(App& app) {
  Shared& sh = app.sh;
  sh.just_connected_band.store(std::nullopt);
  std::optional<std::string> finished;
  if (auto snap = sh.snapshot->load(); snap && snap->last && snap->last->outcome == "done") {
    finished = snap->last->finished_at;
  }
  if (finished) sh.celebrated_finish.store(std::move(finished));
  refresh(app);
}

}  // namespace lk::gui
