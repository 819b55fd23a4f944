// The pipe's line rule: reading request lines of at most 65,536 bytes, writing JSON lines.
//
// A line ends at "\n" (not part of it; a "\r" before it stays). `ReadLineBranch` is one select
// branch that reads the next line of a connection into its `LineReader`: the 8192-byte buffer
// of unread bytes and the line buffer belong to the connection, not to one wait, so a read
// that loses a select round to another branch loses nothing and goes on where it stopped. Its
// outcomes:
// - Line: the line's bytes are in `reader.line` (the caller takes them and clears it); at the
//   end of input, bytes after the last "\n" form a last line;
// - End: end of input with nothing buffered;
// - TooLong: the line would pass 65,536 bytes (those bytes are not taken);
// - Error: the read failed (`error`).
// `is_blank_line`: empty, or only space, tab, "\n", form feed and "\r" (a vertical tab is not).
//
// `write_json_line` writes the value's compact form (json::dump_compact) and "\n" completely;
// false on any write error, which it does not log. A peer that left gives an error, never
// SIGPIPE. Writing waits as long as the peer does not read, but no longer than the stop signal
// it is given: once that is raised, the write ends with false (the line may be cut off), so a
// client that stopped reading never holds up the pipe's stop.
//
// Thread-safety: a reader and its ReadyFd belong to one connection task.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/async/stop.hpp"
#include "common/async/wake.hpp"
#include "common/error/error.hpp"
#include "runner/ipc/ready_fd.hpp"

namespace lk::ipc {

inline constexpr std::size_t kMaxLine = 65536;
inline constexpr std::size_t kReadBuffer = 8192;

struct LineReader {
  std::array<char, kReadBuffer> buffer{};
  std::size_t start = 0;  // unread bytes are buffer[start, end)
  std::size_t end = 0;
  std::string line;
};

struct LineRead {
  enum class Kind { Line, End, TooLong, Error };
  Kind kind = Kind::End;
  std::optional<Error> error;  // with Error
};

class ReadLineBranch final : public async::Branch {
 public:
  ReadLineBranch(ReadyFd& fd, LineReader& reader) : fd_(fd), reader_(reader) {}
  async::Poll poll() override;
  void subscribe(const async::WakerPtr& w) override { fd_.subscribe(w); }
  void unsubscribe(const async::Waker* w) override { fd_.unsubscribe(w); }
  const LineRead& result() const { return out_; }

 private:
  ReadyFd& fd_;
  LineReader& reader_;
  LineRead out_;
};

// The next line on its own (no other branch to race).
asio::awaitable<LineRead> read_line_capped(ReadyFd& fd, LineReader& reader);

bool is_blank_line(std::string_view line);

asio::awaitable<bool> write_json_line(ReadyFd& fd, const nlohmann::json& value, async::StopReceiver& stop);
// The same for text that is already one compact JSON line without its "\n".
asio::awaitable<bool> write_line(ReadyFd& fd, std::string text, async::StopReceiver& stop);

}  // namespace lk::ipc
