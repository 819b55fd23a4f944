/*
 * Updates the window program by starting a system unit, polling it through systemctl until it
 * settles, and asking the installed file for its version. The unit that find_update_unit picks is
 * passed to service_update, which accepts only names from the same setup. After the unit ends,
 * system_window_path resolves the installed file and probe_window_version runs it. Failure to
 * launch systemctl is kept apart from a call that ran and failed, because the two lead to
 * different outcomes. Names, limits and the sleeper come from the caller's setup; only ExeIdentity
 * keeps state between calls.
 */
#include "gui/app/self_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <thread>

#include "common/proc/proc.hpp"
#include "common/text/utf8.hpp"
#include "gui/view/view_text.hpp"

namespace lk::gui {

namespace fs = std::filesystem;

namespace {

// The sleeps alone add up to 1350 × 2 s = 45 minutes; the time spent in the systemctl calls comes
// on top.
constexpr int kMaxPolls = 1350;
constexpr auto kPollInterval = std::chrono::seconds(2);
// About 20 s of "inactive" before the unit was ever seen running. The start does not wait for the
// unit, so an early "inactive" may only mean that it has not begun.
constexpr int kQuietPolls = 10;
constexpr std::string_view kDeletedMark = " (deleted)";

// The first `n` White_Space-separated words of `s`.
std::vector<std::string_view> first_words(std::string_view s, std::size_t n) {
  // The words are views into the argument, so its text has to outlive them.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t start = kNone;  // where the word being read began
  while (i < s.size() && words.size() < n) {
    // Reading a character moves the index past it, so the word's end has to be noted first.
    const std::size_t at = i;
    const char32_t cp = text::next_scalar(s, i);
    if (text::is_white_space(cp)) {
      // A run of white space adds no empty words: "a  b" gives "a" and "b".
      if (start != kNone) words.push_back(s.substr(start, at - start));
      start = kNone;
    } else if (start == kNone) {
      start = at;
    }
  }
  // A last word with no white space after it is still open when the loop ends.
  if (start != kNone && words.size() < n) words.push_back(s.substr(start));
  return words;
}

// The plus sign is removed by hand because from_chars does not accept one. "+12" passes; "++1" and
// "-1" do not, and 4294967296 is one too large for 32 bits.
bool is_u32_part(std::string_view part) {
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return false;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // Parsing stops quietly at the first non-digit, so "12a" is caught only by checking that the end
  // was reached.
  return ec == std::errc() && p == part.data() + part.size();
}

// The values of `ActiveState`, `Result` and `ExecMainStatus` in `systemctl show` output (a
// missing key gives an empty value; a key given twice, its later value).
struct UnitState {
  std::string active, result, status;
};
UnitState unit_state(std::string_view text) {
  UnitState u;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // Moved on before the line is examined, so that skipping a line without "=" cannot repeat it
    // forever.
    start = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    // Only the first "=" separates; later ones stay in the value.
    std::string value(text::trim_white_space(line.substr(eq + 1)));
    if (key == "ActiveState") u.active = std::move(value);
    else if (key == "Result") u.result = std::move(value);
    else if (key == "ExecMainStatus") u.status = std::move(value);
  }
  return u;
}

// The line is returned trimmed. Text that is empty or blank throughout gives nothing, which leaves
// a failure without a detail.
std::optional<std::string> first_non_blank_line(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim_white_space(text.substr(start, end - start));
    if (!line.empty()) return std::string(line);
    start = end + 1;
  }
  return std::nullopt;
}

UpdateOutcome failed(std::string_view message, std::optional<std::string> detail = std::nullopt) {
  return {window_update::Failed{std::string(message), std::move(detail)}, std::nullopt};
}

// Values missing from the output stay visible as gaps, as in "result= status=".
std::string result_detail(const std::string& result, const std::string& status) {
  return fill("result={} status={}", {result, status});
}

}  // namespace

void sleep_with(const SelfUpdateSetup& setup, std::chrono::milliseconds d) {
  if (setup.sleep) setup.sleep(d);
  else std::this_thread::sleep_for(d);
}

std::optional<SystemctlRun> run_systemctl(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  proc::Command c;
  c.program = "systemctl";
  c.args = args;
  c.env_set = {{"LC_ALL", "C"}};
  c.out = proc::Stdio::pipe;
  c.err = proc::Stdio::pipe;
  c.max_capture = std::size_t{1} << 20;
  auto ran = proc::run(c, limit);
  // Nothing means that the call could not be carried out at all; a non-zero exit or a timeout
  // still gives a result.
  if (!ran) return std::nullopt;
  SystemctlRun r;
  r.success = !ran->timed_out && ran->status.success();
  // On failure the error text is kept, because service_update searches it for the reason of a
  // refusal.
  r.text = text::lossy_utf8(r.success ? ran->out : ran->err);
  return r;
}

