/*
 * Picks a level filter, then installs one sink for the process: a rotating file for the service,
 * standard error otherwise. A failure on the way to the file falls through to standard error
 * instead of stopping the program. The same rotation step serves the start and the running sink,
 * which calls it back for a new descriptor.
 */
#include "runner/cli/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"
#include "runner/state/dirs.hpp"

namespace lk::cli {

log::Filter log_filter_from_env(bool service) {
  if (const char* v = std::getenv(kLogFilterVariable); v && text::is_valid_utf8(v)) {
    if (auto parsed = log::parse_filter(v)) return *parsed;
  }
  return log::Filter{{{"", service ? log::Level::Info : log::Level::Warn}}};
}

std::optional<int> rotate_log(const std::filesystem::path& path) {
  if (!platform::create_private_dir_all(path.parent_path())) return std::nullopt;
  struct stat st {};
  // Strictly larger: 1,048,576 bytes stay, 1,048,577 are moved aside. A log that does not exist
  // yet fails `stat` and skips the move.
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogRotateAbove) {
    std::filesystem::path older = path;
    // `+=` extends the file name to "runner.log.1"; `/=` would make a path below the log.
    older += ".1";
    ::unlink(older.c_str());
    ::rename(path.c_str(), older.c_str());
  }
  // If the move failed, `O_APPEND` goes on adding to the old log rather than overwriting it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  return fd;
}

void init_logging(bool service) {
  const log::Filter filter = log_filter_from_env(service);
  if (service) {
    if (auto dirs = state::dirs_for_name(state::kProgramName)) {
      const std::filesystem::path path = dirs->data / "runner.log";
      if (auto fd = rotate_log(path)) {
        // A service runs for months: the log is moved aside again whenever it outgrows the
        // limit, so it never holds more than two files' worth.
        log::install_log_sink(log::fd_sink(*fd, kLogRotateAbove, [path] { return rotate_log(path); }), filter);
        return;
      }
    }
  }
  const bool colour = ::isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
  log::install_log_sink(log::stderr_sink(colour), filter);
}

}  // namespace lk::cli
