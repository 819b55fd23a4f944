// Small pure helpers that turn raw values into the words, links and buttons of the view:
// buttons, counts and sizes in words, times, the upload steps, folder paths for display, the
// computer name shown, addresses on the band's server, the report link, the same-site test for
// links, version comparison and the music-program lists.
//
// None of them fails: an input that cannot be used gives the stated fallback or none. Every
// address is read through common/url, never by text matching; character limits count Unicode
// scalar values; lower-casing is Unicode's (ICU). No clock: the caller passes the time.
//
// Pure functions; thread-safe (`set_help_links` writes only the view it is given).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/client/records.hpp"
#include "gui/view/view_model.hpp"

namespace lk::gui {

// The window program's own version ("0.3.12" in this release), from the build's one constant.
std::string_view window_version();

// The built-in server address of the band's web service: what the pairing form offers and what
// the first automatic pairing uses when the runner names no server.
inline constexpr std::string_view kDefaultServer = "https://larkspire.app";

// A format text with each "{}" filled by the next argument in order; "{countdown}" and "{time}"
// stay as they are (the page fills them).
std::string fill(std::string_view format, std::initializer_list<std::string_view> args);
inline std::string fill(std::string_view format, std::string_view arg) { return fill(format, {arg}); }

// ---- buttons ----
ViewButton make_button(std::string id, std::string label, bool primary);
ViewButton make_button_with_arg(std::string id, std::string label, bool primary, std::string arg);
std::vector<ViewButton> join_buttons(const std::vector<ViewButton>& first, const std::vector<ViewButton>& second);
std::vector<ViewButton> without_link_recheck(const std::vector<ViewButton>& list);
// Only the first button marked primary keeps the mark.
void keep_first_primary(std::vector<ViewButton>& list);

// ---- words and numbers ----
std::string plural(std::uint64_t n, std::string_view word);
std::string track_count_text(std::uint64_t n);  // "1 track", "3 tracks"
std::string byte_size_text(std::uint64_t n);    // decimal units: "999 B", "1 KB", "100.0 MB", "100 MB", "1.5 GB"
std::string growing_size_text(std::optional<std::uint64_t> size);  // "12 MB…", or "…"
std::optional<std::string> comma_suffix(const std::optional<std::string>& text);  // ", {}"
std::string time_left_text(std::uint64_t seconds);  // "About 2 hours 2 minutes left"
std::string join_with_or(const std::vector<std::string>& names);  // "A, B or C"
std::string text_or(const std::optional<std::string>& text, std::string_view def);
std::string ingest_failed_text(const std::optional<std::string>& message, bool tracks);
std::optional<std::string> milestone_text(bool counted, std::uint64_t n, std::string_view band);
std::string sound_check_progress_text(std::uint64_t done, std::uint64_t total);
std::string bitwig_save_hint(const std::optional<std::string>& name);
void take_key_sentence(std::string& text, const TakeKey& take_key);
// The band's name when present and not empty, else the default.
std::string band_or(const std::optional<std::string>& band, std::string_view def);
// A percentage shown as a whole number: rounded down, negative gives 0, capped at 2^32 - 1.
std::uint32_t whole_percent(double percent);

// ---- times ----
// "YYYY-MM-DDTHH:MM:SSZ" in UTC; negative seconds count back from 1970 (floor division).
std::string unix_to_rfc3339(std::int64_t seconds);
// Unix seconds of an RFC 3339 date-time: four-digit year, "-", month, "-", day, "T", "t" or a
// blank, hours ":" minutes ":" seconds, an optional fraction (dropped), then "Z", "z" or a
// signed "HH:MM" offset. Anything else, or a field out of its range, gives none.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// ---- upload steps ----
std::vector<ViewStep> make_steps(const std::vector<std::string_view>& labels, std::size_t stage, bool all_done);
std::vector<ViewStep> upload_steps(std::size_t stage);         // Export, Upload, Check, Songs
std::vector<ViewStep> saved_session_steps(std::size_t stage);  // Saved, Upload, Check, Songs

// ---- paths and names ----
// A watched folder as shown. The Windows form matches the home folder ignoring ASCII case and
// shows the rest with "\"; for the system word "linux" only the exact "/"-separated match
// applies. The home folder itself is "Home folder".
std::string display_path(std::string_view path, const std::optional<std::string>& home, std::string_view os);
std::string folder_phrase(std::string_view path);  // "your Practice folder", "the folder 'x'"
bool is_generic_name(std::string_view name);
std::string name_unless_generic(std::string_view name, std::string_view fallback);

// ---- band-server addresses ----
std::optional<std::string> server_base(std::string_view address);
std::optional<std::string> whats_new_address(std::string_view address);
// Anchors allowed: "setup", "export", "connection", "uploads", "updates".
std::optional<std::string> help_page_url(std::string_view address, std::optional<std::string_view> anchor);
std::optional<ViewLink> help_link(std::string_view address, std::string_view label, std::string_view anchor);
struct HelpLinkSpec {
  std::string_view label;
  std::string_view anchor;
};
// Fills `help_url` (and the tray's), `setup_url`, `about.whats_new_url` when still none,
// `help` and `folder_help`. Without an address every link is none.
void set_help_links(ViewModel& view, const std::optional<std::string>& address,
                    const std::vector<HelpLinkSpec>& links, bool with_folder_help);
std::optional<std::string> session_page_url(const std::optional<std::string>& session_id, std::string_view address);

struct ReportFacts {
  std::string wv;                  // the window's version
  std::string state;               // the runner's state word
  std::optional<std::string> rv;   // the runner's version
  std::optional<std::string> err;  // the problem text
  std::optional<std::string> file;
};
// "{base}/report?src=runner&rv=…&wv=…&state=…&err=…&file=…", form-encoded, each fact cut to its
// character limit (31, 31, 40, 200 after trimming, 500); absent or empty facts add no pair.
std::optional<std::string> build_report_url(std::string_view address, const ReportFacts& facts);
// Whether `link` lies on the site `address` names (same scheme, host and port, below its path).
bool same_origin(std::string_view link, std::string_view address);

// ---- versions ----
struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriple&) const = default;
};
std::optional<VersionTriple> parse_version_triple(std::string_view text);
// True when `a` is older than `b`; a text that does not parse is older exactly when they differ.
bool is_older_version(std::string_view a, std::string_view b);

