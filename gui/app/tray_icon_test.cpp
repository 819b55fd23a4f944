// The tray icon's renderer: its geometry helpers, chosen pixels of each status word, and the
// exact bytes of every word's icon (pinned after each was looked at).
#include "gui/app/tray_icon.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/crypto/sha256.hpp"

namespace lk::gui {
namespace {

struct Px {
  int r, g, b, a;
  friend bool operator==(const Px&, const Px&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Px& p) {
    return o << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
  }
};

Px at(const TrayIconPixels& icon, int x, int y) {
  const std::size_t i = static_cast<std::size_t>((y * kTrayIconSize + x) * 4);
  return {icon[i], icon[i + 1], icon[i + 2], icon[i + 3]};
}

TEST(TrayIconGeometry, PointInShape) {
  struct Case {
    const Pentagon* shape;
    float x, y;
    bool inside;
  } cases[] = {
      {&kLeftBar, 100, 300, true},      // the bar's body
      {&kLeftBar, 50, 300, false},      // left of it
      {&kLeftBar, 90, 100, false},      // in the cut corner, inside the bounding box
      {&kLeftBar, 150, 100, true},      // just right of the cut
      {&kRightBar, 420, 100, false},    // the right bar's cut corner
      {&kRightBar, 330, 410, true},
      {&kMiddleShape, 256, 200, true},
      {&kMiddleShape, 256, 310, false},  // below the point at the bottom
      {&kMiddleShape, 210, 290, false},  // beside the point
      {&kMiddleShape, 256, 295, true},
  };
  for (const Case& c : cases) EXPECT_EQ(point_in_shape(*c.shape, c.x, c.y), c.inside) << c.x << "," << c.y;
}

TEST(TrayIconGeometry, DistanceToShape) {
  struct Case {
    const Pentagon* shape;
    float x, y;
    float distance;
  } cases[] = {
      {&kLeftBar, 76, 300, 10},        // left of the left edge
      {&kLeftBar, 136, 300, 50},       // inside: to the nearest edge
      {&kLeftBar, 86, 416, 0},         // on a corner
      {&kMiddleShape, 256, 320, 20},   // below the bottom point: to the corner
      {&kRightBar, 326, 500, 84},      // below the bottom left corner
      {&kMiddleShape, 256, 76, 20},    // above the top edge
  };
  for (const Case& c : cases) EXPECT_NEAR(distance_to_shape(*c.shape, c.x, c.y), c.distance, 1e-3) << c.x << "," << c.y;
  // Zero-length edges give NaN distances, which are skipped: a pentagon collapsed to one point
  // has no distance at all.
  const Pentagon dot{{{5, 5}, {5, 5}, {5, 5}, {5, 5}, {5, 5}}};
  EXPECT_EQ(distance_to_shape(dot, 0, 0), std::numeric_limits<float>::max());
  // One repeated corner leaves the other edges' distances.
  const Pentagon repeated{{{0, 0}, {0, 0}, {10, 0}, {10, 10}, {0, 10}}};
  EXPECT_NEAR(distance_to_shape(repeated, 5, -3), 3, 1e-5);
}

TEST(TrayIcon, ChosenPixels) {
  const TrayIconPixels ok = render_tray_icon("ok");
  EXPECT_EQ(at(ok, 3, 20), (Px{236, 233, 225, 255}));    // deep in the left bar
  EXPECT_EQ(at(ok, 27, 20), (Px{236, 233, 225, 255}));   // deep in the right bar
  EXPECT_EQ(at(ok, 0, 0), (Px{0, 0, 0, 0}));             // far from every shape
  EXPECT_EQ(at(ok, 31, 31), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(ok, 16, 11), (Px{232, 162, 74, 255}));    // deep in the middle
  // Left of the left bar, whose edge is at pixel 1: three sample columns of four lie within
  // the halo, so the alpha is 0.85 × 255 × 12/16, truncated.
  EXPECT_EQ(at(ok, 0, 20), (Px{21, 22, 26, 162}));

  EXPECT_EQ(at(render_tray_icon("busy"), 16, 11), (Px{79, 179, 246, 255}));

  // "problem": the middle is hollow, its outer band red, the bars as ever.
  const TrayIconPixels problem = render_tray_icon("problem");
  EXPECT_EQ(at(problem, 16, 11), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(problem, 16, 8), (Px{0, 0, 0, 0}));
  EXPECT_EQ(at(problem, 12, 11), (Px{240, 90, 76, 255}));  // inside the 22-unit band
  EXPECT_EQ(at(problem, 3, 20), (Px{236, 233, 225, 255}));

  // "off": grey at 45 %.
  const TrayIconPixels off = render_tray_icon("off");
  EXPECT_EQ(at(off, 16, 11), (Px{140, 141, 150, 114}));
  EXPECT_EQ(at(off, 3, 20), (Px{236, 233, 225, 114}));
  EXPECT_EQ(at(off, 0, 20), (Px{21, 22, 26, 73}));  // 0.85 × 255 × 0.75 × 0.45

  // "idle" and any other word: grey at full opacity, the same bytes.
  const TrayIconPixels idle = render_tray_icon("idle");
  EXPECT_EQ(at(idle, 16, 11), (Px{140, 141, 150, 255}));
  EXPECT_EQ(idle, render_tray_icon("sleeping"));
  EXPECT_EQ(idle, render_tray_icon("OK"));  // words compare exactly
  EXPECT_EQ(idle, render_tray_icon(""));
}

TEST(TrayIcon, WordsForIconFiles) {
  for (std::string_view w : {"ok", "busy", "problem", "off", "idle"}) EXPECT_EQ(tray_icon_word(w), w);
  EXPECT_EQ(tray_icon_word("../../x"), "idle");
  EXPECT_EQ(tray_icon_word("Ok"), "idle");
}

// Each word's icon, looked at as a PNG, then pinned: any change to the drawing shows here.
TEST(TrayIcon, PinnedBytes) {
  struct Case {
    std::string_view word;
    std::string_view sha256;
  } cases[] = {
      {"ok", "bbe70d866adb6d9fb0963ebac5a4408cccd3f797cd3c5d91eec5c6433f9c01c6"},
      {"busy", "024650b2b87f8ec159f5cc27f8512033ea658a3ce6067e61edc8c20d35453f3a"},
      {"problem", "d7fc8814e0fb904ae88048c3851d48d18e3e1e2bef8185b573850d3faccbb836"},
      {"off", "e0d5a0f27b9436ceea4f77c423025aeaf4f1691acb0e8c1f31bd1ccf25c47b5c"},
      {"idle", "8248db5b09685668e28f58c10f43f5cd2d94c17fc8419db02d18dff491c83577"},
  };
  for (const Case& c : cases) {
    const TrayIconPixels icon = render_tray_icon(c.word);
    EXPECT_EQ(crypto::sha256_hex(ByteView(icon.data(), icon.size())), c.sha256) << c.word;
  }
}

}  // namespace
}  // namespace lk::gui
