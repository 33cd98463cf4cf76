// The project's own pictures in ui_assets/, as the window and the packaging expect them.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>

#include "support/scratch.h"
#include "window/services/resample.h"
#include "window/services/surfaces.h"

namespace ambersheen {
namespace {

const std::string kAssets = VARNELO_SOURCE_DIR "/ui_assets/";

TEST(Artwork, MarkIsASquareRgbaPictureWithATransparentSurround) {
  const Picture mark = load_rgba(kAssets + "orrelwick-mark.png");
  EXPECT_EQ(mark.width(), mark.height());
  EXPECT_GE(mark.width(), 256);
  const int last = mark.width() - 1, mid = mark.width() / 2;
  for (auto [x, y] : {std::pair{0, 0}, {last, 0}, {0, last}, {last, last}}) EXPECT_EQ(mark.at(x, y).a, 0);
  EXPECT_EQ(mark.at(mid, mid).a, 255);
}

TEST(Artwork, HeaderIsAWideBanner) {
  const RgbPicture header = load_rgb(kAssets + "ruzivez-orave-header.png");
  EXPECT_GE(header.width, 2000);
  EXPECT_GE(header.width, 4 * header.height);
}

// The window reads these files instead of drawing the pictures at start: each must be exactly what
// the theme draws today, or the window would show an old design.
TEST(Artwork, ThemePicturesAreTheThemesOwnDrawing) {
  const std::filesystem::path folder = kAssets + "theme";
  auto same = [&](std::string_view name, const Picture& drawn) {
    const Picture stored = load_rgba(theme_picture_path(folder, name).string());
    if (stored.width() == drawn.width() && stored.height() == drawn.height() && stored.bytes() == drawn.bytes())
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << name << ".png differs from the drawing: run varnelo-artwork ui_assets";
  };
  for (const NamedSurface& surface : theme_surfaces()) EXPECT_TRUE(same(surface.name, theme_picture(surface)));
  for (const auto& icon : step_icons()) EXPECT_TRUE(same(icon.name, navigation_icon_pixels(icon.kind, icon.color)));
  EXPECT_TRUE(same(kSidebarMarkName, sidebar_mark(load_rgba(kAssets + "orrelwick-mark.png"))));
  // No picture left over from a design that is gone.
  const auto files = std::distance(std::filesystem::directory_iterator(folder), {});
  EXPECT_EQ(static_cast<size_t>(files), theme_surfaces().size() + step_icons().size() + 1);
}

// Tk redraws a photo with partly transparent pixels by reading the screen under it back from the X
// server; the surfaces it redraws whenever a button or card changes must be opaque.
TEST(Artwork, ThemeSurfacesAreOpaque) {
  for (const NamedSurface& surface : theme_surfaces()) {
    const Picture stored = load_rgba(theme_picture_path(kAssets + "theme", surface.name).string());
    int transparent = 0;
    for (int y = 0; y < stored.height(); ++y)
      for (int x = 0; x < stored.width(); ++x) transparent += stored.at(x, y).a != 255;
    EXPECT_EQ(transparent, 0) << surface.name;
  }
}

uint32_t le(const std::string& bytes, size_t at, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}

// The icon's directory: one 32-bit entry per size from 16 to 256 pixels, each inside the file and
// starting with a bitmap header of its own size (twice the height: colour rows and mask).
TEST(Artwork, IconHoldsEverySizeFrom16To256) {
  const std::string ico = test_support::read_file(kAssets + "tesslet.ico");
  ASSERT_GE(ico.size(), 6u);
  ASSERT_EQ(le(ico, 0, 2), 0u);
  ASSERT_EQ(le(ico, 2, 2), 1u);
  const uint32_t count = le(ico, 4, 2);
  std::set<uint32_t> sizes;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t entry = 6 + 16 * i;
    const uint32_t side = le(ico, entry, 1) == 0 ? 256 : le(ico, entry, 1);
    EXPECT_EQ(le(ico, entry + 6, 2), 32u);
    const uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
    ASSERT_LE(static_cast<size_t>(offset) + length, ico.size());
    EXPECT_EQ(le(ico, offset, 4), 40u);
    EXPECT_EQ(le(ico, offset + 4, 4), side);
    EXPECT_EQ(le(ico, offset + 8, 4), 2 * side);
    sizes.insert(side);
  }
  EXPECT_EQ(*sizes.begin(), 16u);
  EXPECT_EQ(*sizes.rbegin(), 256u);
  for (uint32_t side : {24u, 32u, 48u}) EXPECT_TRUE(sizes.count(side)) << side;
}

}  // namespace
}  // namespace ambersheen
