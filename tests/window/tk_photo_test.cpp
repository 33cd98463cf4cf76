// Photos filled from pixel buffers, their lifetime, and the screenshot helper the window tests use.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "window/tk/tk.h"
#include "window_support.h"

namespace {

// Each test gets a fresh interpreter on the display chosen once for the suite. The helpers ask Tcl
// about the photo by name, so the colour and transparency checks see what Tk holds, not what the
// wrapper remembers.
class TkPhoto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_support::use_test_display(); }

  std::string pixel(const tk::Photo& photo, int x, int y) {
    return interp.call({photo.name(), "get", x, y}).str();
  }
  bool transparent(const tk::Photo& photo, int x, int y) {
    return interp.call({photo.name(), "transparency", "get", x, y}).to_bool();
  }
  // Counts every image in the interpreter, so a test compares with a count taken first instead of
  // expecting a fixed number.
  size_t image_count() { return interp.call({"image", "names"}).to_list().size(); }

  tk::Interp interp;
};

TEST_F(TkPhoto, RgbAndRgbaBuffersLandPixelForPixel) {
  tk::Photo photo(interp);
  // 3×2 RGB with a padded stride: the padding must not show.
  const std::vector<std::uint8_t> rgb = {
      255, 0,   0,   0,   255, 0,   0,   0, 255, 99, 99,  //
      0,   0,   0,   10,  20,  30,  250, 251, 252, 99, 99,
  };
  // The last value is the stride: 9 bytes of pixels and 2 of padding. Pixel (0, 1) starts at byte
  // 11; a reader stepping by 9 would take a padding 99 for its red.
  photo.put({rgb.data(), 3, 2, 3, 11});
  EXPECT_EQ(photo.width(), 3);
  EXPECT_EQ(photo.height(), 2);
  EXPECT_EQ(pixel(photo, 0, 0), "255 0 0");
  EXPECT_EQ(pixel(photo, 2, 0), "0 0 255");
  EXPECT_EQ(pixel(photo, 1, 1), "10 20 30");
  EXPECT_EQ(pixel(photo, 2, 1), "250 251 252");
  EXPECT_FALSE(transparent(photo, 0, 1)) << "RGB must be opaque, also where red is 0";

  const std::vector<std::uint8_t> rgba = {1, 2, 3, 255, 4, 5, 6, 0};
  // A second put on the same photo must shrink it from 3×2 to 2×1, leaving nothing of the earlier
  // size.
  photo.put({rgba.data(), 2, 1, 4});
  EXPECT_EQ(photo.width(), 2);
  EXPECT_EQ(photo.height(), 1);
  EXPECT_EQ(pixel(photo, 0, 0), "1 2 3");
  EXPECT_FALSE(transparent(photo, 0, 0));
  EXPECT_TRUE(transparent(photo, 1, 0));
}

TEST_F(TkPhoto, MalformedBuffersAreRefused) {
  tk::Photo photo(interp);
  const std::vector<std::uint8_t> px(64, 0);
  // The 64 bytes would be enough for any 2×2 picture here, so a refusal has to come from the
  // view's fields. In the second case a row needs 2 × 3 = 6 bytes and the stride gives 5.
  const tk::PixelView bad[] = {
      {px.data(), 2, 2, 2, 0},   // two channels
      {px.data(), 2, 2, 3, 5},   // stride shorter than a row
      {nullptr, 2, 2, 3, 0},     // no pixels
      {px.data(), -1, 2, 3, 0},  // negative size
  };
  for (const tk::PixelView& view : bad) EXPECT_THROW(photo.put(view), std::invalid_argument);
}

TEST_F(TkPhoto, ReplacedAndDroppedPhotosAreDeleted) {
  const size_t before = image_count();
  const std::vector<std::uint8_t> px(4 * 4 * 3, 128);
  interp.call({"ttk::label", ".preview"});
  tk::Photo shown;
  for (int i = 0; i < 200; ++i) {
    // As a preview does: make the new picture, show it, then let the old one go.
    tk::Photo next(interp);
    next.put({px.data(), 4, 4, 3});
    interp.call({".preview", "configure", "-image", next.name()});
    // The move must delete the image `shown` held until now. The label already shows the new one,
    // and after 200 rounds a single extra image may remain.
    shown = std::move(next);
  }
  EXPECT_EQ(image_count(), before + 1);
  EXPECT_EQ(interp.call({".preview", "cget", "-image"}).str(), shown.name());
  // The label still names this image, yet it must leave the interpreter's list at once.
  shown.reset();
  EXPECT_EQ(image_count(), before);
}

TEST(TkPhotoLifetime, APhotoMayOutliveItsInterpreter) {
  test_support::use_test_display();
  tk::Photo survivor;
  {
    tk::Interp interp;
    // The interpreter is destroyed at the closing brace while `survivor` lives on, so the photo
    // has to notice that and report a width of 0 afterwards.
    survivor = tk::Photo(interp, 2, 2);
    EXPECT_TRUE(static_cast<bool>(survivor));
  }
  EXPECT_EQ(survivor.width(), 0);
  survivor.reset();  // nothing left to delete, and no crash
}

TEST(TkScreenshot, ReadsWhatIsOnTheScreen) {
  // Declared before the interpreter, so it is destroyed after it.
  test_support::PrivateDisplay display;
  tk::Interp interp;
  interp.call({"wm", "geometry", ".", "120x80+0+0"});
  interp.call({"frame", ".left", "-background", "#ff0000", "-width", 60, "-height", 80});
  interp.call({"frame", ".right", "-background", "#0000ff", "-width", 60, "-height", 80});
  interp.call({"pack", ".left", ".right", "-side", "left", "-fill", "both", "-expand", 1});
  test_support::Screenshot shot = test_support::grab_window(interp, ".");
  ASSERT_EQ(shot.width, 120);
  ASSERT_EQ(shot.height, 80);
  auto near = [](test_support::Screenshot::Rgb c, int r, int g, int b) {
    return std::abs(c.r - r) <= 8 && std::abs(c.g - g) <= 8 && std::abs(c.b - b) <= 8;
  };
  // The frames meet at x = 60, so both samples lie 40 pixels from the seam. Swapped red and blue
  // channels would fail here too.
  EXPECT_TRUE(near(shot.at(20, 40), 255, 0, 0));
  EXPECT_TRUE(near(shot.at(100, 40), 0, 0, 255));
  // EXPECT failures do not end the test, so the picture is also saved when the colours are wrong.
  shot.save_png(test_support::artifact_path("tk_bridge_screenshot.png"));
}

}  // namespace
