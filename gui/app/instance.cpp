/*
 * Keeps one window per folder: a file lock decides who is first, and a Unix socket carries the
 * word "show" from a later start to the running window. Lock and socket live in a `State` that the
 * guard shares with a detached accept thread, so the thread may outlast the guard. Releasing wakes
 * that thread and frees the lock, while the descriptor is closed when the last owner of the
 * `State` is gone.
 */
#include "gui/app/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "common/platform/fd.hpp"
#include "common/platform/files.hpp"
#include "common/platform/local_socket.hpp"

namespace lk::gui {

namespace {

constexpr const char* kLockName = "window.lock";
constexpr const char* kSocketName = "window.sock";

// Reads `errno`, so it has to be called before any cleanup that could change it.
Error os_error(const std::string& what) {
  return Error(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")").context(what);
}

// The test with `>=` keeps a byte for the terminating NUL: with Linux's 108-byte `sun_path`, 107
// characters fit and 108 are refused.
bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

}  // namespace

struct WindowInstance::State {
  std::mutex mutex;
  std::optional<platform::InstanceLock> lock;
  int listener = -1;
  std::filesystem::path socket_path;
  // Atomic because the serving thread reads it without taking the mutex.
  std::atomic<bool> released{false};

  ~State() {
    if (listener >= 0) ::close(listener);
  }

  void release() {
    std::lock_guard guard(mutex);
    if (released.exchange(true)) return;
    // The shutdown makes a blocked `accept4` fail, which ends the serving thread.
    if (listener >= 0) {
      ::shutdown(listener, SHUT_RDWR);
      ::unlink(socket_path.c_str());
      // The descriptor stays open until the serving thread is gone (it may be in accept).
    }
    // Must follow the unlink: a successor binds the same path as soon as it has the lock, and a
    // later unlink would delete its socket.
    lock.reset();
  }
};

WindowInstance::WindowInstance(std::shared_ptr<State> s) : state_(std::move(s)) {}
WindowInstance::WindowInstance(WindowInstance&&) noexcept = default;
WindowInstance& WindowInstance::operator=(WindowInstance&&) noexcept = default;
// A moved-from guard has a null `state_` and releases nothing.
WindowInstance::~WindowInstance() {
  if (state_) state_->release();
}

void WindowInstance::release() {
  if (state_) state_->release();
}

void WindowInstance::serve_show_requests(std::function<void()> on_show) {
  if (!state_ || state_->listener < 0) return;
  std::thread([state = state_, on_show = std::move(on_show)] {
    for (;;) {
      const int fd = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // released
      }
      platform::UniqueFd conn(fd);
      auto uid = platform::peer_uid(fd);
      if (!uid || *uid != ::geteuid()) continue;
      pollfd p{fd, POLLIN, 0};
      // One thread serves all connections, so a silent peer may hold it for one second at most.
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[16];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Only the first four bytes count, so the "show\n" sent by `ask_first_to_show` matches.
      if (n >= 4 && std::string_view(buf, 4) == "show" && !state->released.load()) on_show();
    }
  }).detach();
}

Result<std::optional<WindowInstance>> take_window_instance(const std::filesystem::path& dir) {
  if (auto made = platform::create_private_dir_all(dir); !made)
    return std::unexpected(std::move(made.error()).context("creating " + dir.string()));
  auto lock = platform::try_lock_instance(dir / kLockName);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!*lock) return std::optional<WindowInstance>();
  auto state = std::make_shared<WindowInstance::State>();
  // Stored before the socket work, so that an error return below frees the lock along with the
  // state.
  state->lock = std::move(**lock);
  state->socket_path = dir / kSocketName;
  // Only the lock holder removes a stale socket. A socket path too long for an address leaves
  // the window without the show request; the lock alone still keeps a second window out.
  ::unlink(state->socket_path.c_str());
  sockaddr_un addr;
  if (fill_address(state->socket_path, addr)) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_error("creating the window socket"));
    // The mode is narrowed before `listen`, as nobody can connect until then.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(state->socket_path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
      // Built before `close`, which may overwrite `errno`.
      auto e = os_error("listening on " + state->socket_path.string());
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    state->listener = fd;
  }
  return std::optional<WindowInstance>(WindowInstance(std::move(state)));
}

Result<> ask_first_to_show(const std::filesystem::path& dir, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto c = platform::connect_local_socket(dir / kSocketName);
    if (!c) return std::unexpected(std::move(c.error()));
    if (c->status == platform::LocalConnect::Status::Connected) {
      const int fd = c->socket.get();
      pollfd p{fd, POLLOUT, 0};
      // `MSG_NOSIGNAL` turns a peer that has gone into an error instead of a SIGPIPE that would
      // end this process.
      if (::poll(&p, 1, 1000) > 0 && ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5) return {};
      return std::unexpected(os_error("asking the running window to show itself"));
    }
    if (c->status == platform::LocalConnect::Status::RefusedPeer)
      return std::unexpected(Error("the window socket belongs to another user"));
    // Tested after an attempt, so even zero patience gives one try. The default 2000 ms with 50 ms
    // pauses allows about 40.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(Error("the running window does not answer"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lk::gui