bool is_version_text(std::string_view word) {
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t end = word.find('.', start);
    if (part == 2) {
      if (end != std::string_view::npos) return false;
      end = word.size();
    } else if (end == std::string_view::npos) {
      return false;
    }
    if (!is_u32_part(word.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::string> probe_window_version(const fs::path& program, std::chrono::milliseconds limit) {
  proc::Command c;
  c.program = program.string();
  if (c.program.find('/') == std::string::npos) c.program = "./" + c.program;  // never a PATH search
  c.args = {"--version"};
  c.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  c.out = proc::Stdio::pipe;
  c.max_capture = std::size_t{64} << 10;
  auto ran = proc::run(c, limit);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  const std::string out = text::lossy_utf8(ran->out);
  // The words point into the decoded output, which is therefore kept in a local, and the version
  // is copied out on return.
  const auto words = first_words(out, 2);
  if (words.size() < 2 || words[0] != "larkspire-runner" || !is_version_text(words[1])) return std::nullopt;
  return std::string(words[1]);
}

// Works on the text of the paths and follows no links, so callers resolve them first. The store
// itself counts as lying under it.
bool lies_under(const fs::path& path, const fs::path& store) {
  const fs::path p = path.lexically_normal();
  const fs::path s = store.lexically_normal();
  auto pi = p.begin();
  for (auto si = s.begin(); si != s.end(); ++si) {
    if (si->empty()) continue;  // the trailing separator of "/nix/store/"
    if (pi == p.end() || *pi != *si) return false;
    ++pi;
  }
  return true;
}

std::optional<fs::path> system_window_path(const SystemNames& names) {
  std::error_code ec;
  // Resolving also requires the file to exist; a missing file or a dangling link gives nothing.
  fs::path canonical = fs::canonical(names.system_window, ec);
  if (ec || !lies_under(canonical, names.store)) return std::nullopt;
  return canonical;
}

std::optional<std::string> find_update_unit(const fs::path& own, const SelfUpdateSetup& setup) {
  std::error_code ec;
  fs::path canonical = fs::canonical(own, ec);
  // If the own file cannot be resolved, for example because it was replaced, the path as given is
  // still tested.
  if (ec) canonical = own;
  if (!lies_under(canonical, setup.names.store)) return std::nullopt;
  if (!fs::exists(setup.names.nixos_marker, ec) || ec) return std::nullopt;
  for (const std::string& unit : setup.names.units) {
    // systemctl show can exit with 0 for a unit that does not exist, so the printed load state
    // decides. A failed call moves on to the next unit.
    auto r = run_systemctl({"show", "-p", "LoadState", "--value", unit}, setup.systemctl_limit);
    if (r && r->success && text::trim_white_space(r->text) == "loaded") return unit;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> own_exe_path() {
  std::error_code ec;
  // Reads the link's text without following it, which works even when the running file has been
  // removed.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  std::string p = text::lossy_utf8(self.string());
  if (p.ends_with(kDeletedMark)) p.resize(p.size() - kDeletedMark.size());
  if (p.empty()) return std::unexpected(std::string("the system gives no program path"));
  return fs::path(p);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool ExeIdentity::changed(const fs::path& path) {
  std::optional<FileIdentity> now = file_identity(path);
  // Whether a first call happened is kept apart from what it found. A file that was unreadable
  // then leaves no record to compare with, and every later answer is false.
  if (!recorded_) {
    recorded_ = true;
    first_ = now;
    return false;
  }
  if (!first_ || !now) return false;
  // Any difference counts, an older time included, and a file put back to its first size and time
  // counts as unchanged.
  return !(*first_ == *now);
}

UpdateOutcome update_stub_job() { return failed(kDifferentWay); }

UpdateOutcome service_update(const std::string& unit, const SelfUpdateSetup& setup) {
  const auto& units = setup.names.units;
  if (std::find(units.begin(), units.end(), unit) == units.end()) return failed(kNotInstalled, "unknown update unit");

  // The call returns once the start is queued, and a missing permission comes back as an error
  // instead of a password prompt.
  auto started = run_systemctl({"start", "--no-block", "--no-ask-password", unit}, setup.systemctl_limit);
  if (!started) return failed(kNotInstalled, "systemctl is not available");
  if (!started->success) {
    std::optional<std::string> line = first_non_blank_line(started->text);
    // The match is case-sensitive and looks at the first non-blank line only. It relies on the
    // untranslated messages that run_systemctl asks for.
    const bool refused = line && (line->find("authentication") != std::string::npos ||
                                  line->find("Access denied") != std::string::npos ||
                                  line->find("not authorized") != std::string::npos);
    return failed(refused ? kNotAllowed : kNotInstalled, std::move(line));
  }

  bool seen = false;
  int quiet = 0;
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    sleep_with(setup, kPollInterval);
    auto shown = run_systemctl({"show", "-p", "ActiveState", "-p", "Result", "-p", "ExecMainStatus", unit},
                               setup.systemctl_limit);
    // A failed query says nothing about the unit. It uses up one poll but leaves the quiet count
    // alone.
    if (!shown || !shown->success) continue;
    const auto [state, result, status] = unit_state(shown->text);
    if (state == "active" || state == "activating" || state == "reloading") {
      seen = true;
    } else if (state == "failed") {
      return failed(kNotInstalled, result_detail(result, status));
    } else if (state == "inactive" && seen) {
      // Once seen running, "inactive" means finished, and the result tells how: "success" or no
      // result ends the wait, while "exit-code" with status 1 fails as "result=exit-code
      // status=1".
      if (result.empty() || result == "success") break;
      return failed(kNotInstalled, result_detail(result, status));
    } else if (state == "inactive") {
      // The count is not reset by other states, so the ten quiet polls need not follow one
      // another.
      if (++quiet >= kQuietPolls) break;
    }
  }
  std::optional<std::string> version;
  // The link is resolved only now, after the unit has ended, so it leads to the version in place
  // at this point. A failed probe still reports the update as done, without a version.
  if (auto path = system_window_path(setup.names)) version = probe_window_version(*path, setup.probe_limit);
  return {window_update::Done{version}, version};
}

}  // namespace lk::gui