// ---- music programs ----
bool recipe_is_automatic(const SetupRecipe& recipe);

// A setup record's recipes by id, built once per build of the view so that looking up every
// detected program costs a search, not a pass over the whole recipe list. `find` gives the first
// recipe with the id (the one a lookup by id means everywhere in the view); `any_native` tells
// whether any recipe with the id records natively. Points into the setup record (none: no
// recipes), which must outlive it.
class RecipeIndex {
 public:
  RecipeIndex() = default;
  explicit RecipeIndex(const Setup* setup);
  const SetupRecipe* find(std::string_view id) const;
  bool any_native(std::string_view id) const;

 private:
  struct Entry {
    std::string_view id;
    const SetupRecipe* first = nullptr;
    bool native = false;
  };
  const Entry* lookup(std::string_view id) const;
  std::vector<Entry> by_id_;  // one entry per id, in id order
};

// The recipes of the programs in use, in order; they point into the setup record (none: both
// lists empty). `recipes` indexes that same record.
struct ProgramsInUse {
  std::vector<const SetupRecipe*> native;
  std::vector<const SetupRecipe*> others;
};
ProgramsInUse programs_in_use(const Setup* setup, const RecipeIndex& recipes);
inline ProgramsInUse programs_in_use(const Setup* setup) { return programs_in_use(setup, RecipeIndex(setup)); }

// The first `n` Unicode scalar values of `s`.
std::string first_scalars(std::string_view s, std::size_t n);

}  // namespace lk::gui
