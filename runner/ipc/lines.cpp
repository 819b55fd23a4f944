/*
 * Moves lines over a socket without blocking the thread: each branch repeats its system call until
 * it has an outcome or the call would block, then arms the descriptor and returns Pending.
 * Progress is kept outside the single poll, so the next one continues from there.
 */
#include "runner/ipc/lines.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "common/async/select.hpp"
#include "common/json/json.hpp"

namespace lk::ipc {

async::Poll ReadLineBranch::poll() {
  LineReader& r = reader_;
  for (;;) {
    if (r.start == r.end) {
      // No flag makes this call non-blocking, so the descriptor itself has to be; otherwise an
      // idle peer would hold up the thread.
      const ssize_t n = ::read(fd_.fd(), r.buffer.data(), r.buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          fd_.arm_read();
          return async::Poll::Pending;
        }
        out_ = {LineRead::Kind::Error, Error::os(errno)};
        return async::Poll::Ready;
      }
      if (n == 0) {
        out_ = {r.line.empty() ? LineRead::Kind::End : LineRead::Kind::Line, std::nullopt};
        return async::Poll::Ready;
      }
      r.start = 0;
      r.end = static_cast<std::size_t>(n);
    }
    const char* begin = r.buffer.data() + r.start;
    const std::size_t avail = r.end - r.start;
    const void* nl = std::memchr(begin, '\n', avail);
    const std::size_t n = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) : avail;
    // Checked before appending, and "\n" does not count: with 65,530 bytes held, 6 more fit and 7
    // give TooLong.
    if (r.line.size() + n > kMaxLine) {
      out_ = {LineRead::Kind::TooLong, std::nullopt};
      return async::Poll::Ready;
    }
    r.line.append(begin, n);
    // Steps over the "\n" as well. If one read brought "a\nb\n", the next poll serves b from the
    // buffer without reading.
    r.start += n + (nl ? 1 : 0);
    if (nl) {
      out_ = {LineRead::Kind::Line, std::nullopt};
      return async::Poll::Ready;
    }
  }
}

asio::awaitable<LineRead> read_line_capped(ReadyFd& fd, LineReader& reader) {
  ReadLineBranch b(fd, reader);
  co_await async::select(b);
  co_return b.result();
}

bool is_blank_line(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

namespace {

// Sends `text` from `done` on; Ready once it is all sent or the send failed (`ok` says which).
class WriteLineBranch final : public async::Branch {
 public:
  WriteLineBranch(ReadyFd& fd, const std::string& text) : fd_(fd), text_(text) {}
  async::Poll poll() override {
    while (done_ < text_.size()) {
      // May take only part of the text; `done_` marks where the next send starts.
      const ssize_t n = ::send(fd_.fd(), text_.data() + done_, text_.size() - done_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done_ += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        fd_.arm_write();
        return async::Poll::Pending;
      }
      ok_ = false;
      return async::Poll::Ready;
    }
    return async::Poll::Ready;
  }
  void subscribe(const async::WakerPtr& w) override { fd_.subscribe_write(w); }
  void unsubscribe(const async::Waker* w) override { fd_.unsubscribe_write(w); }
  bool ok() const { return ok_; }

 private:
  ReadyFd& fd_;
  const std::string& text_;
  std::size_t done_ = 0;
  bool ok_ = true;
};

}  // namespace

asio::awaitable<bool> write_line(ReadyFd& fd, std::string text, async::StopReceiver& stop) {
  text += '\n';
  // The branch keeps a reference to `text`, which lives in this coroutine until the select is
  // over.
  WriteLineBranch write(fd, text);
  async::StopBranch stopped(stop);
  const std::size_t won = co_await async::select(write, stopped);
  // `ok()` is still true for a write that was cut short by the stop, so the winner has to be
  // checked too.
  co_return won == 0 && write.ok();
}

asio::awaitable<bool> write_json_line(ReadyFd& fd, const nlohmann::json& value, async::StopReceiver& stop) {
  std::string text = json::dump_compact(value);
  const bool ok = co_await write_line(fd, std::move(text), stop);
  co_return ok;
}

}  // namespace lk::ipc
