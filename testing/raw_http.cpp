/*
 * Runs a small HTTP listener on one background thread and keeps the raw bytes of what it receives.
 * The constructor binds the socket and starts the thread, which accepts a connection and stays in
 * serve_connection until that connection ends. The request list is shared with callers under `mu`,
 * and the atomic `stop` flag ends the loops.
 */
#include "testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace lk::testing {

struct RawHttpCapture::Impl {
  int listener = -1;
  int port = 0;
  std::string reply;
  std::atomic<bool> stop{false};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::string> requests;

  // Bytes collect in `buf` across reads, since a request may arrive in pieces or together with the
  // start of the next. If the peer closes midway, the partial request is dropped unrecorded.
  void serve_connection(int fd) {
    std::string buf;
    char chunk[4096];
    while (!stop.load()) {
      // One request: the head, then Content-Length bytes.
      size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout lets an idle connection notice `stop`.
        if (poll(&p, 1, 100) <= 0) {
          if (stop.load()) return;
          continue;
        }
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t length = 0;
      std::string head = buf.substr(0, head_end);
      for (size_t pos = 0; pos < head.size();) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos) eol = head.size();
        std::string line = head.substr(pos, eol - pos);
        std::string lower = line;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The match is made on a lowercased copy because header names ignore case. The name and
        // colon take 15 characters, and strtoull skips the blanks after them. Without this header
        // the length stays 0.
        if (lower.starts_with("content-length:")) length = std::strtoull(line.c_str() + 15, nullptr, 10);
        pos = eol + 2;
      }
      // With the blank line found at 100 and a length of 5, the request is 100 + 4 + 5 = 109
      // bytes.
      const size_t total = head_end + 4 + length;
      while (buf.size() < total) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buf.append(chunk, static_cast<size_t>(n));
      }
      {
        // Recorded before the reply is written, so a client that has its answer will find its
        // request in requests().
        std::lock_guard lock(mu);
        requests.push_back(buf.substr(0, total));
      }
      buf.erase(0, total);
      if (write(fd, reply.data(), reply.size()) < 0) return;
    }
  }
};

RawHttpCapture::RawHttpCapture(std::string reply) : impl_(std::make_unique<Impl>()) {
  impl_->reply = std::move(reply);
  impl_->listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still zero, so the system picks a free one; getsockname then reads it
  // back for url().
  if (bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(impl_->listener, 8) != 0)
    std::abort();
  socklen_t len = sizeof addr;
  getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] {
    while (!impl->stop.load()) {
      pollfd p{impl->listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      impl->serve_connection(fd);
      close(fd);
    }
  });
}

RawHttpCapture::~RawHttpCapture() {
  // The thread uses the Impl through a raw pointer, so it must be joined before the listener is
  // closed and impl_ is freed.
  impl_->stop = true;
  impl_->thread.join();
  close(impl_->listener);
}

std::string RawHttpCapture::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> RawHttpCapture::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace lk::testing
