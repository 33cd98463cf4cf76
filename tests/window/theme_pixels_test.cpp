// The theme's pictures as pixels, without the toolkit: the 25 surfaces and their sheen rules, the
// step icons and the header banner. Probes allow a small tolerance for the Lanczos filter.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "window/services/palette.h"
#include "window/services/surfaces.h"

namespace ambersheen {
namespace {

constexpr int kTolerance = 6;

// The colour at (x, y) within `tolerance` per channel, and nearly opaque: the filter's ringing takes
// a little of the alpha of pixels next to a transparent edge.
::testing::AssertionResult near_color(const Picture& p, int x, int y, std::string_view expected,
                                      int tolerance = kTolerance) {
  const Rgba got = p.at(x, y), want = parse_color(expected);
  const int d = std::max({std::abs(got.r - want.r), std::abs(got.g - want.g), std::abs(got.b - want.b)});
  if (d <= tolerance && got.a >= 224) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is rgba(" << int(got.r)
                                       << ", " << int(got.g) << ", " << int(got.b) << ", "
                                       << int(got.a) << "), expected " << expected;
}

const NamedSurface& surface_named(std::string_view name) {
  for (const auto& s : theme_surfaces())
    if (s.name == name) return s;
  throw std::runtime_error("no surface " + std::string(name));
}

TEST(ThemeSurfaces, TwentyFiveInCreationOrder) {
  const char* expected[] = {"card", "nav.idle", "nav.selected"};
  const auto& all = theme_surfaces();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i].name, expected[i]);
  const char* styles[] = {"TButton", "Accent.TButton", "Quiet.TButton", "Sidebar.TButton"};
  const char* looks[] = {"regular", "active", "down", "disabled", "focused"};
  for (int s = 0; s < 4; ++s)
    for (int l = 0; l < 5; ++l)
      EXPECT_EQ(all[3 + s * 5 + l].name, std::string(styles[s]) + "." + looks[l]);
  EXPECT_EQ(all[23].name, "tab");
  EXPECT_EQ(all[24].name, "tab.selected");
}

// Every surface: its size, transparent corners, the outline on the left edge, the interior in the
// middle and a highlight two pixels below the top edge exactly for the sheen fills.
TEST(ThemeSurfaces, EverySurfaceFollowsTheSheenRules) {
  for (const auto& [name, spec, ground] : theme_surfaces()) {
    SCOPED_TRACE(std::string(name));
    const Picture p = render_surface(spec);
    ASSERT_EQ(p.width(), spec.size);
    ASSERT_EQ(p.height(), spec.size);
    EXPECT_EQ(p.at(0, 0).a, 0);
    EXPECT_EQ(p.at(spec.size - 1, spec.size - 1).a, 0);
    const int mid = spec.size / 2;
    const bool sheen = is_sheen_fill(spec.fill);
    // The 1-pixel outline shares the filter with the interior beside it.
    EXPECT_TRUE(near_color(p, 1, mid, sheen ? "#36577b" : spec.outline, 14));
    if (!sheen) {
      EXPECT_TRUE(near_color(p, mid, mid, spec.fill));
    } else if (spec.fill == CARD) {
      EXPECT_TRUE(near_color(p, mid, mid, CARD));
    } else {
      // The gradient's drawing row at the middle of final row `mid`.
      const double t = (mid * 3.0 + 1) / (spec.size * 3.0);
      const Rgba got = p.at(mid, mid);
      EXPECT_NEAR(got.r, 31 - 13 * t, 2);
      EXPECT_NEAR(got.g, 52 - 19 * t, 2);
      EXPECT_NEAR(got.b, 78 - 24 * t, 2);
    }
    // The highlight covers two thirds of final row 2, so that row is far lighter than the row below;
    // without it only the filter's ringing next to the outline tells the two rows apart.
    const int lift = p.at(mid, 2).g - p.at(mid, 4).g;
    if (sheen) EXPECT_GT(lift, 25);
    else EXPECT_LT(std::abs(lift), 12);
  }
}

TEST(ThemeSurfaces, SheenFocusedPicturesEqualTheRegularOnesExceptAccent) {
  for (std::string style : {"TButton", "Quiet.TButton", "Sidebar.TButton"}) {
    SCOPED_TRACE(style);
    EXPECT_EQ(render_surface(surface_named(style + ".focused").spec).bytes(),
              render_surface(surface_named(style + ".regular").spec).bytes());
  }
  const Picture accent = render_surface(surface_named("Accent.TButton.focused").spec);
  EXPECT_TRUE(near_color(accent, 1, 12, "#1769d3"));
  EXPECT_NE(accent.bytes(), render_surface(surface_named("Accent.TButton.regular").spec).bytes());
}

TEST(ThemeSurfaces, FillsCompareAsExactText) {
  EXPECT_TRUE(is_sheen_fill("#1b304b"));
  EXPECT_FALSE(is_sheen_fill("#1B304B"));
  const Picture upper = render_surface({"#1B304B", LINE, 8, 24});
  EXPECT_TRUE(near_color(upper, 12, 12, "#1b304b"));
  EXPECT_TRUE(near_color(upper, 1, 12, LINE));
}

TEST(ThemeSurfaces, CardHighlightRunsFromRadiusToSizeLessRadius) {
  const Picture card = render_surface(surface_named("card").spec);
  // Final row 2 is drawing rows 6 to 8: two of highlight "#4b7096", one of CARD.
  constexpr std::string_view kHighlightRow = "#3b5979";
  for (int x : {16, 64, 112}) EXPECT_TRUE(near_color(card, x, 2, kHighlightRow, 8)) << x;
  // Beyond its ends the row shows the outline's rounded corner or nothing, never the highlight.
  for (int x : {8, 120}) EXPECT_FALSE(near_color(card, x, 2, kHighlightRow, 8)) << x;
}

// Without premultiplied alpha the filter mixes the transparent black around a surface into its edge
// pixels, which then turn darker than the outline.
TEST(ThemeSurfaces, EdgePixelsKeepTheOutlineColour) {
  const Picture p = render_surface(surface_named("nav.selected").spec);
  const Rgba accent = parse_color(ACCENT);
  int partial = 0;
  for (int y = 0; y < p.height(); ++y) {
    for (int x = 0; x < p.width(); ++x) {
      const Rgba c = p.at(x, y);
      if (c.a < 40 || c.a > 215) continue;
      ++partial;
      EXPECT_NEAR(c.r, accent.r, 12) << x << "," << y;
      EXPECT_NEAR(c.g, accent.g, 12) << x << "," << y;
      EXPECT_NEAR(c.b, accent.b, 12) << x << "," << y;
    }
  }
  EXPECT_GT(partial, 0);
}

// Composed on its ground, a pixel takes the colour Tk gives a partly transparent photo on that
// ground, (ground · (255 − alpha) + colour · alpha) / 255 rounded down, and is opaque.
TEST(ThemeSurfaces, OnGroundBlendsAsTkDrawsAPartlyTransparentPhoto) {
  struct Case {
    Rgba pixel;
    Rgba shown;
  };
  // On "#0c1423" = (12, 20, 35).
  const Case cases[] = {
      {{200, 100, 50, 0}, {12, 20, 35, 255}},     // transparent: the ground
      {{200, 100, 50, 255}, {200, 100, 50, 255}},  // opaque: itself
      {{255, 255, 255, 128}, {133, 137, 145, 255}},  // (12·127 + 255·128) / 255 = 133.9, down to 133
      {{0, 0, 0, 1}, {11, 19, 34, 255}},
      {{54, 87, 123, 254}, {53, 86, 122, 255}},
  };
  for (const Case& c : cases) {
    Picture p = Picture::rgba(1, 1, c.pixel);
    EXPECT_EQ(on_ground(p, BG).at(0, 0), c.shown) << int(c.pixel.r) << "," << int(c.pixel.a);
  }
  // Every surface of the theme ends up opaque, with its interior untouched.
  for (const NamedSurface& surface : theme_surfaces()) {
    const Picture drawn = render_surface(surface.spec), shown = theme_picture(surface);
    const int mid = surface.spec.size / 2;
    EXPECT_EQ(shown.at(mid, mid), drawn.at(mid, mid)) << surface.name;
    EXPECT_EQ(shown.at(0, 0), parse_color(surface.ground)) << surface.name;
  }
}

TEST(NavigationIcon, KindsZeroAndOnePickTheirOwnPictogramAnythingElseTheTransfer) {
  const Picture transfer = navigation_icon_pixels(2, "#54aa88");
  for (int kind : {3, -1, 100}) EXPECT_EQ(navigation_icon_pixels(kind, "#54aa88").bytes(), transfer.bytes());
  EXPECT_NE(navigation_icon_pixels(0, "#54aa88").bytes(), transfer.bytes());
  EXPECT_NE(navigation_icon_pixels(1, "#54aa88").bytes(), transfer.bytes());
}

TEST(NavigationIcon, PictogramsInWhiteOnTheSquare) {
  struct Probe {
    int kind;
    int x, y;
    bool white;
  };
  // Final pixel (x, y) covers drawing pixels 3x..3x+2.
  const Probe probes[] = {
      {0, 8, 12, true},    // left edge of the phone body (drawing x 24..27)
      {0, 12, 10, false},  // inside the phone
      {0, 12, 18, true},   // home bar (drawing row 54)
      {1, 15, 9, true},    // the sun (drawing box 42..49, 25..32)
      {1, 12, 12, false},  // sky inside the frame
      {2, 12, 8, true},    // the arrow's shaft (drawing x 36)
      {2, 4, 8, false},    // left of the shaft
      {2, 6, 18, true},    // the tray's left side (drawing x 18)
  };
  for (const auto& probe : probes) {
    SCOPED_TRACE(::testing::Message() << "kind " << probe.kind << " at " << probe.x << "," << probe.y);
    const Picture icon = navigation_icon_pixels(probe.kind, "#4b8bd7");
    ASSERT_EQ(icon.width(), 24);
    ASSERT_EQ(icon.height(), 24);
    EXPECT_LT(icon.at(0, 0).a, 8);  // outside the rounded corner, but for the filter's ringing
    // White against the square's red of 0x4b, with room for the filter's ringing near white strokes.
    if (probe.white) EXPECT_GT(icon.at(probe.x, probe.y).r, 200);
    else EXPECT_LT(icon.at(probe.x, probe.y).r, 110);
  }
}

TEST(HeaderBanner, WidthIsTheCanvasWidthButAtLeast500) {
  const struct {
    int canvas;
    int banner;
  } cases[] = {{1, 500}, {499, 500}, {500, 500}, {501, 501}, {1333, 1333}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canvas);
    EXPECT_EQ(header_width(c.canvas), c.banner);
    const Picture banner = header_banner(header_fallback_source(), c.canvas);
    EXPECT_EQ(banner.width(), c.banner);
    EXPECT_EQ(banner.height(), kHeaderHeight);
  }
}

