/*
 * Carries messages over a stream socket, where one receive may bring part of a message or several.
 * build_link_frame checks a command and wraps it into a body; the transport puts a four-byte
 * big-endian length before a body on writing and strips it on reading. Received bytes gather in
 * buffer_, which outlives a call and has no lock, so reads need one caller at a time.
 */
#include "runner/proglink/frame.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace lk::proglink {
namespace {

using Clock = std::chrono::steady_clock;

class SocketTransport final : public LinkTransport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  // The transport owns the descriptor; copying is deleted because a second copy would close it
  // again.
  ~SocketTransport() override { ::close(fd_); }
  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

  LinkResult<> write_link_frame(ByteView body) override {
    Bytes frame;
    frame.reserve(4 + body.size());
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<std::uint8_t>(n >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    std::size_t done = 0;
    // send may take only part of the frame, so the rest goes out from done onwards. With
    // MSG_NOSIGNAL a closed peer gives an error here rather than a SIGPIPE.
    while (done < frame.size()) {
      ssize_t sent = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) continue;
        return link_fail(LinkError::os(errno));
      }
      done += static_cast<std::size_t>(sent);
    }
    return {};
  }

  // An empty optional means the limit ran out; bytes of an unfinished frame stay in buffer_ for
  // the next call. A zero limit returns only a frame already buffered.
  LinkResult<std::optional<Bytes>> read_link_frame(std::chrono::milliseconds limit) override {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (buffer_.size() >= 4) {
        const std::uint32_t n = (std::uint32_t(buffer_[0]) << 24) | (std::uint32_t(buffer_[1]) << 16) |
                                (std::uint32_t(buffer_[2]) << 8) | std::uint32_t(buffer_[3]);
        if (n > kMaxBody)
          return link_fail(LinkError::protocol("a " + std::to_string(n) + "-byte message from the program link"));
        if (buffer_.size() >= 4 + std::size_t(n)) {
          Bytes body(buffer_.begin() + 4, buffer_.begin() + 4 + n);
          // With 12 bytes buffered and n = 5, nine go and three remain as the start of the next
          // frame.
          buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
          return std::optional<Bytes>(std::move(body));
        }
      }
      const auto now = Clock::now();
      if (now >= deadline) return std::optional<Bytes>();
      // Whole milliseconds, rounded up, so a receive never ends before the deadline.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      const auto ms = std::min<long long>(remaining, 4'294'967'295LL);
      timeval tv{};
      // ms is at least 1 here, which matters because a zero timeout would let recv wait without
      // end. 1500 ms becomes 1 s and 500000 us.
      tv.tv_sec = static_cast<time_t>(ms / 1000);
      tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return link_fail(LinkError::os(errno));

      std::uint8_t chunk[8192];
      ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got == 0) return link_fail(LinkError::io("the program link closed the connection"));
      if (got < 0) {
        const int err = errno;
        // Going round again works out the time left afresh, so signals don't extend the deadline.
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<Bytes>();
        if (err == ESHUTDOWN)
          return link_fail(LinkError::io("the program link closed the connection"));
        return link_fail(LinkError::os(err));
      }
      buffer_.insert(buffer_.end(), chunk, chunk + got);
    }
  }

 private:
  int fd_;
  Bytes buffer_;
};

}  // namespace

LinkResult<Bytes> build_link_frame(std::uint8_t command, std::uint8_t sequence, ByteView payload) {
  if (sequence > 127) return link_fail(LinkError::protocol("sequence number " + std::to_string(sequence) + " is above 127"));
  for (std::uint8_t b : payload) {
    if (b > 0x7F) {
      char text[48];
      std::snprintf(text, sizeof text, "payload byte 0x%02x is not 7-bit", unsigned(b));
      return link_fail(LinkError::protocol(text));
    }
  }
  // The length is left out here, since write_link_frame adds it.
  Bytes body;
  body.reserve(kMinBody + payload.size());
  body.insert(body.end(), std::begin(kFrameStart), std::end(kFrameStart));
  body.push_back(command);
  body.push_back(sequence);
  body.insert(body.end(), payload.begin(), payload.end());
  body.push_back(kFrameEnd);
  return body;
}

std::unique_ptr<LinkTransport> socket_transport(int fd) { return std::make_unique<SocketTransport>(fd); }

}  // namespace lk::proglink
