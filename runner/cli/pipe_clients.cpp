/*
 * Connects to the runner's socket, sends one JSON request line and turns the lines that come back
 * into a reply or into printed text. Both clients take the same path: open_runner_pipe gives a
 * descriptor, adopt hands it to an asio socket, write_all sends the request, and one LineReader
 * then serves the whole connection. The take client stops at the first line tagged "ok" or
 * "error"; the watch client goes on until the end of input, a failure or the stop signal.
 */
#include "runner/cli/pipe_clients.hpp"

#include <cerrno>
#include <string_view>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "common/async/select.hpp"
#include "common/async/stop.hpp"
#include "common/json/json.hpp"
#include "common/platform/local_socket.hpp"
#include "common/platform/pipe_name.hpp"
#include "common/text/utf8.hpp"
#include "runner/cli/signals.hpp"
#include "runner/cli/status_text.hpp"

namespace lk::cli {
namespace {

// A socket rather than a plain descriptor: its writes never raise SIGPIPE.
using stream_descriptor = asio::local::stream_protocol::socket;

// release() ends the UniqueFd's ownership; after assign the returned socket closes the descriptor.
stream_descriptor adopt(const asio::any_io_executor& ex, platform::UniqueFd fd) {
  stream_descriptor sd(ex);
  sd.assign(asio::local::stream_protocol(), fd.release());
  return sd;
}

// Also the most the buffer can pass the line limit by: a read starts with at most `limit`
// unfinished bytes, so the take client holds up to 65,536 + 8,192 = 73,728.
constexpr std::size_t kReadChunk = 8192;

// Reads lines of at most `limit` bytes; see the header for the rules.
class LineReader {
 public:
  LineReader(stream_descriptor& sd, std::size_t limit) : sd_(sd), limit_(limit) {}

  // The next line (valid until the next call), none at the end of input.
  asio::awaitable<Result<std::optional<std::string_view>>> next() {
    // Each pass returns a buffered line or reads one more chunk, so several lines that arrived
    // together are handed out without touching the socket.
    for (;;) {
      const std::size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        // The line end does not count: with a limit of 65,536 a line of just that length passes.
        // The later check alone would not do, since the line end can arrive in the same chunk that
        // passes the limit.
        if (nl - start_ > limit_) co_return fail("runner sent an oversized line");
        const std::string_view line(buf_.data() + start_, nl - start_);
        start_ = scan_ = nl + 1;
        any_ = true;
        co_return line;
      }
      scan_ = buf_.size();
      // Fails before any line end is seen, so a peer that never sends one cannot make the buffer
      // grow without bound.
      if (buf_.size() - start_ > limit_) co_return fail("runner sent an oversized line");
      if (eof_) {
        // Input that ends in "\n" yields no extra empty line. eof_ stays set, so further calls
        // give none again.
        if (start_ == buf_.size()) co_return std::nullopt;
        const std::string_view line(buf_.data() + start_, buf_.size() - start_);
        start_ = scan_ = buf_.size();
        any_ = true;
        co_return line;
      }
      // Used bytes are dropped only here, when more input is needed, which is what invalidates the
      // line returned before. With 100 bytes and start_ at 60, 40 bytes remain and scan_ goes from
      // 100 to 40.
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
      const std::size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      std::error_code ec;
      const std::size_t n = co_await sd_.async_read_some(asio::buffer(buf_.data() + old, kReadChunk),
                                                         asio::redirect_error(asio::use_awaitable, ec));
      // Cuts off the part of the chunk that was not filled; otherwise its zero bytes would be
      // taken for input.
      buf_.resize(old + n);
      // any_ tells of lines returned, not of bytes received: a reset in the middle of the first
      // line still returns that piece as the last line.
      if (ec == asio::error::eof || (ec == asio::error::connection_reset && !any_)) {
        eof_ = true;
      } else if (ec) {
        co_return fail(Error::from(ec));
      }
    }
  }

 private:
  // Held by reference, so the socket must outlive the reader.
  stream_descriptor& sd_;
  std::size_t limit_;
  std::string buf_;
  // Bytes before start_ are used up, those from start_ to scan_ are known to hold no line end, and
  // the rest is unsearched. Thus a long line is not searched again from its beginning after each
  // chunk.
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
  bool eof_ = false;
  bool any_ = false;
};

// A peer that already closed its end is no write error here: the reader then sees the end of
// input and says what that means.
asio::awaitable<Result<>> write_all(stream_descriptor& sd, std::string_view bytes) {
  std::error_code ec;
  co_await asio::async_write(sd, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec));
  if (ec && ec != asio::error::broken_pipe && ec != asio::error::connection_reset) co_return fail(Error::from(ec));
  co_return Result<>();
}

std::string connecting_to(const std::filesystem::path& path) { return path_context("connecting to {}", path); }

// The open's error under "connecting to {}", once (the platform's connect may have said it).
Error open_error(Error e, const std::filesystem::path& path) {
  std::string line = connecting_to(path);
  // Both spellings are compared because open_runner_pipe gives the platform the derived socket
  // name, not the caller's path.
  if (e.outermost() != line && e.outermost() != connecting_to(platform::pipe_name_for_path(path)))
    e.context(std::move(line));
  return e;
}

// True for an object whose "t" is the string `tag`. Lines are read with the strict reader, as
// every other reader of outside JSON: a raw NUL byte, ill-formed UTF-8 or trailing bytes make a
// line no JSON at all, never a shorter document.
bool is_tagged(const json::Value& value, std::string_view tag) {
  if (value.kind != json::Value::Kind::Object) return false;
  const json::Value* t = value.find("t");
  return t && t->kind == json::Value::Kind::String && t->string == tag;
}

