/*
 * Plays a scripted peer on a Unix stream socket with one background thread. `serve` accepts a
 * client, cuts its bytes into lines and passes each to `handle`, which records it and writes the
 * reply; a further client waits in the listen queue meanwhile. Test threads reach the same
 * connection through `client_`, and `mutex_` covers every write to it, so replies and pushes do
 * not mix. Only `serve` closes a client's descriptor; other methods shut it down to wake the read.
 */
#include "testing/fake_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"

namespace lk::testing {

namespace {

std::string reply_line(nlohmann::json o, const nlohmann::json* id) {
  if (id) o["id"] = *id;
  return lk::json::dump_compact(o) + "\n";
}

}  // namespace

FakeRunner::FakeRunner(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path_.native();
  if (p.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, p.data(), p.size());
  ::unlink(p.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The mode is set between bind and listen, as no client can connect before listen.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(p.c_str(), 0600) != 0 || ::listen(listen_fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake runner cannot listen at " + p);
  thread_ = std::thread([this] { serve(); });
}

FakeRunner::~FakeRunner() {
  {
    // The thread may be blocked in read or in poll: the shutdown ends the first, the pipe byte the
    // second. A client accepted in between is caught by `stopping_`. The descriptors are closed
    // after the join, when `serve` no longer uses them.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

void FakeRunner::script(const std::string& cmd, Script s) {
  std::lock_guard lock(mutex_);
  scripts_[cmd] = std::move(s);
}

void FakeRunner::set_snapshot(std::string object_json) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(object_json);
}

bool FakeRunner::write_locked(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void FakeRunner::release_late() {
  std::lock_guard lock(mutex_);
  for (const auto& id : late_ids_) {
    // Ids are kept as JSON text, so the number 7 and the string "7" go back as they came. With no
    // client connected they are dropped unanswered.
    nlohmann::json idv = nlohmann::json::parse(id);
    if (client_ >= 0) write_locked(client_, reply_line({{"t", "ok"}}, &idv));
  }
  late_ids_.clear();
}

bool FakeRunner::push(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  return client_ >= 0 && write_locked(client_, bytes);
}

bool FakeRunner::push_snapshot(const std::string& object_json) {
  // Spliced as text, so the test's members reach the client in the order it wrote them.
  const std::string rest = object_json.substr(1);
  // The object's opening brace was cut off above, so it must be the first character. For {} just
  // the closing brace is left, and a comma before it would break the JSON.
  return push(R"({"t":"snapshot")" + std::string(rest == "}" ? "" : ",") + rest + "\n");
}

void FakeRunner::close_client() {
  std::lock_guard lock(mutex_);
  if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
}

std::vector<std::string> FakeRunner::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeRunner::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeRunner::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool FakeRunner::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return connections_ >= n; });
}

void FakeRunner::handle(int fd, const std::string& line) {
  // The lock is held until the reply is written or its id stored, so a test woken by
  // `wait_for_requests` can call `release_late` at once and find the id.
  std::unique_lock lock(mutex_);
  requests_.push_back(line);
  changed_.notify_all();
  nlohmann::json req = nlohmann::json::parse(line, nullptr, false);
  if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) return;
  const std::string cmd = req["cmd"];
  const nlohmann::json* id = req.contains("id") ? &req["id"] : nullptr;
  if (cmd == "hello") {
    write_locked(fd, reply_line({{"t", "hello"}, {"v", 1}, {"runner_version", "0.3.12"}}, id));
    return;
  }
  // These words are answered before the scripts are looked up, so a script for them has no effect.
  // Parsing puts the members in key order, unlike `push_snapshot`.
  if (cmd == "subscribe" || cmd == "snapshot") {
    nlohmann::json snap = nlohmann::json::parse(snapshot_);
    snap["t"] = "snapshot";
    write_locked(fd, reply_line(snap, id));
    return;
  }
  Script s;
  if (auto it = scripts_.find(cmd); it != scripts_.end()) s = it->second;
  switch (s.answer) {
    case Answer::Ok: write_locked(fd, reply_line({{"t", "ok"}}, id)); break;
    case Answer::Error:
      write_locked(fd, reply_line({{"t", "error"}, {"error", s.code}, {"message", s.message}}, id));
      break;
    case Answer::Late:
      if (id) late_ids_.push_back(id->dump());
      break;
    case Answer::Never: break;
  }
}

void FakeRunner::serve() {
  for (;;) {
    pollfd pf[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(pf, 2, -1) < 0) continue;
    if (pf[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      client_ = fd;
      ++connections_;
      late_ids_.clear();
      changed_.notify_all();
    }
    std::string buffer;
    char chunk[8192];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may bring several lines or part of one: from "ab", a line feed and "cd", ab is
      // handled and cd waits for the next read. An unfinished last line is dropped when the
      // connection ends.
      while ((nl = buffer.find('\n')) != std::string::npos) {
        handle(fd, buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
    std::lock_guard lock(mutex_);
    // Cleared and closed under one lock, so `push` cannot write to a descriptor number that the
    // system has since reused.
    client_ = -1;
    ::close(fd);
    if (stopping_) return;
  }
}

}  // namespace lk::testing
