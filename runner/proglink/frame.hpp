// Program-link frames and the transport that carries them.
//
// Wire format (both directions): a 4-byte big-endian body length N, then N body bytes:
//   0xF0 0x7D 'L' 'S' <command> <sequence> <payload...> 0xF7
// A request's command byte is its number 0..63; a reply repeats it with bit 0x40 set and
// repeats the request's sequence number 0..127. Every payload byte is 7-bit ASCII. A body of
// more than 1,048,576 bytes is refused on receipt (exactly 1,048,576 is accepted); the runner
// never sends one that large. The extension (and the fake one in testing/) follow the same
// rules.
//
// `LinkTransport` is the two-operation interface the link runs on; `socket_transport` is the
// implementation over a connected stream socket (TCP in the product, any stream socket in
// tests). A transport belongs to one thread at a time; destroying it closes the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/codec/bytes.hpp"
#include "runner/proglink/link_error.hpp"

namespace lk::proglink {

inline constexpr std::uint8_t kFrameStart[4] = {0xF0, 0x7D, 'L', 'S'};
inline constexpr std::uint8_t kFrameEnd = 0xF7;
inline constexpr std::uint8_t kReplyBit = 0x40;
inline constexpr std::size_t kMinBody = 7;
inline constexpr std::uint32_t kMaxBody = 1'048'576;

// The body of a frame, or `protocol` when the sequence number is above 127 ("sequence number
// {} is above 127") or a payload byte is above 0x7F ("payload byte 0x{:02x} is not 7-bit").
LinkResult<Bytes> build_link_frame(std::uint8_t command, std::uint8_t sequence, ByteView payload);

class LinkTransport {
 public:
  virtual ~LinkTransport() = default;
  // Sends one body with its length in front, in full: `io` with the system's message (the
  // send time limit running out included). A closed peer is `io`, never a SIGPIPE.
  virtual LinkResult<> write_link_frame(ByteView body) = 0;
  // One body within `limit`, or none when the limit passed first. Bytes after a complete frame
  // stay buffered for the next call. `protocol` "a {N}-byte message from the program link" for
  // an announced body above the maximum (nothing of it is read, the buffer is left as it is);
  // `io` "the program link closed the connection" when the peer closed; `io` with the system's
  // message for any other failure.
  virtual LinkResult<std::optional<Bytes>> read_link_frame(std::chrono::milliseconds limit) = 0;
};

// Takes ownership of the connected stream socket `fd` (blocking mode, set up by the caller).
// Receives take at most 8192 bytes at a time, each with a receive time limit set from the
// remaining time (rounded up to whole milliseconds).
std::unique_ptr<LinkTransport> socket_transport(int fd);

}  // namespace lk::proglink
