// load_thumbnail on real files made at run time: sizes, orientation, formats chosen by content, and
// the guards against files that are no photo, truncated or too large.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/error_text.h"
#include "../support/scratch.h"
#include "../transfer/heic_fixtures.h"
#include "core/errors.h"
#include "picture_fixtures.h"
#include "window/services/thumbnails.h"
#include "window/services/vips_runtime.h"

// x265 (the fixtures' encoder, not the code under test) leaks a few frame buffers per encoder.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using namespace picture_fixtures;
using namespace std::string_literals;
using test_support::error_of;
using thumbnails::load_thumbnail;

const std::vector<uint8_t> kRed{255, 0, 0}, kBlue{0, 0, 255};

int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count;
}

class LoadThumbnail : public testing::Test {
 protected:
  static void SetUpTestSuite() { vips_runtime::ensure_started(); }
  test_support::ScratchDir dir_{"varnelo-thumbs"};
};

TEST(PreviewExtension, DecidesByTheLowerCasedSuffixOfTheLastComponent) {
  const struct {
    const char* path;
    bool previewed;
  } cases[] = {
      {"IMG_0001.JPG", true},  {"IMG_0002.HEIC", true},  {"a/b/photo.jpeg", true}, {"scan.Png", true},
      {"x.heif", true},        {"clip.mov", false},      {"clip.mp4", false},      {"raw.dng", false},
      {"raw.raw", false},      {".jpg", false},          {"..jpg", false},         {"dir.jpg/file", false},
      {"noextension", false},  {"IMG_0003.jpg.mov", false},
  };
  for (const auto& c : cases) EXPECT_EQ(thumbnails::has_preview_extension(c.path), c.previewed) << c.path;
}

TEST_F(LoadThumbnail, OtherExtensionsAnswerNoneWithoutOpeningTheFile) {
  // None of these exist: an attempt to open one would throw.
  for (const char* name : {"clip.mov", "clip.MP4", ".jpg", "photo.dng"})
    EXPECT_FALSE(load_thumbnail(dir_ / name).has_value()) << name;
}

TEST_F(LoadThumbnail, FitsTheBoxKeepingTheAspectRatioAndNeverEnlarges) {
  heic_fixtures::write_heic(dir_ / "wide.heic", {.width = 640, .height = 480});
  const struct {
    const char* name;
    int width, height;
    int expected_width, expected_height;
  } cases[] = {
      {"camera.jpg", 4032, 3024, 149, 112},  // 112 * 4/3 = 149.3
      {"tall.jpeg", 1000, 3000, 37, 112},
      {"banner.png", 2000, 500, 166, 42},  // 166 / 4 = 41.5: 42 keeps the ratio better
      {"small.png", 100, 50, 100, 50},     // fits already: not enlarged
      {"exact.jpg", 166, 112, 166, 112},
      {"line.png", 5000, 1, 166, 1},  // never below one pixel
      {"wide.heic", 640, 480, 149, 112},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / c.name;
    if (std::string(c.name) != "wide.heic") {
      Image picture = quadrant_picture(c.width, c.height, kBlue, kRed);
      if (path.ends_with(".png")) save_png(picture.get(), path);
      else save_jpeg(picture.get(), path);
    }
    const auto preview = load_thumbnail(path);
    ASSERT_TRUE(preview.has_value()) << c.name;
    EXPECT_EQ(preview->width, c.expected_width) << c.name;
    EXPECT_EQ(preview->height, c.expected_height) << c.name;
    EXPECT_EQ(preview->rgb.size(), size_t(c.expected_width) * c.expected_height * 3) << c.name;
  }
}

