/*
 * Routes log lines from named loggers through one shared forwarding sink and decides each logger's
 * level from a parsed filter. A logger made here is wired to the forwarding sink at creation, so
 * installing a real sink later reaches it without touching the logger; lines logged before that
 * are lost, not queued. Filtering happens at the loggers, since the installed sink is opened to
 * every level. One process-wide state holds the filter and the loggers, and its mutex serialises
 * creation against installation.
 */
#include "common/log/log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace lk::log {
namespace {

// The literal Z is true only because make_formatter asks for UTC time; the two must change
// together. The level sits between the colour marks, so only it is coloured.
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v";

// Every field is read and written with mu held. The made list is what an install re-levels.
struct State {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  Filter filter;
  bool installed = false;
  std::vector<std::shared_ptr<spdlog::logger>> made;
  std::vector<std::shared_ptr<spdlog::logger>> kept;  // registered by others (tests), never re-levelled
};

State& state() {
  static State* s = new State;  // never destroyed: loggers may log while statics go away
  return *s;
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  for (char c : s) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

// Refusing an empty name matters because an empty target marks a bare level: "=info" is malformed,
// not another way to write "info".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Before the install nothing reaches a sink, so the level only has to let the install's
// filter decide later; loggers start at the filter's level (or "info" with no filter yet, so
// a sink a test adds sees the usual lines).
spdlog::level::level_enum level_of(const State& s, std::string_view target) {
  if (!s.installed) return spdlog::level::info;
  return to_spdlog(level_for(s.filter, target));
}

class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // The size starts at what the file already holds, so a reopened log counts its old bytes towards
  // the limit.
  FdSink(int fd, std::uint64_t rotate_above, std::function<std::optional<int>()> reopen)
      : fd_(fd), rotate_above_(rotate_above), reopen_(std::move(reopen)), size_(size_of(fd)) {}
  ~FdSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  // Runs with the base sink's mutex held, so the descriptor and the size need no lock of their
  // own. A short write goes on from where it stopped.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // a log that cannot be written is dropped, never an error
      p += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::uint64_t>(n);
    }
    // Checked only after the whole line, so a line is not split between two files. With a limit of
    // 100, a size of 100 stays and 101 rotates.
    if (reopen_ && size_ > rotate_above_) rotate();
  }
  void flush_() override {}

 private:
  static std::uint64_t size_of(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }
  void rotate() {
    const std::optional<int> fresh = reopen_();
    if (!fresh || *fresh < 0) return;
    ::close(fd_);
    fd_ = *fresh;
    // Measured again instead of set to zero, as the fresh descriptor may refer to a file that has
    // content.
    size_ = size_of(fd_);
  }

  int fd_;
  std::uint64_t rotate_above_ = 0;
  std::function<std::optional<int>()> reopen_;
  std::uint64_t size_ = 0;
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kPattern, spdlog::pattern_time_type::utc);
}

}  // namespace

// One bad directive refuses the whole list. "info, a=debug" gives a bare Info and then a at Debug,
// while ",," gives none.
std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string_view part =
        trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Without a further comma, start moves past the end and stops the loop. After a trailing comma
    // it equals the size, which gives one last empty part.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (part.empty()) continue;  // "info," and ",," are tolerated
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(part);
      if (!level) return std::nullopt;
      f.directives.push_back({"", *level});
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    auto level = parse_level(trim(part.substr(eq + 1)));
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives.push_back({std::string(target), *level});
  }
  if (f.directives.empty()) return std::nullopt;
  return f;
}

Level level_for(const Filter& filter, std::string_view target) {
  std::optional<Level> bare;
  const Directive* best = nullptr;
  for (const Directive& d : filter.directives) {
    if (d.target.empty()) {
      bare = d.level;
      continue;
    }
    // The "::" check keeps a prefix from matching inside a name: "a" covers "a::b" but not "ab".
    const bool covers = target == d.target || (target.starts_with(d.target) && target.substr(d.target.size()).starts_with("::"));
    // With equal lengths the later directive wins, so "a=info,a=debug" gives Debug; a repeated
    // bare level does the same.
    if (covers && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  if (best) return best->level;
  return bare.value_or(Level::Error);
}

spdlog::logger& logger(std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  const std::string name(target);
  // Lookup and registration share one lock, so two threads asking for the same new name cannot
  // both register it, which spdlog would refuse by throwing.
  if (auto existing = spdlog::get(name)) {
    // Kept alive here too, so a caller's reference survives the registry dropping it.
    if (std::find(s.kept.begin(), s.kept.end(), existing) == s.kept.end() &&
        std::find(s.made.begin(), s.made.end(), existing) == s.made.end())
      s.kept.push_back(existing);
    return *existing;
  }
  auto made = std::make_shared<spdlog::logger>(name, s.shared);
  made->set_level(level_of(s, target));
  made->flush_on(spdlog::level::trace);
  spdlog::register_logger(made);
  s.made.push_back(made);  // kept here too: dropping the registry leaves no dangling reference
  return *made;
}

// The sink must not be null. It gets its format and level before it is attached, so no line passes
// through it half set up.
void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  sink->set_formatter(make_formatter());
  sink->set_level(spdlog::level::trace);
  s.shared->set_sinks({std::move(sink)});
  s.filter = filter;
  // Must come before the loop: until it is set, level_of answers info whatever the filter says.
  s.installed = true;
  for (const auto& l : s.made) l->set_level(level_of(s, l->name()));
}

std::shared_ptr<spdlog::sinks::sink> stderr_sink(bool colour) {
  return std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(colour ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
}

std::shared_ptr<spdlog::sinks::sink> fd_sink(int fd) { return std::make_shared<FdSink>(fd); }

std::shared_ptr<spdlog::sinks::sink> fd_sink(int fd, std::uint64_t rotate_above,
                                             std::function<std::optional<int>()> reopen) {
  return std::make_shared<FdSink>(fd, rotate_above, std::move(reopen));
}

}  // namespace lk::log
