// The tray's icon, drawn in code: a 32 × 32 glyph of three pentagons whose middle shape takes
// the colour of the status word.
//
// `render_tray_icon` returns 4096 bytes: RGBA, 8 bits per channel, straight alpha, rows from
// top to bottom. Each pixel takes 4 × 4 sub-samples mapped into a 512-unit design square
// (3/34 pixel per unit); a sample inside a side bar is light (236, 233, 225), inside the
// middle shape the status colour, within 7.933333 units of any shape the halo (21, 22, 26).
// The colour is the samples' weighted mean; the alpha is min(light + tint + 0.85 × halo, 1) ×
// 255 × the word's opacity. Status words: "ok" amber, "busy" blue, "problem" red with a hollow
// middle (only its outer 22 units drawn), "off" grey at 45 % opacity, any other word grey.
// Everything is computed in single precision, so the bytes are the same on every machine.
//
// `point_in_shape` is the even-odd crossing test over a pentagon's five edges;
// `distance_to_shape` the smallest distance to them (a NaN distance is skipped).
//
// Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace lk::gui {

inline constexpr int kTrayIconSize = 32;
using TrayIconPixels = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;

struct IconPoint {
  float x = 0;
  float y = 0;
};
using Pentagon = std::array<IconPoint, 5>;

// The glyph's shapes in design units (x to the right, y downwards).
inline constexpr Pentagon kLeftBar{{{86, 416}, {86, 152}, {142, 96}, {186, 96}, {186, 416}}};
inline constexpr Pentagon kRightBar{{{326, 96}, {370, 96}, {426, 152}, {426, 416}, {326, 416}}};
inline constexpr Pentagon kMiddleShape{{{206, 96}, {306, 96}, {306, 250}, {256, 300}, {206, 250}}};

bool point_in_shape(const Pentagon& corners, float x, float y);
float distance_to_shape(const Pentagon& corners, float x, float y);

TrayIconPixels render_tray_icon(std::string_view word);

// The five words whose icons differ; any other word draws as "idle".
std::string_view tray_icon_word(std::string_view word);

}  // namespace lk::gui
