// A pairing console for tests: a scripted terminal flag and answer; it records the lines it
// was asked to print and the band names it was asked about. One thread at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/api/pair_console.hpp"

namespace lk::cli::testing {

struct ScriptedConsole final : api::PairingUi {
  bool terminal = false;
  bool answer = false;
  std::vector<std::string> lines;
  std::vector<std::string> asked;
  void show_pairing_code(std::string_view, std::string_view, std::string_view) override {}
  bool stdin_is_terminal() override { return terminal; }
  bool ask_band_confirmation(std::string_view band) override {
    asked.emplace_back(band);
    return answer;
  }
  void print_line(std::string_view text) override { lines.emplace_back(text); }
  void show_confirm_code(std::string_view, std::string_view, const std::optional<std::string>&) override {}
};

}  // namespace lk::cli::testing
