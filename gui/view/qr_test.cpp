/*
 * Checks the SVG text exactly for short inputs, then proves that the picture really scans. The
 * first four tests need nothing but the renderer: they tie text length to grid size, compare two
 * runs, and probe the longest accepted text and a zero byte. The last one sends each SVG through
 * `decode`, which uses a temporary directory and two external programs, so `rsvg-convert` and
 * `zbarimg` must be installed where it runs.
 */
#include "gui/view/qr.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/proc/proc.hpp"
#include "testing/hermetic.hpp"

namespace lk::gui {
namespace {

// Gives the text after the first `from` up to the next `to`, and an empty string when `from` is
// absent. With no `to` after it, the length wraps to a huge number and `substr` returns the rest
// of the string.
std::string between(const std::string& s, const std::string& from, const std::string& to) {
  auto a = s.find(from);
  if (a == std::string::npos) return {};
  a += from.size();
  return s.substr(a, s.find(to, a) - a);
}

TEST(Qr, VersionOneInByteMode) {
  // 14 bytes is the most version 1 holds at level M in byte mode. Its 21 modules plus a quiet zone
  // of 4 on both sides make the 29 in the view box, and the first dark run starts at 4,4.
  auto svg = render_qr_svg("abcdefghijklmn", QrLabel::Pairing);
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 29 29\" "
                               "shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code that opens the "
                               "pairing page\"><rect width=\"29\" height=\"29\" fill=\"#fff\"/><path d=\"M4 4h7v1h-7z"))
      << *svg;
  EXPECT_TRUE(svg->ends_with("z\" fill=\"#111\"/></svg>"));
  EXPECT_EQ(svg->find('\n'), std::string::npos);
  // The upper-right finder pattern's top row ends at the grid's right edge (x + L = W = 21).
  EXPECT_NE(between(*svg, "d=\"", "\"").find("M18 4h7v1h-7z"), std::string::npos);
}

TEST(Qr, EncoderPicksNumericSegments) {
  // 34 digits fit version 1 at level M only in numeric mode; in byte mode they need version 3.
  auto svg = render_qr_svg(std::string(34, '7'), QrLabel::Share);
  ASSERT_TRUE(svg);
  EXPECT_NE(svg->find("viewBox=\"0 0 29 29\""), std::string::npos);
  EXPECT_NE(svg->find("aria-label=\"QR code with the link to share Larkspire\""), std::string::npos);
  // 15 lowercase letters no longer fit version 1.
  auto bigger = render_qr_svg("abcdefghijklmno", QrLabel::Share);
  ASSERT_TRUE(bigger);
  // Version 2 has 25 modules a side: 25 + 2 * 4 = 33.
  EXPECT_NE(bigger->find("viewBox=\"0 0 33 33\""), std::string::npos);
}

TEST(Qr, SameInputSameBytes) {
  const std::string link = "https://band.example/band/computers?code=ABCD-1234";
  EXPECT_EQ(render_qr_svg(link, QrLabel::Pairing), render_qr_svg(link, QrLabel::Pairing));
}

TEST(Qr, RefusedTextsGiveNothing) {
  // 2331 bytes is the limit of version 40 at level M, so this pair of lines pins both sides of the
  // edge.
  EXPECT_TRUE(render_qr_svg(std::string(2331, 'a'), QrLabel::Share));
  EXPECT_FALSE(render_qr_svg(std::string(2332, 'a'), QrLabel::Share));
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end at "abc" and be accepted.
  EXPECT_FALSE(render_qr_svg(std::string("abc\0def", 7), QrLabel::Share));
}

// Draws the code to PNG and reads it back with a QR scanner.
std::string decode(const std::string& svg) {
  const auto dir = lk::testing::make_temp_dir("qr");
  lk::testing::write_file(dir / "code.svg", svg);
  auto drawn = proc::run({.program = "rsvg-convert",
                          .args = {"-w", "400", "-b", "white", "-o", (dir / "code.png").string(), (dir / "code.svg").string()},
                          .err = proc::Stdio::pipe},
                         std::chrono::seconds(30));
  // A failed draw is recorded but doesn't stop the helper, so the scanner then reports its own
  // failure as well.
  EXPECT_TRUE(drawn && drawn->status.success()) << (drawn ? drawn->err : drawn.error().to_string());
  // The caller compares the output for equality, so the options ask for the bare payload, without
  // a symbol type in front or text conversion.
  auto read = proc::run({.program = "zbarimg",
                         .args = {"--quiet", "--raw", "-Sbinary", (dir / "code.png").string()},
                         .out = proc::Stdio::pipe,
                         .err = proc::Stdio::pipe},
                        std::chrono::seconds(30));
  EXPECT_TRUE(read && read->status.success()) << (read ? read->err : read.error().to_string());
  return read ? read->out : std::string();
}

TEST(Qr, ScannerReadsBackTheText) {
  for (const std::string& text : {std::string("https://band.example:8443/band/computers?code=ABCD-1234"),
                                  std::string("https://larkspire.app/join/Xy7_q-9?from=The%20Larks")}) {
    auto svg = render_qr_svg(text, QrLabel::Share);
    ASSERT_TRUE(svg);
    EXPECT_EQ(decode(*svg), text);
  }
}

}  // namespace
}  // namespace lk::gui
