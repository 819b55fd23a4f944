// How long can one snapshot line get? The window reads the runner's lines up to a fixed limit
// and drops the connection past it, so the limit must hold the largest state the runner can
// publish. This builds that state (an open question about 200 older sessions with the longest
// paths and names, twenty recipes, a program link and a sound check with long names) and
// measures its line, once with plain long texts and once with texts that the JSON writer must
// escape six bytes per byte.
#include <gtest/gtest.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "common/json/json.hpp"
#include "runner/status/snapshot.hpp"

namespace lk::status {
namespace {

constexpr std::size_t kPath = 4095;  // PATH_MAX without its NUL
constexpr std::size_t kName = 255;   // NAME_MAX
// The window's line limit (gui/client/line_splitter.hpp), which the runner cannot include.
constexpr std::size_t kWindowLineLimit = 16u << 20;

std::string text(std::size_t n, char c) { return std::string(n, c); }

Snapshot largest(char c) {
  Snapshot s;
  s.runner_version = "0.3.12";
  s.device = {text(kName, c), "https://" + text(2000, 'h') + ".example", true, true, false, text(kName, c),
              "0123:4567:89ab:cdef"};
  for (int i = 0; i < 8; ++i) s.watch.push_back({text(kPath, c), "dawproject"});
  s.state = RunnerState::Uploading;
  s.current = Current{text(kPath, c), ~0ull, UploadPhase::Upload, 1ull << 40, 1ull << 40, ~0ull, ~0ull, ~0ull,
                      text(64, 'u'), 4294967295u, text(kName, c)};
  s.last = Last{text(kPath, c), 4294967295u, "done", text(64, 's'), 4294967295u, text(kName, c),
                "https://" + text(2000, 'p'), "2026-12-17T06:00:00Z", text(kName, c), 4294967295u, text(1000, c)};
  s.problem = Problem{"network", text(1000, c), "2026-12-17T06:00:00Z", "retry"};
  Setup setup;
  setup.chosen = text(64, 'r');
  setup.recipes_version = "2026-12-01";
  for (int r = 0; r < 20; ++r) {
    SetupRecipe recipe;
    recipe.id = text(32, 'r');
    recipe.name = text(64, 'n');
    for (int i = 0; i < 10; ++i) recipe.steps.push_back({text(400, 't'), "https://" + text(200, 'd'), false});
    for (int i = 0; i < 6; ++i) recipe.native_steps.push_back({text(400, 't'), std::nullopt, true});
    recipe.watch_folder = text(kPath, c);
    recipe.project_folders = {text(kPath, c), text(kPath, c)};
    recipe.docs_url = "https://" + text(200, 'd');
    recipe.platforms = {"windows", "macos", "linux"};
    setup.recipes.push_back(std::move(recipe));
    setup.detected.push_back({text(32, 'r'), text(64, 'n'), {text(kPath, c), text(kPath, c)}, {text(kPath, c)}});
    setup.checked.push_back(text(kPath, c));
  }
  s.setup = std::move(setup);
  UpdateInfo u;
  u.notes = text(8000, c);
  u.error = text(1000, c);
  s.update = u;
  s.share = ShareInfo{"https://" + text(2000, 'l'), text(1000, c)};
  SessionNote note{"Reaper", text(kName, c), "older", INT64_MIN, text(1000, c), text(kPath, c), {}};
  for (int i = 0; i < 200; ++i) note.items.push_back({text(kPath, c), "Reaper", text(kName, c), INT64_MIN, ~0ull});
  s.session = std::move(note);
  s.ardour_folder = text(kPath, c);
  LinkInfo link;
  link.connected = true;
  link.project = text(kPath, c);
  link.rename_to = text(kName, c);
  for (int i = 0; i < 128; ++i) link.missing_inputs.push_back(text(kName, c));
  link.notice = LinkNotice{"saved", ~0ull, 4294967295u, true};
  link.trouble = LinkTrouble{"refused", text(1000, c)};
  s.program_link = link;
  SoundInfo sound;
  sound.active = true;
  for (std::uint32_t i = 0; i < 128; ++i)
    sound.tracks.push_back({i, text(kName, c), SoundTrackState::Waiting, i, text(kName, c), true, true, -1.5f, -3.25f});
  sound.interface = text(kName, c);
  sound.template_name = text(kPath, c);
  sound.error = text(1000, c);
  s.sound_check = sound;
  s.take_key = TakeKey{text(64, 'k'), "xfce"};
  return s;
}

TEST(SnapshotSize, TheLargestLineFitsTheWindowsLimit) {
  for (char c : {'a', '\x01'}) {
    const std::size_t bytes = json::dump_compact(serialize_snapshot(largest(c))).size() + 1;
    std::cout << "largest snapshot line (" << (c == 'a' ? "plain" : "escaped") << " texts): " << bytes
              << " bytes\n";
    RecordProperty(c == 'a' ? "plain_bytes" : "escaped_bytes", std::to_string(bytes));
    EXPECT_GT(bytes, std::size_t{65536});  // why the window no longer stops at 64 KiB
    EXPECT_LT(bytes, kWindowLineLimit);
  }
}

}  // namespace
}  // namespace lk::status
