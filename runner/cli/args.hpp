// The `larkspire` command tree and its argument parser.
//
// The parser is our own, because its usage errors and help pages are fixed texts. An option
// takes one value, either joined by "=" or as the next argument; a next argument that begins
// with "-" is an option, except "-" alone, which is a value. Long options only, plus `-h` on
// every command and `-V` on the top level. A repeat, an unknown word, a missing value or
// required argument and a broken relation (`--consume-token-file` needs `--token-file`;
// `--rollback` conflicts with `--check`) are usage errors; a text value that is not UTF-8 is
// one too (`DIR` takes any bytes). `autostart` and `pair --token` parse but are not listed in
// help.
//
// `parse_args` is pure: it returns the command or what to print instead (help, version, a
// usage error) with its stream and exit code. `try_parse_cli` is the same over the process
// arguments and prints nothing; `parse_cli` prints that outcome itself and ends the process.
// Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace lk::cli {

struct PairArgs {
  std::string server;
  std::optional<std::string> name;
  std::optional<std::string> expect_band;
  std::optional<std::string> token_file;
  bool consume_token_file = false;
  std::optional<std::string> token;
  friend bool operator==(const PairArgs&, const PairArgs&) = default;
};
struct ConfirmArgs {
  std::optional<std::string> expect_band;
  friend bool operator==(const ConfirmArgs&, const ConfirmArgs&) = default;
};
struct WatchAddArgs {
  std::filesystem::path dir;
  std::string kind = "dawproject";
  bool no_stems = false;
  friend bool operator==(const WatchAddArgs&, const WatchAddArgs&) = default;
};
struct WatchRemoveArgs {
  std::filesystem::path dir;
  friend bool operator==(const WatchRemoveArgs&, const WatchRemoveArgs&) = default;
};
using WatchCommand = std::variant<WatchAddArgs, WatchRemoveArgs>;
struct WatchArgs {
  WatchCommand cmd;
  friend bool operator==(const WatchArgs&, const WatchArgs&) = default;
};
struct StatusArgs {
  bool watch = false;
  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};
struct SetupArgs {
  std::optional<std::string> daw;
  bool yes = false;
  friend bool operator==(const SetupArgs&, const SetupArgs&) = default;
};
struct RunArgs {
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};
struct UpdateArgs {
  bool rollback = false;
  bool check = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};
struct TakeArgs {
  friend bool operator==(const TakeArgs&, const TakeArgs&) = default;
};
struct AutostartArgs {
  std::string action;
  bool window = false;
  friend bool operator==(const AutostartArgs&, const AutostartArgs&) = default;
};
struct UnpairArgs {
  friend bool operator==(const UnpairArgs&, const UnpairArgs&) = default;
};
struct RotateKeyArgs {
  friend bool operator==(const RotateKeyArgs&, const RotateKeyArgs&) = default;
};

// In the order of the help page.
using Command = std::variant<PairArgs, ConfirmArgs, WatchArgs, StatusArgs, SetupArgs, RunArgs, UpdateArgs, TakeArgs,
                             AutostartArgs, UnpairArgs, RotateKeyArgs>;

struct Cli {
  Command command;
  friend bool operator==(const Cli&, const Cli&) = default;
};

// What the parser prints instead of yielding a command.
struct CliExit {
  enum class Stream { Out, Err };
  std::string text;  // complete, with its final line end
  Stream stream = Stream::Err;
  int code = 2;
  friend bool operator==(const CliExit&, const CliExit&) = default;
};

// "larkspire 0.3.12".
std::string version_line();

// The arguments after the program path, as raw bytes.
std::expected<Cli, CliExit> parse_args(std::span<const std::string> args);

// The process's own arguments (the program path first), as recorded by `set_process_args`.
void set_process_args(int argc, const char* const* argv);
std::span<const std::string> process_args();

std::expected<Cli, CliExit> try_parse_cli();

// Writes a CliExit's text to its stream, flushes standard output and ends the process.
[[noreturn]] void exit_with(const CliExit& exit);

// try_parse_cli, and exit_with on anything but a command.
Cli parse_cli();

}  // namespace lk::cli
