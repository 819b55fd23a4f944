// The builder's screens, one fixture table per screen (testing/view/*.json).
#include <gtest/gtest.h>

#include <string>

#include "gui/view/build.hpp"
#include "gui/view/qr.hpp"
#include "testing/view_fixtures.hpp"

namespace lk::gui {
namespace {

void run_table(const std::string& file) {
  auto cases = lk::testing::load_view_cases(lk::testing::view_fixture_dir() / file);
  ASSERT_TRUE(cases) << cases.error().to_string();
  ASSERT_FALSE(cases->empty());
  for (const auto& c : *cases) {
    SCOPED_TRACE(file + ": " + c.name);
    const ViewModel view = build_view(c.snapshot, c.inputs);
    for (const auto& problem : lk::testing::check_view(view, c.expect_json)) ADD_FAILURE() << problem;
    // The builder is a pure function: the same inputs give the same view.
    EXPECT_EQ(view, build_view(c.snapshot, c.inputs));
  }
}

TEST(ViewScreens, Offline) { run_table("offline.json"); }
TEST(ViewScreens, Connected) { run_table("connected.json"); }
TEST(ViewScreens, Error) { run_table("error.json"); }
TEST(ViewScreens, Paused) { run_table("paused.json"); }
TEST(ViewScreens, Revoked) { run_table("revoked.json"); }
TEST(ViewScreens, Waiting) { run_table("waiting.json"); }
TEST(ViewScreens, Pairing) { run_table("pairing.json"); }
TEST(ViewScreens, PairRefusedAndForm) { run_table("pair_refused.json"); }
TEST(ViewScreens, Confirm) { run_table("confirm.json"); }
TEST(ViewScreens, Detected) { run_table("detected.json"); }
TEST(ViewScreens, UploadPhases) { run_table("upload_phases.json"); }
TEST(ViewScreens, IdleFamily) { run_table("idle.json"); }
TEST(ViewScreens, CommonTail) { run_table("tail.json"); }
TEST(ViewScreens, UpdateBannerAndAbout) { run_table("update.json"); }
TEST(ViewScreens, BitwigCards) { run_table("cards.json"); }
TEST(ViewScreens, SetupPanel) { run_table("setup.json"); }

// The pairing panel's QR code carries the approval link when there is one, else the
// verification address as the runner gave it.
TEST(ViewScreens, PairingCodeCarriesTheLink) {
  auto cases = lk::testing::load_view_cases(lk::testing::view_fixture_dir() / "pairing.json");
  ASSERT_TRUE(cases) << cases.error().to_string();
  int checked = 0;
  for (const auto& c : *cases) {
    if (!c.snapshot || !c.snapshot->pairing) continue;
    SCOPED_TRACE(c.name);
    const ViewModel view = build_view(c.snapshot, c.inputs);
    ASSERT_TRUE(view.pair);
    const std::string& encoded = view.pair->approve_url ? *view.pair->approve_url : c.snapshot->pairing->verification_uri;
    EXPECT_EQ(view.pair->qr_svg, render_qr_svg(encoded, QrLabel::Pairing));
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace lk::gui
