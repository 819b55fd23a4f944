/*
 * Draws the tray icon as RGBA bytes from three polygons, with a style chosen by the status word.
 * Each pixel is sampled at 16 points, and a point counts as light bar, tinted middle shape, dark
 * halo or nothing, in that order of precedence. The counts become weights for the pixel's colour
 * and its alpha.
 */
#include "gui/app/tray_icon.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lk::gui {

namespace {

struct Rgb {
  float r, g, b;
};

struct Style {
  Rgb tint;
  float opacity;
  bool hollow;
};

constexpr Rgb kLight{236, 233, 225};
constexpr Rgb kHalo{21, 22, 26};
constexpr float kHaloWidth = 7.933333f;
constexpr float kHollowWidth = 22.0f;

// An unknown word gets the last style, matching `tray_icon_word`, which maps it to "idle"; a new
// word has to be added to both. "off" shares that grey and differs only in opacity.
Style style_of(std::string_view word) {
  if (word == "ok") return {{232, 162, 74}, 1.0f, false};
  if (word == "busy") return {{79, 179, 246}, 1.0f, false};
  if (word == "problem") return {{240, 90, 76}, 1.0f, true};
  if (word == "off") return {{140, 141, 150}, 0.45f, false};
  return {{140, 141, 150}, 1.0f, false};
}

// Clamps first because converting an out-of-range float is undefined; the fraction is dropped, so
// 114.75 gives 114.
std::uint8_t channel(float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); }

}  // namespace

bool point_in_shape(const Pentagon& c, float x, float y) {
  bool inside = false;
  for (std::size_t i = 0, j = c.size() - 1; i < c.size(); j = i++) {
    // Even-odd test: each edge crossed to the right of the point flips `inside`. The first
    // condition also rules out horizontal edges, which would divide by zero.
    if ((y < c[i].y) != (y < c[j].y) && x < (y - c[i].y) * (c[j].x - c[i].x) / (c[j].y - c[i].y) + c[i].x)
      inside = !inside;
  }
  return inside;
}

// Measures to the outline, so a point deep inside has a large distance too; the hollow style
// relies on this.
float distance_to_shape(const Pentagon& c, float x, float y) {
  float best = std::numeric_limits<float>::max();
  for (std::size_t k = 0; k < c.size(); ++k) {
    const IconPoint a = c[k];
    const IconPoint b = c[(k + 1) % c.size()];
    const float ex = b.x - a.x, ey = b.y - a.y;
    const float px = x - a.x, py = y - a.y;
    const float t = std::clamp((px * ex + py * ey) / (ex * ex + ey * ey), 0.0f, 1.0f);
    const float dx = px - t * ex, dy = py - t * ey;
    const float d = std::sqrt(dx * dx + dy * dy);
    // A repeated corner gives an edge of length zero and 0/0 above; the neighbouring edges already
    // cover that point.
    if (std::isnan(d)) continue;
    best = std::min(best, d);
  }
  return best;
}

// Returns a view of a literal, not of the argument, so the result stays valid after the caller's
// text is gone.
std::string_view tray_icon_word(std::string_view word) {
  for (std::string_view w : {"ok", "busy", "problem", "off"})
    if (word == w) return w;
  return "idle";
}

TrayIconPixels render_tray_icon(std::string_view word) {
  const Style s = style_of(word);
  TrayIconPixels out{};
  std::size_t at = 0;
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      int light = 0, tint = 0, halo = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          // Maps the sample's centre from pixels to shape units, about 11.33 per pixel: x = 0, j =
          // 0 gives (0.125 + 6.588236) / 0.0882353, about 76.1.
          const float u = ((static_cast<float>(j) + 0.5f) * 0.25f + static_cast<float>(x) + 6.588236f) / 0.0882353f;
          const float v = ((static_cast<float>(i) + 0.5f) * 0.25f + static_cast<float>(y) + 6.588236f) / 0.0882353f;
          if (point_in_shape(kLeftBar, u, v) || point_in_shape(kRightBar, u, v)) {
            ++light;
            continue;
          }
          if (point_in_shape(kMiddleShape, u, v) &&
              (!s.hollow || distance_to_shape(kMiddleShape, u, v) < kHollowWidth)) {
            ++tint;
            continue;
          }
          // A hollow shape's inner samples also arrive here, but at 22 units or more from its
          // outline they get no halo from it.
          const float nearest = std::fmin(std::fmin(distance_to_shape(kLeftBar, u, v), distance_to_shape(kRightBar, u, v)),
                                          distance_to_shape(kMiddleShape, u, v));
          if (nearest < kHaloWidth) ++halo;
        }
      }
      const float L = static_cast<float>(light) * 0.0625f;
      const float T = static_cast<float>(tint) * 0.0625f;
      const float H = static_cast<float>(halo) * 0.0625f;
      const float sum = L + T + H;
      // Pixels without any hit stay transparent black, and the division by `sum` is avoided.
      if (sum > 0) {
        // Dividing by the covered share keeps edge colours undimmed; coverage goes into alpha
        // alone. With 8 light and 8 halo samples, red is (118 + 10.5) / 1, stored as 128, and
        // alpha at full opacity is 0.925 * 255, stored as 235.
        out[at + 0] = channel((kLight.r * L + s.tint.r * T + kHalo.r * H) / sum);
        out[at + 1] = channel((kLight.g * L + s.tint.g * T + kHalo.g * H) / sum);
        out[at + 2] = channel((kLight.b * L + s.tint.b * T + kHalo.b * H) / sum);
        out[at + 3] = channel(std::min(L + T + 0.85f * H, 1.0f) * 255.0f * s.opacity);
      }
      at += 4;
    }
  }
  return out;
}

}  // namespace lk::gui