TEST(HeaderBanner, FallbackIsBackgroundWithTransparentRoundedCorners) {
  const Picture banner = header_banner(header_fallback_source(), 720);
  for (auto [x, y] : {std::pair{0, 0}, {719, 0}, {0, 103}, {719, 103}}) EXPECT_EQ(banner.at(x, y).a, 0);
  for (auto [x, y] : {std::pair{360, 52}, {12, 0}, {0, 52}, {719, 103 - 12}})
    EXPECT_TRUE(near_color(banner, x, y, BG, 0));
}

// The source is scaled to cover the banner and its middle is kept: a source with red top and blue
// bottom bands and a green middle gives an all-green banner.
TEST(HeaderBanner, SourceIsCoveredAndCroppedAroundItsCentre) {
  RgbPicture source{800, 400, {}};
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 800; ++x) {
      const uint8_t px[3] = {static_cast<uint8_t>(y < 100 ? 255 : 0), static_cast<uint8_t>(y >= 100 && y < 300 ? 255 : 0),
                             static_cast<uint8_t>(y >= 300 ? 255 : 0)};
      source.bytes.insert(source.bytes.end(), px, px + 3);
    }
  }
  const Picture banner = header_banner(source, 1200);
  for (auto [x, y] : {std::pair{600, 0}, {600, 103}, {20, 52}, {1180, 52}})
    EXPECT_TRUE(near_color(banner, x, y, "#00ff00", 2));
}

}  // namespace
}  // namespace ambersheen
