// Process-wide logging: named loggers that all write to one sink, and the level filter.
//
// `logger(target)` gives the named logger of a module ("larkspire::upload", ...), created on
// first use. Every logger made here writes to one shared forwarding sink; `install_log_sink`
// puts the process's real sink behind it (once, before the command body), so loggers created
// before or after see the same sink and nothing reaches it before the install. A logger that
// was registered by someone else under the same name (tests) is returned as it is. Every
// logger returned stays alive for the whole process, even when the registry drops it.
//
// The filter is a comma-separated list of directives, each "level" or "target=level" (levels
// trace, debug, info, warn, error, off; ASCII case ignored). A target directive covers the
// target and every target below it ("larkspire" covers "larkspire::upload"); the longest
// matching target wins, else the bare level, else "error".
//
// Lines read "<UTC time> <LEVEL> <target>: <message>"; colour only where the sink asks for it.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace lk::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;  // empty: every target
  Level level = Level::Info;
  friend bool operator==(const Directive&, const Directive&) = default;
};

struct Filter {
  std::vector<Directive> directives;
  friend bool operator==(const Filter&, const Filter&) = default;
};

// Parses a directive list; none when any directive is malformed or the text is empty.
std::optional<Filter> parse_filter(std::string_view text);

// The level that applies to `target`.
Level level_for(const Filter& filter, std::string_view target);

// The named logger; created on first use, with the current filter's level.
spdlog::logger& logger(std::string_view target);

// Installs the process's sink (after dropping whatever was installed) and the filter, and
// applies the filter to every logger made so far.
void install_log_sink(std::shared_ptr<spdlog::sinks::sink> sink, const Filter& filter);

// A sink on standard error, coloured or not.
std::shared_ptr<spdlog::sinks::sink> stderr_sink(bool colour);

// A sink that writes each line to `fd` with one write(2) at once (no buffering, so the last
// lines survive an abrupt exit); takes the descriptor over and closes it when dropped.
std::shared_ptr<spdlog::sinks::sink> fd_sink(int fd);

// `fd_sink` for a file that must not grow without end: once the lines written make the file
// (its size when the descriptor came, plus every byte written since) larger than
// `rotate_above`, `reopen` is called right after that line, under the sink's lock. It moves
// the file aside and gives a fresh descriptor, which replaces the old one (closed). When it
// gives none, the sink keeps writing to the old descriptor and asks again after the next line.
std::shared_ptr<spdlog::sinks::sink> fd_sink(int fd, std::uint64_t rotate_above,
                                             std::function<std::optional<int>()> reopen);

}  // namespace lk::log
