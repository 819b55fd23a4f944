// The console side of pairing: the `PairingUi` that the `pair` and `confirm` commands talk to
// the person at the computer through, `ConsoleProgress` (the pairing flow's reporter for the
// console), `run_pair_command`, the QR code drawing, and reading a one-time setup token from
// a file or from standard input.
//
// Texts that come from the server (pages, codes, band names) are printed without control
// characters or terminal escape sequences, so a server cannot drive the user's terminal.
//
// Thread-safety: `ConsolePairingUi` holds only its two streams; use it from one thread at a
// time. The free functions are thread-safe apart from the standard input they may read.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "common/async/stop.hpp"
#include "common/error/error.hpp"
#include "runner/api/pair.hpp"

namespace lk::api {

class PairingUi {
 public:
  virtual ~PairingUi() = default;
  virtual void show_pairing_code(std::string_view display_code, std::string_view verification_uri,
                                 std::string_view link) = 0;
  virtual bool stdin_is_terminal() = 0;
  virtual bool ask_band_confirmation(std::string_view band_name) = 0;
  virtual void print_line(std::string_view text) = 0;
  virtual void show_confirm_code(std::string_view confirm_code, std::string_view page,
                                 const std::optional<std::string>& band_name) = 0;
  // A line about the wait itself, apart from the command's output (standard error).
  virtual void print_note(std::string_view text) { (void)text; }
};

// The console: prints to `out`, notes to `err`, and reads answers from `in` (the standard
// streams unless a test gives others). Write failures are ignored: the flow goes on without
// its display.
class ConsolePairingUi final : public PairingUi {
 public:
  explicit ConsolePairingUi(std::FILE* in = stdin, std::FILE* out = stdout, std::FILE* err = stderr)
      : in_(in), out_(out), err_(err) {}

  // The page and the code, the QR code of the link (left out when it cannot be encoded),
  // then the waiting line.
  void show_pairing_code(std::string_view display_code, std::string_view verification_uri,
                         std::string_view link) override;
  // Whether the input is a terminal (a pseudo-terminal counts); no input counts as none.
  bool stdin_is_terminal() override;
  // "Paired to {} — correct? [y/N] ", then one line: yes only for "y" or "yes" (any case,
  // white space around it); anything else, end of input and a read failure are no.
  bool ask_band_confirmation(std::string_view band_name) override;
  void print_line(std::string_view text) override;
  void show_confirm_code(std::string_view confirm_code, std::string_view page,
                         const std::optional<std::string>& band_name) override;
  void print_note(std::string_view text) override;

 private:
  void write(std::string_view text);
  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
};

// The pairing flow's reporter for the console: codes go to the `PairingUi`; notices (reasons,
// offline) are not shown there.
class ConsoleProgress final : public PairingProgress {
 public:
  explicit ConsoleProgress(PairingUi& ui) : ui_(ui) {}
  void code_ready(std::string_view display_code, std::string_view verification_uri, std::string_view link,
                  std::uint64_t expires_in) override;
  void confirm_ready(std::string_view confirm_code, std::string_view page, const std::optional<std::string>& band_name,
                     std::uint64_t expires_in) override;
  void notice_changed(const PairingNotice& notice) override;

 private:
  PairingUi& ui_;
};

// The `pair` command's run of the flow: `run_pairing` reporting through a ConsoleProgress over
// `ui`, stopped by `stop` (Ctrl-C) with "cancelled". When the server has not answered the start
// request 5 s in (on the env's clock), one note says what is being waited for: "Still waiting
// for {server} to answer the pairing request; Larkspire gives up after a minute without an
// answer."
asio::awaitable<PairOutcome> run_pair_command(const PairingEnv& env, std::string server,
                                              std::optional<std::string> device_name,
                                              std::optional<std::string> token, PairingUi& ui,
                                              async::StopReceiver& stop);

// The QR code of `data` (byte mode, error correction M) drawn with half blocks: a quiet zone
// of four modules around it, two module rows per line, lines joined by "\n" without a final
// one. None when the data does not fit any QR code.
std::optional<std::string> qr_text(std::string_view data);

// Where the setup token comes from.
struct TokenFromStdin {
  friend bool operator==(const TokenFromStdin&, const TokenFromStdin&) = default;
};
using TokenSource = std::variant<TokenFromStdin, std::filesystem::path>;

// "-" is standard input; any other text (the empty one too) is a file path.
TokenSource token_source_arg(std::string_view text);

inline constexpr std::size_t kMaxTokenBytes = 4096;
inline constexpr std::chrono::seconds kSlowAnswerNote{5};
// At most this many bytes of a consumed token file are overwritten with zeros.
inline constexpr std::size_t kMaxWipeBytes = 16384;

// Reads and checks a setup token. From a file: refuses a directory or a link, reads at most
// 4097 bytes; with `consume`, afterwards (whatever happened) overwrites the file's first bytes
// (up to 16384) with zeros through a descriptor that is checked to be the very file first
// looked at, flushes it, and removes the path (a link itself, never its target). From standard
// input (`in`): `consume` is refused before anything is read. The token is the text without
// surrounding white space; it must be one short line (at most 4096 bytes read, no white space
// or control characters inside).
Result<std::string> read_setup_token(const TokenSource& source, bool consume, std::FILE* in = stdin);

// The consume step of a token file: when `first` (the path's own metadata as first looked at)
// is a regular file, overwrites the start of that very file with zeros (up to 16384 bytes) and
// flushes it; then removes the path whatever it is now (a link itself; a directory stays).
// Every failure is ignored.
void wipe_token_file(const std::filesystem::path& path, const struct stat* first);

}  // namespace lk::api
