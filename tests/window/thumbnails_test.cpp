// load_thumbnail on real files made at run time: sizes, orientation, formats chosen by content, and
// the guards against files that are no photo, truncated, too large or too costly to decode, or
// rewritten while they are decoded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/error_text.h"
#include "../support/sanitizers.h"
#include "../support/scratch.h"
#include "../support/snapshot_reads.h"
#include "../transfer/heic_fixtures.h"
#include "core/environment.h"
#include "core/errors.h"
#include "hostile_pictures.h"
#include "picture_fixtures.h"
#include "photo/jpeg_layout.h"
#include "window/services/thumbnails.h"
#include "photo/vips_runtime.h"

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

// libvips' start adds VIPSHOME to the environment; a program started by another thread at that moment
// could be handed a freed environment, so the start waits while a program is being started.
TEST(VipsStart, ChangesTheEnvironmentOnlyWhileNoProgramIsBeingStarted) {
  if (std::getenv("VIPSHOME") != nullptr) GTEST_SKIP() << "libvips already started in this process";
  std::unique_lock<std::mutex> environment(core::environment_mutex());
  std::atomic<bool> started{false};
  std::thread starter([&] {
    vips_runtime::ensure_started();
    started = true;
  });
  // Only watches that nothing happens: a slow machine can miss a fault here, never fail a sound start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(started.load());
  EXPECT_EQ(std::getenv("VIPSHOME"), nullptr);
  environment.unlock();
  starter.join();
  EXPECT_TRUE(started.load());
  EXPECT_NE(std::getenv("VIPSHOME"), nullptr);
}

// The environment's entries, sorted.
std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  std::sort(entries.begin(), entries.end());
  return entries;
}

// In a process where libvips has not started: sets `variables` (a null value unsets), settles the
// environment, then starts libvips on a thread and decodes `photo` there. Ends the process with 0 when
// the environment is as settled and the photo was decoded, else with 1 after naming each difference.
using Variables = std::vector<std::pair<const char*, const char*>>;
[[noreturn]] void start_in_settled_environment(const Variables& variables, const std::string& photo) {
  for (const auto& [name, value] : variables) value ? ::setenv(name, value, 1) : ::unsetenv(name);
  vips_runtime::settle_environment();
  const std::vector<std::string> settled = environment_entries();
  std::string decoding = "not decoded";
  std::thread starter([&] {
    try {
      vips_runtime::ensure_started();
      if (load_thumbnail(photo)) decoding.clear();
    } catch (const std::exception& e) {
      decoding = e.what();
    }
    vips_runtime::thread_finished();
  });
  starter.join();
  const std::vector<std::string> now = environment_entries();
  for (const std::string& entry : now)
    if (!std::binary_search(settled.begin(), settled.end(), entry)) std::fprintf(stderr, "added %s\n", entry.c_str());
  for (const std::string& entry : settled)
    if (!std::binary_search(now.begin(), now.end(), entry)) std::fprintf(stderr, "removed %s\n", entry.c_str());
  if (!decoding.empty()) std::fprintf(stderr, "the photo: %s\n", decoding.c_str());
  std::_Exit(now == settled && decoding.empty() ? 0 : 1);
}