// The stored picture has a red top-left quadrant; each orientation moves it to a known corner of
// the upright preview. A second turn would put it elsewhere.
TEST_F(LoadThumbnail, TurnsJpegPicturesUprightOnceFromTheirExifOrientation) {
  const struct {
    int orientation;
    int width, height;  // of the preview
    bool red_left, red_top;
  } cases[] = {
      {1, 149, 112, true, true},  {2, 149, 112, false, true}, {3, 149, 112, false, false},
      {6, 84, 112, false, true},  {8, 84, 112, true, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir_ / ("turned-" + std::to_string(c.orientation) + ".jpg");
    save_jpeg(quadrant_picture(1600, 1200, kBlue, kRed).get(), path, c.orientation);
    const auto preview = load_thumbnail(path);
    ASSERT_TRUE(preview.has_value());
    ASSERT_EQ(preview->width, c.width) << c.orientation;
    ASSERT_EQ(preview->height, c.height) << c.orientation;
    const int left = 5, right = preview->width - 6, top = 5, bottom = preview->height - 6;
    const int red_x = c.red_left ? left : right, red_y = c.red_top ? top : bottom;
    const int blue_x = c.red_left ? right : left, blue_y = c.red_top ? bottom : top;
    EXPECT_TRUE(near(pixel(*preview, red_x, red_y), {255, 0, 0})) << "orientation " << c.orientation;
    EXPECT_TRUE(near(pixel(*preview, blue_x, blue_y), {0, 0, 255})) << "orientation " << c.orientation;
  }
}

// libheif turns a HEIF picture upright from the container's transformation; the EXIF orientation
// that phones keep beside it must not turn it a second time.
TEST_F(LoadThumbnail, HeifPicturesAreTurnedByTheirContainerOnly) {
  const auto exif6 = heic_fixtures::make_exif_tiff(false, 6).bytes;
  heic_fixtures::write_heic(dir_ / "plain.heic", {.width = 64, .height = 48});
  heic_fixtures::write_heic(dir_ / "turned.heic", {.width = 64, .height = 48, .orientation = heif_orientation_rotate_90_cw});
  heic_fixtures::write_heic(dir_ / "turned-exif.HEIC",
                            {.width = 64, .height = 48, .exif = "Exif\0\0"s + exif6,
                             .orientation = heif_orientation_rotate_90_cw});
  const auto plain = load_thumbnail(dir_ / "plain.heic");
  const auto turned = load_thumbnail(dir_ / "turned.heic");
  const auto turned_exif = load_thumbnail(dir_ / "turned-exif.HEIC");
  ASSERT_TRUE(plain && turned && turned_exif);
  EXPECT_EQ(plain->width, 64);
  EXPECT_EQ(plain->height, 48);
  EXPECT_EQ(turned->width, 48);
  EXPECT_EQ(turned->height, 64);
  EXPECT_EQ(turned_exif->width, turned->width);
  EXPECT_EQ(turned_exif->height, turned->height);
  EXPECT_EQ(turned_exif->rgb, turned->rgb);
}

// Pictures of every PNG kind come out as 8-bit RGB with their colours; alpha is dropped after a
// premultiplied resize, so the hidden colour of transparent pixels does not bleed into the picture.
TEST_F(LoadThumbnail, ConvertsEveryKindOfPictureToRgb) {
  const struct {
    const char* name;
    std::vector<uint8_t> fill, corner;
    bool sixteen_bits;
    Rgb expected_fill, expected_corner;
  } cases[] = {
      {"grey.png", {200}, {40}, false, {200, 200, 200}, {40, 40, 40}},
      {"grey16.png", {200}, {40}, true, {200, 200, 200}, {40, 40, 40}},
      {"grey-alpha.png", {200, 255}, {40, 255}, false, {200, 200, 200}, {40, 40, 40}},
      {"rgb16.png", {0, 0, 255}, {255, 0, 0}, true, {0, 0, 255}, {255, 0, 0}},
      {"rgba16.png", {0, 0, 255, 255}, {255, 0, 0, 255}, true, {0, 0, 255}, {255, 0, 0}},
      {"rgba.png", {0, 0, 255, 255}, {255, 0, 0, 255}, false, {0, 0, 255}, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    Image picture = quadrant_picture(600, 400, c.fill, c.corner);
    if (c.sixteen_bits) picture = to_16_bits(picture.get());
    save_png(picture.get(), dir_ / c.name);
    const auto preview = load_thumbnail(dir_ / c.name);
    ASSERT_TRUE(preview.has_value()) << c.name;
    ASSERT_EQ(preview->rgb.size(), size_t(preview->width) * preview->height * 3) << c.name;
    EXPECT_TRUE(near(pixel(*preview, 5, 5), c.expected_corner, 4)) << c.name;
    EXPECT_TRUE(near(pixel(*preview, preview->width - 6, preview->height - 6), c.expected_fill, 4)) << c.name;
  }

  // Opaque blue beside fully transparent pixels whose colour is red.
  Image clear_red = quadrant_picture(600, 400, {0, 0, 255, 255}, {255, 0, 0, 0});
  save_png(clear_red.get(), dir_ / "transparent.png");
  const auto preview = load_thumbnail(dir_ / "transparent.png");
  ASSERT_TRUE(preview.has_value());
  int reddest = 0;
  for (int y = 0; y < preview->height; ++y)
    for (int x = 0; x < preview->width; ++x) {
      const Rgb p = pixel(*preview, x, y);
      if (p.b > 128) reddest = std::max(reddest, p.r);  // the visible blue, up to the edge
    }
  EXPECT_LE(reddest, 8);
}

TEST_F(LoadThumbnail, RecognisesTheFormatFromTheContentNotTheName) {
  save_png(quadrant_picture(400, 300, kBlue, kRed).get(), dir_ / "really-a-png.jpg");
  save_jpeg(quadrant_picture(400, 300, kBlue, kRed).get(), dir_ / "really-a-jpeg.PNG");
  heic_fixtures::write_heic(dir_ / "really-a-heic.jpg", {.width = 64, .height = 48});
  const struct {
    const char* name;
    int width, height;
  } cases[] = {{"really-a-png.jpg", 149, 112}, {"really-a-jpeg.PNG", 149, 112}, {"really-a-heic.jpg", 64, 48}};
  for (const auto& c : cases) {
    const auto preview = load_thumbnail(dir_ / c.name);
    ASSERT_TRUE(preview.has_value()) << c.name;
    EXPECT_EQ(preview->width, c.width) << c.name;
    EXPECT_EQ(preview->height, c.height) << c.name;
  }
}

TEST_F(LoadThumbnail, RefusesFilesThatAreNoAcceptedPicture) {
  using test_support::write_file;
  const std::string jpeg_path = dir_ / "whole.jpg";
  save_jpeg(quadrant_picture(800, 600, kBlue, kRed).get(), jpeg_path);
  const std::string jpeg = test_support::read_file(jpeg_path);
  save_png(quadrant_picture(800, 600, kBlue, kRed).get(), dir_ / "whole.png");
  const std::string png = test_support::read_file(dir_ / "whole.png");
  heic_fixtures::write_heic(dir_ / "whole.heic", {.width = 640, .height = 480});
  const std::string heic = test_support::read_file(dir_ / "whole.heic");
  save_tiff(quadrant_picture(40, 30, kBlue, kRed).get(), dir_ / "tiff.jpg");
  // A whole GIF picture of one pixel: a real image format, but not one the preview accepts.
  write_file(dir_ / "gif.png", std::string("GIF89a\x01\0\x01\0\x80\0\0\xff\xff\xff\0\0\0!\xf9\x04\x01\0\0\0\0,\0\0\0\0"
                                           "\x01\0\x01\0\0\x02\x02\x44\x01\0;",
                                           43));
  write_file(dir_ / "text.heic", "these are not the pixels you are looking for\n");
  write_file(dir_ / "empty.jpeg", "");
  write_file(dir_ / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  write_file(dir_ / "cut.png", png.substr(0, png.size() / 2));
  write_file(dir_ / "cut.heic", heic.substr(0, heic.size() * 2 / 3));
  ::mkfifo((dir_ / "fifo.jpg").c_str(), 0600);  // opening it for reading would wait for a writer
  std::filesystem::create_directory(dir_ / "folder.jpg");

  const auto not_accepted = [&](const std::string& name) {
    return "The file " + (dir_ / name) + " is not a JPEG, PNG or HEIF picture.";
  };
  const auto undecodable = [&](const std::string& name) { return "The picture " + (dir_ / name) + " could not be decoded: "; };
  const struct {
    std::string name;
    std::string expected;  // the whole text, or its start when it ends in ": "
    bool os_error;
  } cases[] = {
      {"tiff.jpg", not_accepted("tiff.jpg"), false},
      {"gif.png", not_accepted("gif.png"), false},
      {"text.heic", not_accepted("text.heic"), false},
      {"empty.jpeg", not_accepted("empty.jpeg"), false},
      {"cut.jpg", undecodable("cut.jpg"), false},
      {"cut.png", undecodable("cut.png"), false},
      {"cut.heic", undecodable("cut.heic"), false},
      {"missing.jpg", "Could not open the picture " + (dir_ / "missing.jpg") + ": No such file or directory", true},
      {"fifo.jpg", "The picture " + (dir_ / "fifo.jpg") + " is not a regular file.", true},
      {"folder.jpg", "The picture " + (dir_ / "folder.jpg") + " is not a regular file.", true},
  };
  load_thumbnail(jpeg_path);  // libvips' own one-time set-up may open files; count after it
  const int descriptors = open_descriptors();
  for (const auto& c : cases) {
    const std::string text = c.os_error ? error_of<core::OsError>([&] { load_thumbnail(dir_ / c.name); })
                                        : error_of<core::RuntimeError>([&] { load_thumbnail(dir_ / c.name); });
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.expected)) << c.name << ": " << text;
      EXPECT_GT(text.size(), c.expected.size()) << "libvips' reason follows: " << text;
    } else {
      EXPECT_EQ(text, c.expected);
    }
    EXPECT_EQ(open_descriptors(), descriptors) << c.name << " left a file open";
  }
  EXPECT_TRUE(load_thumbnail(jpeg_path).has_value()) << "a failure leaves nothing behind";
  EXPECT_EQ(open_descriptors(), descriptors);
}

