// view-dump: prints the window's view as the page receives it, for the page's own tests.
//
//   view-dump SNAPSHOT INPUTS     SNAPSHOT: a file holding one runner "snapshot" line, or "-" for
//                                 no snapshot (the window without its runner); INPUTS: a file
//                                 holding the window's inputs as JSON (the fixture form).
//                                 Prints the view's JSON text and a newline.
//   view-dump --table FILE...     For every row of each fixture table, one line
//                                 {"table": file name, "name": row name, "view": the view}.
//
// Exit status 0, or 1 with a message on standard error when an input does not read.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <variant>

#include "gui/client/message.hpp"
#include "gui/view/build.hpp"
#include "testing/view_fixtures.hpp"

namespace {

// A JSON string literal of a plain text (quote, backslash and control characters escaped).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

int fail(const std::string& message) {
  std::cerr << "view-dump: " << message << "\n";
  return 1;
}

int dump_tables(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path file = argv[i];
    auto cases = lk::testing::load_view_cases(file);
    if (!cases) return fail(cases.error().to_string());
    for (const auto& c : *cases) {
      std::string line = "{\"table\":" + quoted(file.filename().string()) + ",\"name\":" + quoted(c.name) + ",\"view\":";
      lk::gui::write_view_json(lk::gui::build_view(c.snapshot, c.inputs), line);
      std::cout << line << "}\n";
    }
  }
  return 0;
}

int dump_one(const std::string& snapshot_path, const std::string& inputs_path) {
  std::optional<lk::gui::Snapshot> snapshot;
  if (snapshot_path != "-") {
    std::string text;
    if (!read_file(snapshot_path, text)) return fail("can't read " + snapshot_path);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto message = lk::gui::read_message(text);
    if (!message || !std::holds_alternative<lk::gui::msg::SnapshotLine>(*message)) {
      return fail(snapshot_path + " does not hold a snapshot line");
    }
    snapshot = std::get<lk::gui::msg::SnapshotLine>(*message).snapshot;
  }
  std::string inputs_text;
  if (!read_file(inputs_path, inputs_text)) return fail("can't read " + inputs_path);
  auto inputs = lk::testing::read_view_inputs(inputs_text);
  if (!inputs) return fail(inputs.error().to_string());
  std::cout << lk::gui::view_json(lk::gui::build_view(snapshot, *inputs)) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--table") return dump_tables(argc, argv);
  if (argc == 3) return dump_one(argv[1], argv[2]);
  std::cerr << "usage: view-dump SNAPSHOT|- INPUTS\n       view-dump --table FILE...\n";
  return 2;
}