// The program starts libvips on a thread of its own while the toolkit starts and the presence query
// reads the environment; a setenv meanwhile is a data race in glibc. Once the environment is settled,
// libvips' start (its modules loaded, a HEIC decoded through one) changes no variable, and still finds
// its modules. In a fresh process for each case: libvips starts once per process.
TEST(VipsStart, ChangesNoVariableOnceTheEnvironmentIsSettled) {
  struct Case {
    const char* name;
    Variables variables;
  };
  const std::vector<Case> cases = {
      {"nothing set", {{"VIPSHOME", nullptr}, {"VIPS_INFO", nullptr}, {"IM_INFO", nullptr}}},
      {"libvips' messages asked for",
       {{"VIPSHOME", nullptr}, {"VIPS_INFO", "1"}, {"IM_INFO", nullptr}, {"G_MESSAGES_DEBUG", nullptr}}},
      {"messages of other domains asked for too",
       {{"VIPSHOME", nullptr}, {"VIPS_INFO", "1"}, {"IM_INFO", nullptr}, {"G_MESSAGES_DEBUG", "GLib-GIO"}}},
      {"libvips' messages asked for by the old name",
       {{"VIPSHOME", nullptr}, {"VIPS_INFO", nullptr}, {"IM_INFO", "1"}, {"G_MESSAGES_DEBUG", nullptr}}},
  };
  test_support::ScratchDir dir("varnelo-vips-environment");
  const std::string photo = dir / "photo.heic";
  heic_fixtures::write_heic(photo, {.width = 64, .height = 48});
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases)
    EXPECT_EXIT(start_in_settled_environment(c.variables, photo), testing::ExitedWithCode(0), "") << c.name;
}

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
  // One sentence of ours: libvips' own lines ("source: bad seek to 15857") are not for a person.
  const auto undecodable = [&](const std::string& name) { return "The picture " + (dir_ / name) + " could not be decoded."; };
  const struct {
    std::string name;
    std::string expected;
    bool os_error;
  } cases[] = {
      {"tiff.jpg", not_accepted("tiff.jpg"), false},
      {"gif.png", not_accepted("gif.png"), false},
      {"text.heic", not_accepted("text.heic"), false},
      {"empty.jpeg", not_accepted("empty.jpeg"), false},
      {"cut.jpg", undecodable("cut.jpg"), false},
      {"cut.png", undecodable("cut.png"), false},
      {"cut.heic", "The picture " + (dir_ / "cut.heic") + " could not be decoded: its image layout is damaged.", false},
      {"missing.jpg", "Could not open the picture " + (dir_ / "missing.jpg") + ": No such file or directory", true},
      {"fifo.jpg", "The picture " + (dir_ / "fifo.jpg") + " is not a regular file.", true},
      {"folder.jpg", "The picture " + (dir_ / "folder.jpg") + " is not a regular file.", true},
  };
  load_thumbnail(jpeg_path);  // whatever a first decode sets up once is counted before
  const int descriptors = open_descriptors();
  for (const auto& c : cases) {
    const std::string text = c.os_error ? error_of<core::OsError>([&] { load_thumbnail(dir_ / c.name); })
                                        : error_of<core::RuntimeError>([&] { load_thumbnail(dir_ / c.name); });
    EXPECT_EQ(text, c.expected);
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
        for (int i = 0; i < 100; ++i) {  // each preview starts a decode child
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

// Where the file system's clock moves once a tick, a sync client's rewrite of the same size within one
// tick leaves the file's size and times as they were: a read that crosses it holds the start of one
// version and the rest of the other, and only its bytes tell. The preview is the picture as the file
// held it at one moment.
TEST_F(LoadThumbnail, AReadThatCrossesARewriteInPlaceNeverReachesTheDecoder) {
  const std::string path = dir_ / "photo.jpg";
  save_jpeg(quadrant_picture(640, 480, kBlue, kRed).get(), path);
  const std::string picture = test_support::read_file(path);
  const auto whole = load_thumbnail(path);
  ASSERT_TRUE(whole.has_value());
  std::string rewritten = picture;  // another version of the same size: its later half is other bytes
  for (size_t i = picture.size() / 2; i < picture.size(); ++i) rewritten[i] = static_cast<char>(rewritten[i] ^ 0x5a);
  const test_support::SnapshotReads reads(
      rewritten, [&](int pass) { return pass == 1 ? std::optional<size_t>(picture.size() / 2) : std::nullopt; });
  const auto preview = load_thumbnail(path);
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(preview->rgb == whole->rgb) << "a preview of a picture the file never held";
}

// A phone's HEIF photo carries a small thumbnail beside the picture: when it still covers the box,
// the preview is made from it (here the thumbnail is solid green, the picture red and blue), and
// the whole picture is decoded only for a larger box.
TEST_F(LoadThumbnail, HeifPhotosArePreviewedFromTheirThumbnailWhenItCoversTheBox) {
  const std::string path = dir_ / "thumbed.heic";
  heic_fixtures::write_heic(path, {.width = 1024, .height = 768, .thumbnail_box = 320});
  const auto small = load_thumbnail(path);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->width, 149);
  EXPECT_EQ(small->height, 112);
  EXPECT_TRUE(near(pixel(*small, 5, 100), {0, 255, 0})) << "made from the thumbnail";
  const auto large = load_thumbnail(path, {640, 480});
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->width, 640);
  EXPECT_TRUE(near(pixel(*large, 5, 400), {255, 0, 0})) << "made from the picture";
  EXPECT_TRUE(near(pixel(*large, 634, 400), {0, 0, 255})) << "made from the picture";
}

// A 48-megapixel photo of 10 bits decoded whole takes 290 MB, more than a preview may; its thumbnail
// covers the preview, and only what is decoded is held to the caps: the preview is made from the
// thumbnail (here grey, white on its left half, where the photo's tiles are red and blue).
TEST_F(LoadThumbnail, ALargePhotoIsPreviewedFromItsThumbnail) {
  const std::string path = dir_ / "large.heic";
  test_support::write_file(
      path, heic_fixtures::camera_grid({.tile = heic_fixtures::coded_tile({.width = 512, .height = 512, .bit_depth = 10}),
                                        .width = 8064,
                                        .height = 6048,
                                        .thumbnail = heic_fixtures::coded_grey_tile(320, 240)}));
  const auto preview = load_thumbnail(path);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->width, 149);
  EXPECT_EQ(preview->height, 112);
  EXPECT_TRUE(near(pixel(*preview, 5, 56), {255, 255, 255})) << "made from the thumbnail";
}

