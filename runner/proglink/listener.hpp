// The program link's loopback listener, its port file and the accept window.
//
// The runner is the server: `open_program_link_listener` binds 127.0.0.1 on a port the system
// chooses and publishes it in `program-link.port` of the data folder: the bare decimal digits,
// no sign, no leading zeros, no line end, written to "program-link.port.<pid>.tmp" and renamed
// over the name, so a reader (the extension polls the file) never sees half of it. The file is
// written once per listener and not rewritten if it disappears later. The data folder is the
// runner's (`RunnerDirs::data`, on Linux $XDG_STATE_HOME/larkspire); the extension finds it by
// the same rule and reads `program-link.key` beside the port file.
//
// `LinkListener` owns the socket; destroying it (`close_link_listener`) removes the port file
// only while it still names this listener's port (another runner instance may have replaced
// it), then closes the socket.
//
// `accept_link_connection` drains every pending connection within its window: the newest one
// whose peer is still open wins, older ones are closed (the extension's earlier tries). Any
// local process can connect during a window; it cannot pass the handshake that follows, but
// while it keeps connecting it can take the slot from the extension.
//
// Blocking calls on the caller's thread; a listener is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "runner/proglink/frame.hpp"
#include "runner/proglink/link_error.hpp"

namespace lk::proglink {

inline constexpr std::string_view kPortFileName = "program-link.port";

class LinkListener {
 public:
  LinkListener(int fd, std::uint16_t port, std::filesystem::path port_file)
      : fd_(fd), port_(port), port_file_(std::move(port_file)) {}
  LinkListener(LinkListener&& o) noexcept : fd_(o.fd_), port_(o.port_), port_file_(std::move(o.port_file_)) { o.fd_ = -1; }
  LinkListener& operator=(LinkListener&&) = delete;
  LinkListener(const LinkListener&) = delete;
  ~LinkListener();

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& port_file() const { return port_file_; }

 private:
  friend void close_link_listener(LinkListener& l);
  int fd_;
  std::uint16_t port_;
  std::filesystem::path port_file_;
};

// Binds, makes the socket non-blocking, creates the data folder (0700, with parents) and
// writes the port file. Any failure closes the socket and is `io` with the system's message.
LinkResult<LinkListener> open_program_link_listener(const std::filesystem::path& data_dir);

// Removes the port file if it still holds this listener's port, then closes the socket.
// Idempotent; the destructor calls it.
void close_link_listener(LinkListener& l);

// Waits up to `limit` (polling the non-blocking listener every 20 ms at most) and returns the
// transport of the newest still-open pending connection, set up with TCP_NODELAY, blocking
// mode and a 3000 ms send time limit; nullptr when nothing arrived within the limit. `io` when
// accepting fails or the accepted socket cannot be put in blocking mode.
LinkResult<std::unique_ptr<LinkTransport>> accept_link_connection(LinkListener& l, std::chrono::milliseconds limit);

}  // namespace lk::proglink