// libvips' threaded evaluation can lose a decode error (the failed tile is blacked out and the picture
// completes): a truncated camera-size JPEG came out as a preview about one time in four. It must fail
// every time.
TEST_F(LoadThumbnail, TruncatedCameraJpegFailsEveryTime) {
  save_jpeg(quadrant_picture(4032, 3024, kBlue, kRed).get(), dir_ / "whole.jpg");
  const std::string jpeg = test_support::read_file(dir_ / "whole.jpg");
  test_support::write_file(dir_ / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  for (int attempt = 0; attempt < 20; ++attempt)
    EXPECT_THROW(load_thumbnail(dir_ / "cut.jpg"), core::RuntimeError) << "attempt " << attempt;
}

// The size is checked from the header: a JPEG whose header claims 12000 x 9000 pixels is refused at
// the default cap before a single scan line is decoded (its data would not even fill one).
TEST_F(LoadThumbnail, RefusesPicturesOverThePixelCapBeforeDecoding) {
  save_jpeg(quadrant_picture(64, 48, kBlue, kRed).get(), dir_ / "small.jpg");
  std::string jpeg = test_support::read_file(dir_ / "small.jpg");
  const size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = char(9000 >> 8), jpeg[sof + 6] = char(9000 & 0xff);    // height
  jpeg[sof + 7] = char(12000 >> 8), jpeg[sof + 8] = char(12000 & 0xff);  // width
  test_support::write_file(dir_ / "claims-108-megapixels.jpg", jpeg);
  heic_fixtures::write_heic(dir_ / "photo.heic", {.width = 640, .height = 480});
  save_png(quadrant_picture(640, 480, kBlue, kRed).get(), dir_ / "photo.png");

  EXPECT_EQ(error_of<core::RuntimeError>([&] { load_thumbnail(dir_ / "claims-108-megapixels.jpg"); }),
            "The picture " + (dir_ / "claims-108-megapixels.jpg") + " is too large to preview (12000 x 9000 pixels).");
  for (const char* name : {"photo.heic", "photo.png"}) {
    EXPECT_EQ(error_of<core::RuntimeError>([&] { load_thumbnail(dir_ / name, thumbnails::kPreviewBox, 640 * 480 - 1); }),
              "The picture " + (dir_ / name) + " is too large to preview (640 x 480 pixels).");
    EXPECT_TRUE(load_thumbnail(dir_ / name, thumbnails::kPreviewBox, 640 * 480).has_value()) << name;
  }
}

// A sync client rewrites the file while it is previewed (here: cut to half and restored, again and
// again). libheif read past the length libvips had taken when it opened the file, asserted and ended
// the whole program ("Box_iloc::read_data: Assertion 'success' failed"). The decoder must see one
// private snapshot of the file, so that nothing done to the file reaches it: in a fresh process,
// which must end normally after the decodes.
TEST_F(LoadThumbnail, AFileRewrittenWhileItIsDecodedCannotEndTheProgram) {
  const std::string path = dir_ / "changing.heic";
  heic_fixtures::write_heic(path, {.width = 64, .height = 48});
  const std::string whole = test_support::read_file(path);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> done{false};
        std::thread rewriter([&] {
          const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
          while (!done) {
            if (::ftruncate(fd, off_t(whole.size() / 2)) != 0 ||
                ::pwrite(fd, whole.data(), whole.size(), 0) != ssize_t(whole.size()))
              std::_Exit(3);
          }
          ::close(fd);
        });
        for (int i = 0; i < 2000; ++i) {
          try {
            load_thumbnail(path);
          } catch (const core::RuntimeError&) {
            // a snapshot taken while the file was cut is a truncated picture
          }
        }
        done = true;
        rewriter.join();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
