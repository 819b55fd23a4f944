/*
 * Builds the status pipe in two stages whose order matters: the instance lock comes first, so only
 * its holder gets to probe and unlink a leftover socket file. A lock failure makes the whole
 * result an error, while a socket failure travels inside the returned StatusPipe beside the held
 * lock.
 */
#include "runner/ipc/listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/platform/files.hpp"
#include "common/platform/local_socket.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/text/utf8.hpp"

namespace lk::ipc {
namespace {

using platform::UniqueFd;

// Removes a socket file nobody answers on; keeps anything else, which bind then refuses.
Result<> clear_stale_socket(const std::filesystem::path& name) {
  struct stat st {};
  // A path that cannot be examined counts as nothing to clear, and bind then reports what is
  // wrong.
  if (::lstat(name.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return {};
  auto probe = platform::connect_local_socket(name);
  if (probe && probe->status != platform::LocalConnect::Status::NotRunning) return fail(already_running_message(name));
  // ENOENT is no failure here: the file has gone, which was the aim.
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) return fail_os(errno);
  return {};
}

Result<StatusPipeListener> listen_at(const std::filesystem::path& name) {
  if (auto r = platform::prepare_socket_folder(name); !r) return fail(std::move(r.error()));
  if (auto r = clear_stale_socket(name); !r) return fail(std::move(r.error()));
  // This check must stay ahead of the memcpy below, which copies the whole path into the
  // fixed-size sun_path array.
  if (name.native().size() > platform::kMaxSocketPath) return fail_os(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail_os(errno);
  // The socket file takes its mode from the socket's own inode (less the umask), so it is
  // never reachable by others, not even for a moment after bind.
  if (::fchmod(fd.get(), 0600) != 0) return fail_os(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.c_str(), name.native().size());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail_os(errno);
  // Unlike the mode given at bind, chmod ignores the umask, so the file ends at exactly 0600.
  if (::chmod(name.c_str(), 0600) != 0) return fail_os(errno);
  if (::listen(fd.get(), kListenBacklog) != 0) return fail_os(errno);
  return StatusPipeListener{std::move(fd), name};
}

}  // namespace

std::string already_running_message(const std::filesystem::path& socket_path) {
  return "another runner is already running (" + text::path_lossy(socket_path) + " answers)";
}

Result<StatusPipe> create_status_pipe(const std::filesystem::path& path, const std::filesystem::path& data_dir) {
  const std::filesystem::path name = platform::pipe_name_for_path(path);
  if (auto r = platform::create_private_dir_all(data_dir); !r)
    return fail(std::move(r.error()).context(path_context("creating {}", data_dir)));
  auto lock = platform::try_lock_instance(data_dir / std::string(kLockFileName));
  if (!lock) return fail(std::move(lock.error()));
  if (!*lock) return fail(already_running_message(name));

  Result<StatusPipeListener> listener = listen_at(name);
  // The "already running" error is recognised by its text, so a new wording in
  // already_running_message must be matched here.
  if (!listener && listener.error().outermost().find("already running") == std::string::npos)
    listener.error().context(path_context("creating {}", name));
  return StatusPipe{std::move(**lock), std::move(listener)};
}

}  // namespace lk::ipc
