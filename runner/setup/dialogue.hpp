// The console dialogue of `larkspire setup`: shows what was found, lets the user pick the
// program that records the practice, prints its recipe card, saves the choice as `daw` in
// runner.toml and, when the recipe has a folder to watch, offers it and adds it to the watched
// folders. Nothing here talks to the server or to a running service.
//
// The reader is read one line at a time (end of input is an empty answer); the writer is
// flushed before every question. A failing reader or writer ends the dialogue with an error;
// what was already saved stays saved. Errors carry the text the command prints.
//
// Blocks on the console and on runner.toml; one dialogue per call, no shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error/error.hpp"
#include "runner/state/dirs.hpp"
#include "runner/status/setup_record.hpp"

namespace lk::setup {

struct SetupOptions {
  std::optional<std::string> daw;  // --daw
  bool yes = false;                // --yes
  bool interactive = false;        // standard input is a terminal
};

// A listed item (its position from 0) or the typed text in lower case.
struct MenuItem {
  std::size_t index = 0;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};
using MenuAnswer = std::variant<MenuItem, std::string>;

// Writes "question ", flushes, reads one line and trims it.
Result<std::string> ask_line(std::istream& in, std::ostream& out, std::string_view question);

// Lists the items ("  1) name") and the extra entries ("  s) label"), then asks.
Result<MenuAnswer> ask_menu(std::istream& in, std::ostream& out, std::string_view question,
                            const std::vector<std::string>& items,
                            const std::vector<std::pair<std::string, std::string>>& extras);

Result<> run_interactive_setup(const state::RunnerDirs& dirs, const status::Setup& setup, const SetupOptions& options,
                               const std::filesystem::path& home, std::istream& in, std::ostream& out);

}  // namespace lk::setup
