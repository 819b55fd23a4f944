// How many JSON values can one snapshot line hold? The window's strict reader refuses a line
// with more than its budget of values (common/json), so the budget must hold the largest state
// the runner can publish. This builds that state with every list at the largest size the
// runner's own limits allow: the recipe document at its byte limit, packed with the smallest
// valid recipes, each of them detected; the most older sessions a scan offers; the Bitwig
// care's listed sessions. Lists with no limit of their own get sizes well past a real
// computer's: 64 watched folders, 1,024 Bitwig tracks (every one missing its input and in the
// sound check), 64 sessions waiting for a rename, three pieces of evidence per program.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>

#include "common/json/json.hpp"
#include "runner/daemon/native_discovery.hpp"
#include "runner/proglink/care.hpp"
#include "runner/setup/recipes.hpp"
#include "runner/setup/setup_view.hpp"
#include "runner/status/snapshot.hpp"

namespace lk {
namespace {

// The budget must exceed the largest snapshot by at least this factor.
constexpr std::size_t kMargin = 4;

// Recipe ids in the order "a", "b", …, "_", "aa", "ab", …: the shortest valid ids.
std::string short_id(std::size_t n) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string id;
  do {
    id.insert(id.begin(), kChars[n % kChars.size()]);
    n /= kChars.size();
  } while (n-- > 0);
  return id;
}

// The recipe document with as many recipes as its byte limit allows, each the smallest one the
// reader accepts (the array form: id, name, tier, no hints, one generic step).
std::string packed_recipe_document() {
  const std::string head = R"({"schema":1,"version":"v","recipes":[)";
  const std::string tail = "]}";
  std::string recipes;
  for (std::size_t i = 0;; ++i) {
    std::string r = (i ? "," : "") + std::string(R"([")") + short_id(i) + R"(","n","mixer",{},[["s",null,true]]])";
    if (head.size() + recipes.size() + r.size() + tail.size() > setup::MAX_RECIPE_FILE_BYTES) break;
    recipes += r;
  }
  return head + recipes + tail;
}

std::size_t count_values(const json::Value& v) {
  std::size_t n = 1;
  for (const auto& item : v.items) n += count_values(item);
  for (const auto& [key, member] : v.members) n += count_values(member);
  return n;
}

status::Snapshot most_values() {
  auto recipes = setup::parse_recipe_set(packed_recipe_document());
  EXPECT_TRUE(recipes) << recipes.error().to_string();
  if (!recipes) return {};
  setup::DetectionResult detection;
  for (const auto& r : recipes->recipes)
    detection.detected.push_back({r.id, r.name, {"command a", "app menu entry a", "Flatpak app a"}, {}});
  detection.checked = {"a", "b", "c", "d"};

  status::Snapshot s;
  s.runner_version = "0.3.12";
  s.device = {"a", "https://a.example", true, true, false, "a", "a"};
  for (int i = 0; i < 64; ++i) s.watch.push_back({"/a", "dawproject"});
  s.state = status::RunnerState::Uploading;
  s.current = status::Current{"a", 1, status::UploadPhase::Upload, 1, 1, 1, 1, 1, "a", 1, "a"};
  s.last = status::Last{"a", 1, "done", "a", 1, "a", "a", "2026-12-17T06:00:00Z", "a", 1, "a"};
  s.problem = status::Problem{"network", "a", "2026-12-17T06:00:00Z", "retry"};
  s.pairing = status::PairingInfo{"a", "a", "2026-12-17T06:00:00Z", "a", "a", "a"};
  s.setup = setup::build_setup_info(*recipes, status::RecipesOrigin::Server, detection, recipes->recipes[0].id, "/a");
  status::UpdateInfo u;
  u.latest_version = u.min_version = u.server_version = u.notes = u.managed_reason = u.package_manager =
      u.managed_by = u.error = "a";
  s.update = u;
  s.share = status::ShareInfo{"a", "a"};
  status::SessionNote note{"a", "a", "older", 1, "a", "a", {}};
  for (std::size_t i = 0; i < daemon::kMaxSessionCandidates; ++i) note.items.push_back({"a", "a", "a", 1, 1});
  s.session = std::move(note);
  s.ardour_folder = "a";

  constexpr std::uint32_t kTracks = 1024;
  status::LinkInfo link;
  link.connected = true;
  link.why = link.detail = link.project = link.rename_to = link.next_step = "a";
  for (std::uint32_t i = 0; i < kTracks; ++i) link.missing_inputs.push_back("a");
  link.guide = status::LinkGuide{1, "a"};
  link.notice = status::LinkNotice{"saved", 1, 1, true};
  link.trouble = status::LinkTrouble{"refused", "a"};
  s.program_link = link;
  status::SoundInfo sound;
  sound.active = true;
  sound.why = sound.interface = sound.template_name = sound.error = sound.take_key = "a";
  for (std::uint32_t i = 0; i < kTracks; ++i)
    sound.tracks.push_back({i, "a", status::SoundTrackState::Waiting, i, "a", true, true, -1.5f, -3.25f});
  sound.current = 1;
  sound.instruction = status::SoundInstruction{"pick_input", "a", "a"};
  sound.version = 1;
  sound.unchanged = true;
  s.sound_check = sound;
  s.take_key = status::TakeKey{"a", "xfce"};
  status::BitwigInfo bitwig;
  for (int i = 0; i < 64; ++i) bitwig.waiting.push_back("a");
  for (std::size_t i = 0; i < proglink::kUnsentListed; ++i) bitwig.unsent.push_back("a");
  bitwig.renamed = status::BwRenamed{1, "a", "a"};
  bitwig.rename_failed = status::BwRenameFailed{1, "a", "io"};
  bitwig.trial = status::BwTrial{1, 1, "running", 1};
  bitwig.unsent_more = 1;
  bitwig.export_notice = status::BwExport{1, "opened", "a"};
  bitwig.toast = status::BwToast{1, "a", "a"};
  s.bitwig = bitwig;
  return s;
}

TEST(SnapshotValues, TheLargestSnapshotReadsWellWithinTheReadersBudget) {
  const std::string line = json::dump_compact(status::serialize_snapshot(most_values()));
  auto all = json::parse_strict(line, json::kNoValueLimit);
  ASSERT_TRUE(all) << all.error().to_string();
  const std::size_t values = count_values(*all);
  const std::size_t recipes = all->find("setup")->find("recipes")->items.size();
  std::cout << "largest snapshot: " << values << " values in " << line.size() << " bytes (" << recipes
            << " recipes); reader budget " << json::kDefaultMaxValues << " values\n";
  RecordProperty("values", std::to_string(values));
  EXPECT_LE(values * kMargin, json::kDefaultMaxValues);
  EXPECT_TRUE(json::parse_strict(line)) << "the window's reader refuses the largest snapshot";
}

}  // namespace
}  // namespace lk
