// A pairing console for tests: a scripted terminal flag and answer; it records the lines it
// was asked to print (notes apart) and the band names it was asked about. Lines and answers
// come from one thread at a time; notes may come from another, under their own lock.
#pragma once

#include <mutex>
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
  void print_note(std::string_view text) override {
    std::lock_guard lock(notes_mu);
    notes.emplace_back(text);
  }
  std::vector<std::string> taken_notes() {
    std::lock_guard lock(notes_mu);
    return notes;
  }

 private:
  std::mutex notes_mu;
  std::vector<std::string> notes;
};

}  // namespace lk::cli::testing
