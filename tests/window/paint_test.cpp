// The drawing routine's geometry: inclusive corner points, outlines inside the shape, line widths
// across the line, and the colour texts it takes.
#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "support/error_text.h"
#include "window/services/paint.h"

namespace ambersheen {
namespace {

// Opaque white, so a drawn pixel has nonzero alpha and shows as '#' in the text maps the tests
// compare.
constexpr Rgba kInk{255, 255, 255, 255};

// The picture as rows of '#' (drawn) and '.' (untouched).
std::string rows(const Picture& p) {
  std::string out;
  for (int y = 0; y < p.height(); ++y) {
    // Only alpha is looked at: a partly transparent pixel still counts as drawn, and the colour
    // itself goes unchecked.
    for (int x = 0; x < p.width(); ++x) out += p.at(x, y).a ? '#' : '.';
    out += '\n';
  }
  return out;
}

TEST(Paint, ShapesCoverTheirInclusiveCornerPoints) {
  Picture box = Picture::rgba(8, 6);
  // Both corners are painted, so the box is 5 - 2 + 1 = 4 columns by 3 - 1 + 1 = 3 rows.
  box.rounded_rectangle({2, 1}, {5, 3}, 0, kInk);
  EXPECT_EQ(rows(box),
            "........\n"
            "..####..\n"
            "..####..\n"
            "..####..\n"
            "........\n"
            "........\n");

  Picture frame = Picture::rgba(7, 7);
  frame.rounded_rectangle({1, 1}, {5, 5}, 0, std::nullopt, kInk, 1);
  EXPECT_EQ(rows(frame),
            ".......\n"
            ".#####.\n"
            ".#...#.\n"
            ".#...#.\n"
            ".#...#.\n"
            ".#####.\n"
            ".......\n");

  Picture rounded = Picture::rgba(9, 9);
  // Pixel (0, 0) is about 3.54 from that centre and stays clear; (1, 0) is about 2.92 away and is
  // drawn.
  rounded.rounded_rectangle({0, 0}, {8, 8}, 3, kInk);
  // A corner pixel lies outside its quarter circle when its centre is farther than the radius from
  // the circle's centre (2.5, 2.5).
  EXPECT_EQ(rows(rounded).substr(0, 20),
            ".#######.\n"
            "#########\n");

  Picture dot = Picture::rgba(7, 7);
  // Seven pixels across gives centre (3, 3) and radius 3.5: (1, 0) is about 3.61 away and left
  // out, (2, 0) about 3.16 and drawn.
  dot.ellipse({0, 0}, {6, 6}, kInk);
  EXPECT_EQ(rows(dot),
            "..###..\n"
            ".#####.\n"
            "#######\n"
            "#######\n"
            "#######\n"
            ".#####.\n"
            "..###..\n");
}

TEST(Paint, LinesAreAsWideAsAskedAcrossTheirDirectionWithSquareEnds) {
  Picture p = Picture::rgba(12, 7);
  // Width 3 covers rows 2 to 4 around row 3, and the ends stop at columns 2 and 9.
  p.line({{2, 3}, {9, 3}}, kInk, 3);
  EXPECT_EQ(rows(p),
            "............\n"
            "............\n"
            "..########..\n"
            "..########..\n"
            "..########..\n"
            "............\n"
            "............\n");
}

TEST(Paint, ReplaceWritesTheAlphaAndOverBlends) {
  Picture p = Picture::rgba(2, 1, {10, 20, 30, 255});
  p.put(0, 0, {0, 0, 0, 0});
  EXPECT_EQ(p.at(0, 0), (Rgba{0, 0, 0, 0}));
  p.set_blend(Blend::Over);
  p.put(1, 0, {210, 220, 230, 0});
  EXPECT_EQ(p.at(1, 0), (Rgba{10, 20, 30, 255}));
  // 10 + (110 - 10) * 128 / 255 is about 60.2; the tolerance of 1 allows for rounding.
  p.put(1, 0, {110, 120, 130, 128});
  EXPECT_NEAR(p.at(1, 0).r, 60, 1);
  EXPECT_EQ(p.at(1, 0).a, 255);

  Picture mask = Picture::mask(2, 1, 77);
  // The mask's value replaces the alpha of 255 outright, although blending is still set to Over.
  p.put_alpha(mask);
  EXPECT_EQ(p.at(1, 0).a, 77);
}

TEST(Paint, ColourTexts) {
  EXPECT_EQ(parse_color("#0c1423"), (Rgba{12, 20, 35, 255}));
  EXPECT_EQ(parse_color("#1B304B"), (Rgba{27, 48, 75, 255}));
  EXPECT_EQ(parse_color("white"), (Rgba{255, 255, 255, 255}));
  // In turn: a digit short, an unlisted name, the right length with a non-hex digit, and empty
  // text.
  for (const char* bad : {"#12345", "red", "#12345g", ""})
    EXPECT_EQ(test_support::error_of<core::ValueError>([&] { parse_color(bad); }),
              std::string("unknown color specifier: ") + bad);
}

}  // namespace
}  // namespace ambersheen