// What a file costs to decode is checked before decoding, beyond its stated pixel count: the scans
// of a JPEG (libjpeg makes a pass over the picture for each), the canvas a HEIF grid's data declares
// (libheif allocates it whatever size the image reports), and the size of the file itself.
TEST_F(LoadThumbnail, RefusesFilesWhoseDecodeWouldCostTooMuch) {
  using test_support::write_file;
  write_file(dir_ / "scans-1001.jpg", hostile_pictures::progressive_jpeg(64, 64, 1, 1000));
  write_file(dir_ / "scans-100.jpg", hostile_pictures::progressive_jpeg(64, 64, 1, 99));
  write_file(dir_ / "declares-a-large-canvas.heic", heic_fixtures::composed_heic({}));
  write_file(dir_ / "grid-of-grids.heic",
             heic_fixtures::composed_heic({.canvas_width = 16, .canvas_height = 16, .nested = true}));
  {
    std::ofstream(dir_ / "huge.jpg") << "\xff\xd8";
    std::filesystem::resize_file(dir_ / "huge.jpg", thumbnails::kMaxPreviewFileBytes + 1);  // sparse
  }
  const auto refusal = [&](const std::string& name, const std::string& reason) {
    return "The picture " + (dir_ / name) + reason;
  };
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"scans-1001.jpg", refusal("scans-1001.jpg", " has too many scans to preview (1,001).")},
      {"declares-a-large-canvas.heic",
       refusal("declares-a-large-canvas.heic", " is too large to preview (14441 x 27759 pixels).")},
      {"grid-of-grids.heic",
       refusal("grid-of-grids.heic", " could not be decoded: one of its composed images is made of composed images.")},
      {"huge.jpg", refusal("huge.jpg", " is too large to preview (50,331,649 bytes).")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<core::RuntimeError>([&] { load_thumbnail(dir_ / c.name); }), c.expected) << c.name;
  const auto preview = load_thumbnail(dir_ / "scans-100.jpg");
  ASSERT_TRUE(preview.has_value()) << "a hundred scans are previewed";
  EXPECT_EQ(preview->width, 64);
}

