/*
 * Binds a loopback TCP socket, publishes its port in a small file and later picks one connection
 * out of the queue. The socket already listens when the port file appears, so a reader that finds
 * the number can connect at once. Accepting drains the queue, keeps one descriptor as the
 * candidate and closes the others, then turns the survivor into a transport. On the failure paths
 * the descriptor is closed here before the error is returned.
 */
#include "runner/proglink/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/platform/files.hpp"
#include "common/text/utf8.hpp"

namespace lk::proglink {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

bool set_nonblocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// A pending connection whose peer already closed (or that is broken) is dead; one that has
// bytes waiting or nothing yet is alive. The socket is back in blocking mode afterwards.
bool probe_alive(int fd) {
  // In blocking mode the peek below would hang on a live peer that has sent nothing yet.
  if (!set_nonblocking(fd, true)) return false;
  std::uint8_t b;
  ssize_t n;
  // MSG_PEEK leaves the byte in the socket's queue, so the later reader of the link still gets it.
  do n = ::recv(fd, &b, 1, MSG_PEEK);
  while (n < 0 && errno == EINTR);
  // Saved first, because the fcntl calls that restore blocking mode may overwrite errno.
  const int err = errno;
  set_nonblocking(fd, false);
  if (n > 0) return true;
  if (n == 0) return false;
  return err == EAGAIN || err == EWOULDBLOCK;
}

LinkResult<std::unique_ptr<LinkTransport>> prepare_link_socket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!set_nonblocking(fd, false)) {
    const int err = errno;
    ::close(fd);
    return link_fail(LinkError::os(err));
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return socket_transport(fd);
}

Result<> write_port_file(const fs::path& dir, std::uint16_t port) {
  const fs::path target = dir / kPortFileName;
  // The temporary file sits in the target's folder so that the rename stays within one file
  // system; the pid keeps two runner processes off each other's file.
  const fs::path tmp = dir / (std::string(kPortFileName) + "." + std::to_string(::getpid()) + ".tmp");
  const std::string text = std::to_string(port);
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC empties a leftover from
  // an earlier process with the same pid.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail_os(errno);
  std::size_t done = 0;
  int err = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // A close error counts only if nothing failed before it, so the first error is the one reported;
  // the rename runs only when both writing and closing succeeded.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return fail_os(err);
  }
  return {};
}

}  // namespace

LinkListener::~LinkListener() { close_link_listener(*this); }

void close_link_listener(LinkListener& l) {
  // A negative descriptor marks a listener that was closed or moved from; returning here keeps a
  // moved-from object from deleting the port file of its successor.
  if (l.fd_ < 0) return;
  if (auto text = platform::read_file(l.port_file_); text) {
    if (text::trim_white_space(*text) == std::to_string(l.port_)) ::unlink(l.port_file_.c_str());
  }
  ::close(l.fd_);
  l.fd_ = -1;
}

LinkResult<LinkListener> open_program_link_listener(const fs::path& data_dir) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return link_fail(LinkError::os(errno));
  // The caller's errno arrives by value, read before close can change it.
  auto fail_closing = [&](int err) {
    ::close(fd);
    return link_fail(LinkError::os(err));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail_closing(errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail_closing(errno);
  if (!set_nonblocking(fd, true)) return fail_closing(errno);
  socklen_t len = sizeof addr;
  // The bind asked for port 0, so the number actually assigned has to be read back into addr.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail_closing(errno);
  const std::uint16_t port = ntohs(addr.sin_port);
  if (auto r = platform::create_private_dir_all(data_dir); !r) {
    ::close(fd);
    return link_fail(LinkError::io(r.error().to_string()));
  }
  if (auto r = write_port_file(data_dir, port); !r) {
    ::close(fd);
    return link_fail(LinkError::io(r.error().to_string()));
  }
  return LinkListener(fd, port, data_dir / kPortFileName);
}

LinkResult<std::unique_ptr<LinkTransport>> accept_link_connection(LinkListener& l, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int candidate = -1;
  for (;;) {
    int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      // The queue is empty, so the candidate is final and goes out at once, without waiting for
      // the deadline. Even a zero limit gets one look at the queue.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (candidate >= 0) return prepare_link_socket(candidate);
        const auto now = Clock::now();
        if (now >= deadline) return std::unique_ptr<LinkTransport>();
        // With 7 ms left the sleep is 7 ms, not 20, so the window is not overrun by a whole
        // polling step.
        std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(20)));
        continue;
      }
      if (candidate >= 0) ::close(candidate);
      return link_fail(LinkError::os(err));
    }
    // Connections come out oldest first, so a later live one replaces the candidate. With A open,
    // B closed and C open: A is kept, B is closed, then C displaces A.
    if (probe_alive(fd)) {
      if (candidate >= 0) ::close(candidate);
      candidate = fd;
    } else {
      ::close(fd);
    }
  }
}

}  // namespace lk::proglink