void print_line(std::FILE* out, std::string_view text) {
  std::string line = text::strip_terminal_controls(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

// Returns only Closed or an error; Interrupted comes from the race in subscribe_to_runner.
asio::awaitable<Result<WatchEnd>> watch_stream(const std::filesystem::path& path, std::FILE* out, async::Clock& clock) {
  auto opened = co_await open_runner_pipe(path, clock);
  if (!opened) co_return fail(open_error(std::move(opened.error()), path));
  auto ex = co_await asio::this_coro::executor;
  stream_descriptor sd = adopt(ex, std::move(*opened));
  if (auto w = co_await write_all(sd, "{\"cmd\":\"subscribe\"}\n"); !w) co_return fail(std::move(w.error()));
  LineReader reader(sd, kWatchLineLimit);
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return fail(std::move(line.error()));
    // Two levels: an error is a failed read, while an empty optional inside a good result is the
    // end of input.
    if (!*line) co_return WatchEnd::Closed;
    const auto value = json::parse_strict(**line);
    if (!value) continue;
    if (is_tagged(*value, "snapshot")) {
      print_line(out, format_status_summary(*value));
    } else if (auto text = format_status_event(*value)) {
      print_line(out, *text);
    }
  }
}

}  // namespace

asio::awaitable<Result<platform::UniqueFd>> open_runner_pipe(const std::filesystem::path& path, async::Clock& clock) {
  const std::filesystem::path socket = platform::pipe_name_for_path(path);
  // The pause follows the last attempt too, so a runner that stays busy costs 50 x 20 ms, one
  // second, before the error.
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    auto connected = platform::connect_local_socket(socket);
    if (!connected) co_return fail(std::move(connected.error()));
    switch (connected->status) {
      case platform::LocalConnect::Status::Connected: co_return std::move(connected->socket);
      case platform::LocalConnect::Status::NotRunning:
      case platform::LocalConnect::Status::RefusedPeer: co_return fail("the runner is not running");
      // Leaves the switch only; the loop goes on to the pause.
      case platform::LocalConnect::Status::Busy: break;
    }
    co_await async::sleep_for(clock, kBusyPause);
  }
  co_return fail("the runner is busy");
}

// Every failure becomes false, so a busy runner counts as absent, after the full second of
// retries.
asio::awaitable<bool> probe_runner(const std::filesystem::path& path, async::Clock& clock) {
  auto opened = co_await open_runner_pipe(path, clock);
  co_return opened.has_value();
}

asio::awaitable<Result<TakeReply>> take_exchange(const std::filesystem::path& path, async::Clock& clock) {
  auto opened = co_await open_runner_pipe(path, clock);
  if (!opened) co_return fail(open_error(std::move(opened.error()), path));
  auto ex = co_await asio::this_coro::executor;
  stream_descriptor sd = adopt(ex, std::move(*opened));
  // The request is complete only with the line end sent next. If the peer closes in between,
  // write_all lets it pass and the reader meets the end of input.
  if (auto w = co_await write_all(sd, "{\"cmd\":\"take_toggle\"}"); !w) co_return fail(std::move(w.error()));
  if (auto w = co_await write_all(sd, "\n"); !w) co_return fail(std::move(w.error()));
  LineReader reader(sd, kTakeLineLimit);
  for (;;) {
    auto line = co_await reader.next();
    if (!line) co_return fail(std::move(line.error()));
    // Unlike in the watch client, the end of input is a failure here, because a reply is owed.
    if (!*line) co_return fail("the runner closed the connection without answering");
    const auto value = json::parse_strict(**line);
    if (!value) continue;
    if (is_tagged(*value, "ok")) co_return TakeReply{true, std::nullopt};
    if (is_tagged(*value, "error")) {
      TakeReply reply;
      const json::Value* message = value->find("message");
      if (message && message->kind == json::Value::Kind::String) reply.message = message->string;
      co_return reply;
    }
  }
}

// The probe's connection is closed before the exchange opens its own. A runner that goes away in
// between therefore gives an error result, not the text below with exit code 1.
asio::awaitable<Result<int>> send_take_toggle(const std::filesystem::path& path, async::Clock& clock) {
  const bool running = co_await probe_runner(path, clock);
  if (!running) {
    std::fputs("Larkspire is not running, so there is no session to record in.\n", stderr);
    co_return 1;
  }
  auto reply = co_await take_exchange(path, clock);
  if (!reply) co_return fail(std::move(reply.error()));
  if (reply->ok) {
    std::fputs("Take key sent. Press it again to stop the take.\n", stdout);
    co_return 0;
  }
  print_line(stderr, reply->message.value_or("Larkspire could not use the take key."));
  co_return 1;
}

asio::awaitable<Result<WatchEnd>> subscribe_to_runner(const std::filesystem::path& path, std::FILE* out,
                                                      async::Clock& clock) {
  auto ex = co_await asio::this_coro::executor;
  async::StopSignal stop = async::make_stop_signal();
  SignalWatch ctrl_c = watch_ctrl_c(ex, stop.sender);
  // Asio awaitables start lazily: nothing connects until the race awaits this one, and by then the
  // Ctrl-C watch is in place.
  asio::awaitable<Result<WatchEnd>> stream = watch_stream(path, out, clock);
  auto raced = co_await async::until_stopped(std::move(stream), stop.receiver);
  ctrl_c.cancel();
  // An empty result means that the stop signal won; otherwise it holds the stream's own result,
  // error or not.
  if (!raced) co_return WatchEnd::Interrupted;
  co_return std::move(*raced);
}

}  // namespace lk::cli
