/*
 * Plays the server side of one scripted exchange on a Unix socket. The constructor binds and
 * listens, then either fills the queue itself and starts no thread, or starts the thread that
 * accepts connections until one has sent something. The wake pipe is the single stop signal: its
 * byte is not read back, so it stays readable and ends both the accept wait and a held connection.
 * The destructor writes that byte, joins the thread and only then closes the pipe.
 */
#include "runner/cli/scripted_runner_testing.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <stdexcept>

#include "common/platform/local_socket.hpp"
#include "common/platform/pipe_name.hpp"

namespace lk::cli::testing {

ScriptedRunner::ScriptedRunner(std::filesystem::path path, Script script)
    : path_(std::move(path)), script_(std::move(script)) {
  if (!platform::prepare_socket_folder(path_)) throw std::runtime_error("socket folder");
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.c_str(), path_.native().size());
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), script_.busy ? 0 : 16) != 0)
    throw std::runtime_error("listen");
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // With no thread accepting, these connections stay queued and their sockets are kept in
  // `backlog_`, so the places remain taken. The loop ends at the first connect that does not
  // succeed, which shows the queue is full, or after eight.
  if (script_.busy) {
    for (int i = 0; i < 8; ++i) {
      auto c = platform::connect_local_socket(path_);
      if (!c || c->status != platform::LocalConnect::Status::Connected) break;
      backlog_.push_back(std::move(c->socket));
    }
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedRunner::~ScriptedRunner() {
  // Must come before the join: otherwise the thread could sit in its poll for up to 10 s, or 60 s
  // with `hold_open`.
  close_held();
  if (thread_.joinable()) thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void ScriptedRunner::close_held() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
}

std::string ScriptedRunner::request() const {
  std::lock_guard lock(mu_);
  return request_;
}

void ScriptedRunner::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The thread also ends after 10 s without a connection, and a wake byte wins over a connection
    // that is already waiting.
    if (::poll(fds, 2, 10'000) <= 0 || (fds[1].revents & POLLIN)) return;
    platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    if (script_.close_unread) {
      // Wait until the request is there, then close without reading it: the client sees a reset.
      pollfd p{conn.get(), POLLIN, 0};
      ::poll(&p, 1, 5000);
      char peek;
      // MSG_PEEK leaves the byte in the receive buffer. Closing a Unix stream socket with unread
      // data is what gives the peer a reset instead of a plain end of stream.
      if (::recv(conn.get(), &peek, 1, MSG_PEEK) <= 0) {
        ++probes_;
        continue;
      }
      return;
    }
    std::string got;
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // A line may arrive in several reads, so reading goes on until a newline, end of stream or
      // error; bytes after the newline in the same read are kept too.
      if (got.find('\n') != std::string::npos) break;
    }
    if (got.empty()) {
      ++probes_;
      continue;
    }
    {
      // Stored before the reply goes out, so a client that has seen the reply finds its own bytes
      // in `request()`.
      std::lock_guard lock(mu_);
      request_ = got;
    }
    const char* p = script_.reply.data();
    std::size_t left = script_.reply.size();
    while (left > 0) {
      // MSG_NOSIGNAL turns a client that has already left into an error here instead of a SIGPIPE
      // that would end the test process.
      const ssize_t n = ::send(conn.get(), p, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    if (script_.hold_open) {
      pollfd w{wake_[0], POLLIN, 0};
      ::poll(&w, 1, 60'000);
    }
    return;
  }
}

}  // namespace lk::cli::testing
