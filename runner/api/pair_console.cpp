/*
 * Puts a pairing run on the terminal and reads the setup token for it. run_pair_command wraps the
 * user interface in a progress reporter and runs a timer coroutine beside run_pairing; the two
 * share a locked flag, so the note about a slow server appears only while no code has been shown.
 * Addresses, codes and band names pass through safe before they are printed. A token comes from a
 * file or from standard input, and both ways end in check_token. When asked to consume the file,
 * the reader wipes it whether or not the read succeeded.
 */
#include "runner/api/pair_console.hpp"

#include <fcntl.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/this_coro.hpp>

#include "common/async/select.hpp"
#include "common/async/task.hpp"
#include "common/text/utf8.hpp"

namespace lk::api {
namespace {

constexpr std::string_view kNotAToken = "that does not look like a setup token (it should be one short line)";
constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
// Longest answer line kept; a longer one is no answer anyone typed.
constexpr std::size_t kMaxAnswerBytes = 4096;

// print_line and print_note write their text as it stands, so a caller that passes them server
// text must apply this first.
std::string safe(std::string_view server_text) { return text::strip_terminal_controls(server_text); }

// Reads until end of file, at most `limit` bytes, as UTF-8 text.
Result<std::string> read_fd_text(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    // Keeps the total from passing the limit. Callers ask for one byte more than a token may have,
    // so an over-long file shows by its size without being read whole.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A signal interrupted the call before it read anything, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!text::is_valid_utf8(out)) return fail(std::string(kInvalidUtf8));
  return out;
}

Result<std::string> read_stream_text(std::FILE* in, std::size_t limit) {
  // A missing stream is reported like a closed descriptor.
  if (!in) return fail_os(EBADF);
  std::string out(limit, '\0');
  // Returns at the limit, at end of file or on an error, not at a newline: a token typed at a
  // terminal needs an end of file after it.
  const std::size_t n = std::fread(out.data(), 1, limit, in);
  // A short count is also what end of file gives, so ferror tells the two apart. EIO stands in
  // when errno is 0, which would otherwise read as success.
  if (n < limit && std::ferror(in)) return fail_os(errno ? errno : EIO);
  out.resize(n);
  if (!text::is_valid_utf8(out)) return fail(std::string(kInvalidUtf8));
  return out;
}

// The raw size comes in separately because trimming can hide an over-long read: kMaxTokenBytes + 1
// bytes that end in a newline would shrink back to the limit. Blank input is reported as empty
// whatever its size.
Result<std::string> check_token(std::string_view read, std::size_t bytes_read) {
  const std::string_view token = text::trim_white_space(read);
  if (token.empty()) return fail("the token is empty");
  if (bytes_read > kMaxTokenBytes) return fail(std::string(kNotAToken));
  for (std::size_t i = 0; i < token.size();) {
    // next_scalar moves i forward, which is why the loop has no step of its own. White space left
    // after trimming lies inside the text, so two lines are refused.
    const char32_t cp = text::next_scalar(token, i);
    if (text::is_white_space(cp) || text::is_control(cp)) return fail(std::string(kNotAToken));
  }
  return std::string(token);
}

Result<std::string> read_token_file(const std::filesystem::path& path, bool consume) {
  struct stat first {};
  // Tells whether first was filled in; wiping needs it to recognise the file.
  bool looked = false;
  auto read = [&]() -> Result<std::string> {
    // lstat looks at a link itself, where stat would describe its target and let the link pass.
    if (::lstat(path.c_str(), &first) != 0) return fail(Error::os(errno).context(path_context("token file {}", path)));
    looked = true;
    // Named pipes and devices get through and are read like files; wipe_token_file unlinks those
    // without zeroing them.
    if (S_ISDIR(first.st_mode) || S_ISLNK(first.st_mode))
      return fail(path_context("token file {} is not a regular file", path));
    // Without following a link: one swapped in after the look above is refused, not read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return fail(Error::os(errno).context(path_context("opening {}", path)));
    auto text = read_fd_text(fd, kMaxTokenBytes + 1);
    ::close(fd);
    if (!text) return fail(std::move(text.error()).context(path_context("reading {}", path)));
    return text;
  };
  auto text = read();
  // Runs before the result is looked at, so a file that was unreadable or held a bad token is
  // consumed too. Without a successful look it gets null and merely unlinks the path.
  if (consume) wipe_token_file(path, looked ? &first : nullptr);
  if (!text) return fail(std::move(text.error()));
  return check_token(*text, text->size());
}

}  // namespace

// ---- console ----

void ConsolePairingUi::write(std::string_view text) {
  // Without an output stream the console stays silent instead of failing.
  if (!out_) return;
  std::fwrite(text.data(), 1, text.size(), out_);
  // Flushed at once, because the confirmation prompt ends without a newline and would otherwise
  // sit in the buffer while the answer is awaited.
  std::fflush(out_);
}

void ConsolePairingUi::show_pairing_code(std::string_view display_code, std::string_view verification_uri,
                                         std::string_view link) {
  write("\nTo pair this runner, open:\n\n    " + safe(verification_uri) + "\n\nand enter the code:\n\n    " +
        safe(display_code) + "\n\n");
  // A link that cannot be encoded just leaves the picture out; the address and code above are
  // enough to go on. The link needs no stripping, as it is drawn as blocks and not printed as
  // text.
  if (auto qr = qr_text(link)) write(*qr + "\n\n");
  write("Waiting for approval (Ctrl-C to cancel)...\n");
}

bool ConsolePairingUi::stdin_is_terminal() {
  if (!in_) return false;
  const int fd = ::fileno(in_);
  // fileno gives -1 for a stream without a descriptor.
  return fd >= 0 && ::isatty(fd) == 1;
}

// Anything but a clear yes is a no, including end of file, a read error and invalid UTF-8. A "y"
// that ends at end of file without a newline still counts.
bool ConsolePairingUi::ask_band_confirmation(std::string_view band_name) {
  write("Paired to " + safe(band_name) + " \u2014 correct? [y/N] ");
  if (!in_) return false;
  std::string line;
  for (;;) {
    const int c = std::getc(in_);
    if (c == EOF) break;
    // Bytes past the cap are read and dropped up to the newline, so the rest of a long line is not
    // left over as input for a later read.
    if (line.size() < kMaxAnswerBytes) line += static_cast<char>(c);
    if (c == '\n') break;
  }
  // The size stops growing at the cap, so reaching it marks a line that is refused even if it
  // begins with "yes".
  if (std::ferror(in_) || line.size() >= kMaxAnswerBytes || !text::is_valid_utf8(line)) return false;
  std::string answer(text::trim_white_space(line));
  // Folds ASCII letters alone: "YES" and "Y" are accepted like their lower-case forms.
  for (char& c : answer)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return answer == "y" || answer == "yes";
}

void ConsolePairingUi::print_line(std::string_view text) { write(std::string(text) + "\n"); }

void ConsolePairingUi::show_confirm_code(std::string_view confirm_code, std::string_view page,
                                         const std::optional<std::string>& band_name) {
  const std::string band = band_name ? " for " + safe(*band_name) : std::string();
  write("\nThis computer is asking to join the band" + band + ".\n\nOn your phone, open " + safe(page) +
        " and confirm code\n\n    " + safe(confirm_code) + "\n\nWaiting for you to confirm it (Ctrl-C to cancel)...\n");
}

void ConsolePairingUi::print_note(std::string_view text) {
  // Notes have a stream of their own, apart from the one that carries the codes and the prompt.
  if (!err_) return;
  const std::string line = std::string(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

// The lifetime is not shown; the run itself enforces it.
void ConsoleProgress::code_ready(std::string_view display_code, std::string_view verification_uri,
                                 std::string_view link, std::uint64_t) {
  ui_.show_pairing_code(display_code, verification_uri, link);
}

void ConsoleProgress::confirm_ready(std::string_view confirm_code, std::string_view page,
                                    const std::optional<std::string>& band_name, std::uint64_t) {
  ui_.show_confirm_code(confirm_code, page, band_name);
}

// The console leaves its waiting line as it is: pending reasons and lost contact are not printed.
void ConsoleProgress::notice_changed(const PairingNotice&) {}

namespace {

// Whether the server has answered the start request, shared by the run and its slow-answer
// note; the lock also keeps the note from writing while the run uses the console.
struct AnswerWatch {
  std::mutex mu;
  bool answered = false;
};

// Reports to the console and notes that the server answered.
class WatchedProgress final : public PairingProgress {
 public:
  WatchedProgress(PairingUi& ui, std::shared_ptr<AnswerWatch> watch) : inner_(ui), watch_(std::move(watch)) {}
  void code_ready(std::string_view display_code, std::string_view verification_uri, std::string_view link,
                  std::uint64_t expires_in) override {
    // Held while the code is printed: a slow-answer note either finishes before it or finds
    // answered set and stays silent.
    std::lock_guard lock(watch_->mu);
    watch_->answered = true;
    inner_.code_ready(display_code, verification_uri, link, expires_in);
  }
  void confirm_ready(std::string_view confirm_code, std::string_view page, const std::optional<std::string>& band_name,
                     std::uint64_t expires_in) override {
    std::lock_guard lock(watch_->mu);
    watch_->answered = true;
    inner_.confirm_ready(confirm_code, page, band_name, expires_in);
  }
  // Takes no lock, since ConsoleProgress prints nothing for a notice. It would need one if that
  // changed.
  void notice_changed(const PairingNotice& notice) override { inner_.notice_changed(notice); }

 private:
  ConsoleProgress inner_;
  std::shared_ptr<AnswerWatch> watch_;
};

// The watch and the server name are held by value in the coroutine's own frame. The clock and ui
// are references, valid because run_pair_command joins this task before it returns.
asio::awaitable<void> note_slow_answer(async::Clock& clock, std::shared_ptr<AnswerWatch> watch, PairingUi& ui,
                                       std::string server) {
  co_await async::sleep_for(clock, kSlowAnswerNote);
  // Taken after the sleep, with no co_await below it, so the mutex is not held across a
  // suspension.
  std::lock_guard lock(watch->mu);
  if (watch->answered) co_return;
  ui.print_note("Still waiting for " + safe(server) +
                " to answer the pairing request; Larkspire gives up after a minute without an answer.");
}

}  // namespace

asio::awaitable<PairOutcome> run_pair_command(const PairingEnv& env, std::string server,
                                              std::optional<std::string> device_name,
                                              std::optional<std::string> token, PairingUi& ui,
                                              async::StopReceiver& stop) {
  auto watch = std::make_shared<AnswerWatch>();
  WatchedProgress progress(ui, watch);
  async::Clock& clock = env.clock ? *env.clock : async::system_clock();
  const auto ex = co_await asio::this_coro::executor;
  // Copies server, so it must come before the next statement moves it away.
  auto note = async::spawn(ex, note_slow_answer(clock, watch, ui, server));
  auto outcome = co_await run_pairing(env, std::move(server), std::move(device_name), std::move(token), progress, stop);
  {
    // A run that ended before any answer needs no note any more.
    std::lock_guard lock(watch->mu);
    // Needed because a run can fail before code_ready or confirm_ready has set the flag.
    watch->answered = true;
  }
  // The abort comes first so that the join need not wait out the rest of the sleep. The join keeps
  // ui and the watch in place until the note has ended.
  note.abort();
  (void)co_await async::join(note);
  co_return outcome;
}

// ---- QR code ----

std::optional<std::string> qr_text(std::string_view data) {
  // The library takes the length as an int, so a longer text is refused before the cast could
  // change it.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // Version 0 lets the library pick the smallest symbol that fits. It returns null when the data
  // is too long for a QR code, and the symbol is released with QRcode_free.
  std::unique_ptr<QRcode, void (*)(QRcode*)> code(
      QRcode_encodeData(static_cast<int>(data.size()), reinterpret_cast<const unsigned char*>(data.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!code) return std::nullopt;
  // The light border, in modules, that the QR standard asks for on each side; scanners need it to
  // find the symbol.
  constexpr int kQuiet = 4;
  const int width = code->width;
  const int side = width + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    // The border and anything beyond the symbol are light. This also covers the row below the last
    // one, which the loop asks for when side is odd.
    if (x < 0 || y < 0 || x >= width || y >= width) return false;
    // The lowest bit of each byte holds the colour; the other bits describe the module's role.
    return (code->data[y * width + x] & 1) != 0;
  };
  std::string out;
  // One text line carries two rows of modules, as a terminal cell is about twice as high as it is
  // wide. A symbol 25 modules wide has a side of 33 and takes 17 lines, the last with an empty
  // lower half.
  for (int y = 0; y < side; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      if (top && bottom)
        out += "\u2588";
      else if (top)
        out += "\u2580";
      else if (bottom)
        out += "\u2584";
      else
        out += ' ';
    }
  }
  return out;
}

// ---- setup token ----

// Only the file that was first looked at is zeroed: the descriptor is opened without following
// a link and must name the same device and inode, so a path swapped for a link (or another
// file) in between never gets its target overwritten.
void wipe_token_file(const std::filesystem::path& path, const struct stat* first) {
  // A null first, or something other than a regular file, skips the zeroing and goes straight to
  // the unlink.
  if (first && S_ISREG(first->st_mode)) {
    // O_NONBLOCK keeps the open from hanging if the path has become a pipe without a reader.
    // O_TRUNC is left out because it would release the old contents instead of writing over them.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) {
      struct stat now {};
      if (::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == first->st_dev &&
          now.st_ino == first->st_ino) {
        const std::size_t size = now.st_size > 0 ? static_cast<std::size_t>(now.st_size) : 0;
        // The cap bounds the memory used for a large file; beyond kMaxWipeBytes the contents are
        // not overwritten.
        const std::vector<char> zeros(std::min(size, kMaxWipeBytes), '\0');
        std::size_t done = 0;
        while (done < zeros.size()) {
          // Writing at offset done resumes after a partial write. An error other than an
          // interruption ends the loop, and the file is still unlinked.
          const ssize_t n = ::pwrite(fd, zeros.data() + done, zeros.size() - done, static_cast<off_t>(done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
        ::fsync(fd);
      }
      ::close(fd);
    }
  }
  ::unlink(path.c_str());  // a link goes itself; a directory stays (the call fails)
}


TokenSource token_source_arg(std::string_view text) {
  // Only the bare dash means standard input; a file of that name can be given as "./-".
  if (text == "-") return TokenFromStdin{};
  return std::filesystem::path(std::string(text));
}

Result<std::string> read_setup_token(const TokenSource& source, bool consume, std::FILE* in) {
  if (const auto* path = std::get_if<std::filesystem::path>(&source)) return read_token_file(*path, consume);
  // Refused before anything is read, so standard input is left untouched.
  if (consume) return fail("--consume-token-file only applies to a token file, not to standard input");
  auto text = read_stream_text(in, kMaxTokenBytes + 1);
  if (!text) return fail(std::move(text.error()).context("reading the token from standard input"));
  return check_token(*text, text->size());
}

}  // namespace lk::api