// The scans and the whole-picture coefficients of JPEG files as libjpeg writes them, the entropy-
// coded data (with its stuffed bytes and restart markers) skipped: a camera's baseline file holds
// no coefficients, a progressive one holds every component's blocks, rounded up to whole sampling
// units (800 x 600 at 4:2:0: 100 x 76 luma blocks and 50 x 38 of each chroma, 128 bytes a block).
TEST_F(LoadThumbnail, ReadsTheScansAndCoefficientsOfJpegFiles) {
  Image picture = quadrant_picture(800, 600, kBlue, kRed);
  auto saved = [&](const char* name, bool progressive) {
    const std::string path = dir_ / name;
    check(vips_jpegsave(picture.get(), path.c_str(), "Q", 75, "interlace", gboolean(progressive), "restart_interval", 4,
                        "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON, nullptr),
          "jpegsave");
    return test_support::read_file(path);
  };
  const struct {
    const char* name;
    std::string file;
    uint64_t scans, coefficient_bytes;
  } cases[] = {
      {"baseline", saved("baseline.jpg", false), 1, 0},
      {"progressive", saved("progressive.jpg", true), 10, (100 * 76 + 2 * 50 * 38) * 128},
      {"end-of-band scans", hostile_pictures::progressive_jpeg(64, 64, 1, 1000), 1001, 8 * 8 * 128},
      {"not a JPEG", "GIF89a", 0, 0},
  };
  for (const auto& c : cases) {
    const photo::JpegLayout layout = photo::read_jpeg_layout(c.file);
    EXPECT_EQ(layout.scans, c.scans) << c.name;
    EXPECT_EQ(layout.coefficient_bytes, c.coefficient_bytes) << c.name;
  }
}

// The preview's outcome: its size, or the error's text.
std::string preview_outcome(const std::string& path, uint64_t max_pixels = thumbnails::kMaxPreviewPixels) {
  try {
    const auto preview = load_thumbnail(path, thumbnails::kPreviewBox, max_pixels);
    return std::to_string(preview->width) + " x " + std::to_string(preview->height);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Small files that decode into pictures of gigabytes: a 16-bit PNG of 10000 x 10000 zeros (780 KB,
// 800 MB decoded), a HEIF grid of 19 x 19 references to one 10-bit tile (1 KB; libheif holds its
// canvas twice, 1.1 GB) and a progressive CMYK JPEG (780 KB; libjpeg holds 800 MB of coefficients
// at any scale) are refused before decoding; a PNG of 7000 x 7000 (147 MB decoded) is previewed with
// its rows shrunk as they come, never held whole. Each decode child's address space may grow by the
// preview's 300 MiB at most.
TEST_F(LoadThumbnail, LargeDecodesAreRefusedOrReducedWithinBoundedMemory) {
  if (test_support::kSanitized) GTEST_SKIP() << "a decode child's address space is not bounded under the sanitizers";
  using test_support::write_file;
  write_file(dir_ / "zeros-rgba16.png", hostile_pictures::zero_png(10000, 10000, 16, 6));
  write_file(dir_ / "zeros-rgb8.png", hostile_pictures::zero_png(7000, 7000, 8, 2));
  write_file(dir_ / "grid.heic",
             hostile_pictures::repeated_tile_grid(heic_fixtures::coded_tile({.width = 512, .height = 512, .bit_depth = 10}),
                                                  19, 19));
  write_file(dir_ / "cmyk.jpg", hostile_pictures::progressive_jpeg(10000, 10000, 4, 4));
  const auto too_large = [&](const std::string& name, const char* size) {
    return "The picture " + (dir_ / name) + " is too large to preview (" + size + " pixels).";
  };
  const struct {
    std::string name;
    std::string expected;  // the refusal, or the preview's size
  } cases[] = {
      {"zeros-rgba16.png", too_large("zeros-rgba16.png", "10000 x 10000")},
      {"grid.heic", too_large("grid.heic", "9728 x 9728")},
      {"cmyk.jpg", too_large("cmyk.jpg", "10000 x 10000")},
      {"zeros-rgb8.png", "112 x 112"},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_outcome(dir_ / c.name), c.expected) << c.name;
}

// libheif decodes a coded picture at the size its parameter sets give, whatever size its image reports
// (a 58 KB file reporting 64 x 64 pixels can hold a picture of 16000 x 16000), sets up a decoder for
// every tile however many there are, reads every item of a file, and overruns its heap putting some
// layouts together: what the decode of a HEIF photo would make is worked out from the file before
// libheif reads it, for every picture the preview's decode touches (the image libvips shows, its
// tiles, its alpha picture, its thumbnail), and a file that is not what it says, holds far more than a
// camera writes or would be put together unsafely is refused before libheif reads it.
TEST_F(LoadThumbnail, HeifPhotosAreRefusedWhenTheirDecodeWouldMakeMoreThanTheyReport) {
  const auto undecodable = [](const std::string& reason) { return " could not be decoded: " + reason; };
  const std::string disagree = undecodable("one of its pictures is coded at a size other than the file states.");
  const std::map<std::string, std::string> expected = {
      {"a picture coded larger than it reports", disagree},
      {"a tile coded larger than it reports", disagree},
      {"a thumbnail coded larger than it reports", disagree},
      {"an alpha picture coded larger than it reports", disagree},
      {"two pictures in one image", undecodable("one of its pictures is coded as several pictures.")},
      {"a picture coded in AV1", undecodable("it holds pictures that are not coded in HEVC.")},
      {"an image made of itself", undecodable("its image layout is damaged.")},
      {"an image made of an item that is no image", undecodable("its image layout is damaged.")},
      {"a primary image that is the thumbnail of a picture coded larger than it reports", disagree},
      {"a grid of 513 tiles", " has too many tiles to preview (513)."},
      {"a file of 2,049 items", undecodable("it is made of too many parts.")},
      {"compressed metadata", undecodable("its metadata is compressed.")},
      {"tiles far larger than their canvas", " is too large to preview (its pictures hold 81920 pixels in all)."},
      {"10-bit tiles with 8-bit alpha pictures",
       undecodable("one of its tiles has an alpha picture of fewer bits than its colours, which cannot be put "
                   "together safely.")},
      {"an overlay placing its input left of its canvas",
       undecodable("one of its overlaid pictures starts above or left of the picture it is laid over, which "
                   "cannot be put together safely.")},
      {"a picture coded from a picture the file lacks",
       undecodable("one of its pictures is not coded as a still picture but from other pictures.")},
      {"a picture that repeats its parameter sets",
       undecodable("one of its pictures repeats its coding parameters more often than a camera writes ")},
      {"a picture of 1,100 filler units", undecodable("one of its pictures is coded in more units than a camera writes ")},
      {"a large configuration shared by 60 items",
       undecodable("the coding settings it repeats for each picture come to far more than the file holds ")},
  };
  for (const heic_fixtures::HostileHeic& c : heic_fixtures::hostile_heics()) {
    const std::string path = dir_ / "hostile.heic";
    test_support::write_file(path, c.file);
    EXPECT_EQ(preview_outcome(path, c.max_pixels ? c.max_pixels : thumbnails::kMaxPreviewPixels),
              "The picture " + path + expected.at(c.name) + c.figures)
        << c.name;
  }
}

}  // namespace
