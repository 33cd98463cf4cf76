// JPEG copies of HEIC photos: fixtures are encoded at run time with libheif's x265 encoder and the
// results are checked marker by marker.
#include "transfer/heic.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "core/errors.h"
#include "heic_fixtures.h"
#include "../support/sanitizers.h"
#include "store/store_test_support.h"
#include "photo/heif_reader.h"


namespace fs = std::filesystem;
using namespace heic_fixtures;
using copyloom::maybe_convert_heic_to_jpeg;

namespace {

const std::string kExifPrefix("Exif\0\0", 6);

using test_support::kSanitized;

class HeicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("heic-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // Names in the folder, sorted.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path dir_;
};

// Runs the conversion expecting a failure; returns its text.
std::string failure_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

struct ConversionCase {
  const char* name;
  std::function<HeicSpec()> spec;
  int out_width, out_height;
  int source_orientation;  // 0: the EXIF block has no Orientation tag or there is no EXIF at all
};

std::string exif_with(bool big_endian, int orientation, ExifTiff* tiff_out) {
  *tiff_out = make_exif_tiff(big_endian, orientation);
  return kExifPrefix + tiff_out->bytes;
}

TEST_F(HeicTest, ConvertsEachKindOfPhotoToAnUprightJfifJpegWithItsOwnMetadata) {
  ExifTiff tiff6, tiff8, tiff_plain;
  const std::string icc_small(560, 'c');
  std::string icc_large(150'000, '\0');  // needs three APP2 chunks
  for (size_t i = 0; i < icc_large.size(); ++i) icc_large[i] = char((i * 31) >> 3);

  const std::vector<ConversionCase> cases = {
      {"plain", [] { return HeicSpec{}; }, 64, 48, 0},
      {"orientation 6, big-endian EXIF",
       [&] {
         HeicSpec s;
         s.orientation = heif_orientation_rotate_90_cw;
         s.exif = exif_with(true, 6, &tiff6);
         return s;
       },
       48, 64, 6},
      {"orientation 8, little-endian EXIF, raw TIFF block",
       [&] {
         HeicSpec s;
         s.orientation = heif_orientation_rotate_270_cw;
         tiff8 = make_exif_tiff(false, 8);
         s.exif = tiff8.bytes;  // no "Exif\0\0" in the file: libheif's offset is 0
         return s;
       },
       48, 64, 8},
      {"EXIF without orientation, small ICC",
       [&] {
         HeicSpec s;
         s.exif = exif_with(true, 0, &tiff_plain);
         s.icc = icc_small;
         return s;
       },
       64, 48, 0},
      {"ICC over several segments", [&] { HeicSpec s; s.icc = icc_large; return s; }, 64, 48, 0},
      {"alpha", [] { HeicSpec s; s.alpha = true; return s; }, 64, 48, 0},
      {"10-bit", [] { HeicSpec s; s.bit_depth = 10; return s; }, 64, 48, 0},
      {"odd size, stored as a grid", [] { HeicSpec s; s.width = 63; s.height = 47; return s; }, 63, 47, 0},
      // Coded in a whole 64 x 64 block and cropped to its own size.
      {"smaller than one coding block", [] { HeicSpec s; s.width = 32; s.height = 32; return s; }, 32, 32, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeicSpec spec = c.spec();
    const std::string src = path("IMG_0001.HEIC");
    write_heic(src, spec);
    const std::string out = path("IMG_0001.jpg");
    std::vector<std::string> log;
    const auto result =
        maybe_convert_heic_to_jpeg(src, [&](const std::string& line) { log.push_back(line); },
                                    copyloom::SourcePhoto::keep, out);
    ASSERT_EQ(result, out);
    EXPECT_EQ(listing(), (std::vector<std::string>{"IMG_0001.HEIC", "IMG_0001.jpg"}));
    EXPECT_EQ(log, std::vector<std::string>{"Created JPEG: IMG_0001.jpg"});

    const JpegMarkers m = read_markers(read_file(out));
    EXPECT_TRUE(m.soi && m.jfif && m.sof && m.sos);
    EXPECT_EQ(m.width, c.out_width);
    EXPECT_EQ(m.height, c.out_height);
    EXPECT_EQ(m.components, 3);

    if (spec.exif.empty()) {
      EXPECT_FALSE(m.has_exif());
      EXPECT_TRUE(m.app1.empty());
    } else {
      const ExifTiff& source = c.source_orientation == 6 ? tiff6 : c.source_orientation == 8 ? tiff8 : tiff_plain;
      std::string expected = source.bytes;
      if (source.orientation_value_at) {
        const bool big = expected[0] == 'M';
        expected[source.orientation_value_at] = big ? '\0' : '\1';
        expected[source.orientation_value_at + 1] = big ? '\1' : '\0';
        ASSERT_NE(expected, source.bytes);
      }
      EXPECT_EQ(m.exif_tiff(), expected);
      EXPECT_EQ(m.app1.size(), 1u);
    }
    if (spec.icc.empty()) {
      EXPECT_TRUE(m.app2.empty());
    } else {
      EXPECT_EQ(m.icc(), spec.icc);
      EXPECT_EQ(m.app2.size(), spec.icc.size() > 65519 ? (spec.icc.size() + 65518) / 65519 : 1u);
    }
    fs::remove(src);
    fs::remove(out);
  }
}

TEST_F(HeicTest, TheRotationIsInThePixelsSoTheJpegLooksAsTheSourceIsMeantToBeSeen) {
  // Stored 64x48 with red left / blue right; turned 90 degrees clockwise for display, red is on top.
  HeicSpec spec;
  spec.orientation = heif_orientation_rotate_90_cw;
  write_heic(path("a.heic"), spec);
  const auto decoded = photo::read_heif_photo(read_file(path("a.heic")));
  const auto px = decoded.pixels();
  ASSERT_EQ(px.width, 48u);
  ASSERT_EQ(px.height, 64u);
  const uint8_t* top = px.data + 4 * px.stride + 24 * 3;
  const uint8_t* bottom = px.data + 60 * px.stride + 24 * 3;
  EXPECT_GT(top[0], 200);
  EXPECT_LT(top[2], 60);
  EXPECT_LT(bottom[0], 60);
  EXPECT_GT(bottom[2], 200);
}

TEST_F(HeicTest, OnlyHeicAndHeifNamesAreConvertedWhateverTheirCase) {
  write_heic(path("source.bin"), HeicSpec{});
  const std::string heic = read_file(path("source.bin"));
  fs::remove(path("source.bin"));
  for (const char* name : {"IMG_0001.JPG", "CLIP.MOV", "photo.heic.txt", "heic"}) {
    SCOPED_TRACE(name);
    write_file(path(name), heic);
    bool logged = false;
    EXPECT_EQ(maybe_convert_heic_to_jpeg(path(name), [&](const std::string&) { logged = true; }), std::nullopt);
    EXPECT_FALSE(logged);
    EXPECT_EQ(listing(), std::vector<std::string>{name});
    fs::remove(path(name));
  }
  for (const char* name : {"IMG_0001.HEIC", "photo.heif", "PHOTO.HeIc"}) {
    SCOPED_TRACE(name);
    write_file(path(name), heic);
    const auto out = maybe_convert_heic_to_jpeg(path(name));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, path(fs::path(name).stem().string() + ".jpg"));
    EXPECT_TRUE(read_markers(read_file(*out)).jfif);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// The copy keeps the photo's name as saved; the line that names it shows what would reverse or break
// the line as marks.
TEST_F(HeicTest, TheCreatedLineShowsTheJpegsNameAsAText) {
  write_heic(path("source.bin"), HeicSpec{});
  const std::string heic = read_file(path("source.bin"));
  fs::remove(path("source.bin"));
  const struct {
    std::string name, line;
  } cases[] = {
      {"IMG_0001.HEIC", "Created JPEG: IMG_0001.jpg"},
      {"IMG_\xe2\x80\xae" "CIEH\xc2\x85.HEIC", "Created JPEG: IMG_\xef\xbf\xbd" "CIEH\xef\xbf\xbd.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(path(c.name), heic);
    std::vector<std::string> lines;
    const auto out = maybe_convert_heic_to_jpeg(path(c.name), [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, path(fs::path(c.name).stem().string() + ".jpg"));
    EXPECT_TRUE(fs::is_regular_file(*out));
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

TEST_F(HeicTest, WithoutAnOutputPathTheFirstFreeJpgNameIsTaken) {
  write_heic(path("IMG_0001.HEIC"), HeicSpec{});
  write_file(path("IMG_0001.jpg"), "someone else's file");
  std::vector<std::string> log;
  const auto out = maybe_convert_heic_to_jpeg(path("IMG_0001.HEIC"), [&](const std::string& l) { log.push_back(l); });
  EXPECT_EQ(out, path("IMG_0001 (1).jpg"));
  EXPECT_EQ(read_file(path("IMG_0001.jpg")), "someone else's file");
  EXPECT_EQ(log, std::vector<std::string>{"Created JPEG: IMG_0001 (1).jpg"});
  EXPECT_EQ(listing(), (std::vector<std::string>{"IMG_0001 (1).jpg", "IMG_0001.HEIC", "IMG_0001.jpg"}));
}

TEST_F(HeicTest, AnOutputThatAppearsIsNeverReplaced) {
  write_heic(path("IMG_0002.HEIC"), HeicSpec{});
  write_file(path("IMG_0002.jpg"), "already here");
  const std::string target = path("IMG_0002.jpg");
  try {
    maybe_convert_heic_to_jpeg(path("IMG_0002.HEIC"), nullptr, copyloom::SourcePhoto::keep, target);
    FAIL() << "no error";
  } catch (const core::FileExistsError& e) {
    EXPECT_EQ(std::string(e.what()), "The JPEG output already exists: " + target);
  }
  EXPECT_EQ(read_file(target), "already here");
  EXPECT_EQ(listing(), (std::vector<std::string>{"IMG_0002.HEIC", "IMG_0002.jpg"}));
}

TEST_F(HeicTest, RemovesTheSourceOnlyWhenAskedAndAfterPublishing) {
  write_heic(path("IMG_0003.HEIC"), HeicSpec{});
  const auto out = maybe_convert_heic_to_jpeg(path("IMG_0003.HEIC"), nullptr, copyloom::SourcePhoto::remove);
  EXPECT_EQ(out, path("IMG_0003.jpg"));
  EXPECT_EQ(listing(), std::vector<std::string>{"IMG_0003.jpg"});
}

TEST_F(HeicTest, AFailingLogCallbackDoesNotFailTheConversion) {
  write_heic(path("IMG_0004.HEIC"), HeicSpec{});
  const auto out = maybe_convert_heic_to_jpeg(path("IMG_0004.HEIC"),
                                               [](const std::string&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(out, path("IMG_0004.jpg"));
}

TEST_F(HeicTest, BadSourcesFailThatFileWithAClearTextAndLeaveNothingBehind) {
  write_heic(path("good.bin"), HeicSpec{});
  const std::string good = read_file(path("good.bin"));
  fs::remove(path("good.bin"));
  const std::string jpeg = [&] {
    write_file(path("x.heic"), good);
    const auto out = maybe_convert_heic_to_jpeg(path("x.heic"));
    std::string bytes = read_file(*out);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    return bytes;
  }();
  // The source is a file holding `bytes`, or that file grown past the size cap (a hole after the
  // photo), or no regular file at all.
  enum class Source { file, over_the_size_cap, fifo, folder };
  struct Bad {
    const char* name;
    std::string bytes;
    const char* text_starts;
    Source source = Source::file;
  };
  const std::vector<Bad> cases = {
      {"JPEG content", jpeg, "The file is not a HEIC or HEIF photo."},
      {"junk", std::string(4096, 'j'), "The file is not a HEIC or HEIF photo."},
      {"empty", "", "The file is not a HEIC or HEIF photo."},
      {"only the file type box", good.substr(0, 32), "Cannot read the HEIC photo: "},
      {"truncated in the metadata", good.substr(0, good.size() / 2), "Cannot "},
      {"truncated in the picture", good.substr(0, good.size() - 40), "Cannot "},
      // The photo is read whole before decoding.
      {"larger than the size cap", good,
       "The photo is too large to convert to JPEG (67,108,865 bytes; at most 67,108,864 bytes).",
       Source::over_the_size_cap},
      // Opening a FIFO for reading would wait for a writer for ever.
      {"a FIFO", "", "Cannot read the HEIC photo: it is not a regular file.", Source::fifo},
      {"a folder", "", "Cannot read the HEIC photo: it is not a regular file.", Source::folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = path("IMG_0005.HEIC");
    fs::remove_all(src);
    switch (c.source) {
      case Source::file:
        write_file(src, c.bytes);
        break;
      case Source::over_the_size_cap:
        write_file(src, c.bytes);
        fs::resize_file(src, photo::kMaxConvertFileBytes + 1);
        break;
      case Source::fifo:
        ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
        break;
      case Source::folder:
        fs::create_directory(src);
        break;
    }
    const std::string text = failure_text([&] { maybe_convert_heic_to_jpeg(src); });
    EXPECT_EQ(text.rfind(c.text_starts, 0), 0u) << text;
    EXPECT_EQ(listing(), std::vector<std::string>{"IMG_0005.HEIC"});
  }
  // The same photo with a shorter hole, just at the size cap, converts.
  fs::remove_all(path("IMG_0005.HEIC"));
  write_file(path("IMG_0005.HEIC"), good);
  fs::resize_file(path("IMG_0005.HEIC"), photo::kMaxConvertFileBytes);
  EXPECT_EQ(maybe_convert_heic_to_jpeg(path("IMG_0005.HEIC")), path("IMG_0005.jpg"));
}

TEST_F(HeicTest, ExifTooLargeForOneJpegSegmentFailsClearly) {
  HeicSpec spec;
  spec.exif = kExifPrefix + make_exif_tiff(true, 1, 70'000).bytes;
  write_heic(path("big.heic"), spec);
  const std::string text = failure_text([&] { maybe_convert_heic_to_jpeg(path("big.heic")); });
  EXPECT_EQ(text.rfind("The photo's EXIF data is too large for a JPEG file (", 0), 0u) << text;
  EXPECT_EQ(listing(), std::vector<std::string>{"big.heic"});
}

TEST_F(HeicTest, APhotoOverThePixelCapIsRefusedBeforeDecoding) {
  write_heic(path("cap.heic"), HeicSpec{});
  EXPECT_EQ(failure_text([&] { photo::read_heif_photo(read_file(path("cap.heic")), 64 * 48 - 1); }),
            "The photo is too large to convert to JPEG (64 x 48 pixels; at most 3,071 pixels).");
  EXPECT_NO_THROW(photo::read_heif_photo(read_file(path("cap.heic")), 64 * 48));
}

// libheif allocates the canvas a grid or overlay declares in its data, whatever size the image reports,
// before it decodes a single tile: a 16 x 16 grid from a phone declared 14,441 x 27,759. Every such
// canvas is held to the cap before decoding, wherever the data lies and however wide its fields are.
TEST_F(HeicTest, AComposedImageIsHeldToTheCapByTheCanvasItsDataDeclares) {
  const std::string tall = "The photo is too large to convert to JPEG (14,441 x 27,759 pixels; at most 100,000,000 pixels).";
  struct Case {
    const char* name;
    std::function<ComposedSpec()> spec;
    std::string text_starts;
  };
  const std::vector<Case> cases = {
      {"grid, data in idat", [] { return ComposedSpec{}; }, tall},
      {"grid, data in mdat", [] { ComposedSpec s; s.data_in_idat = false; return s; }, tall},
      {"grid, 32-bit fields",
       [] { ComposedSpec s; s.wide_fields = true; s.canvas_width = 100'000; s.canvas_height = 1'001; return s; },
       "The photo is too large to convert to JPEG (100,000 x 1,001 pixels; at most 100,000,000 pixels)."},
      {"overlay",
       [] { ComposedSpec s; s.type = "iovl"; s.canvas_width = 20'000; s.canvas_height = 20'000; return s; },
       "The photo is too large to convert to JPEG (20,000 x 20,000 pixels; at most 100,000,000 pixels)."},
      {"a grid made of a grid", [] { ComposedSpec s; s.nested = true; s.canvas_width = 16; s.canvas_height = 16; return s; },
       "Cannot read the HEIC photo: one of its composed images is made of composed images."},
      {"reported size over libheif's side limit",
       [] { ComposedSpec s; s.declared_width = 40'000; s.declared_height = 3'000; s.canvas_width = 16; s.canvas_height = 16; return s; },
       "The photo is too large to convert to JPEG (40,000 x 3,000 pixels; at most 100,000,000 pixels)."},
      // A canvas within the cap is decoded as before; this one's tile is no picture, which libheif
      // refuses in words of its own: the sentence names its error's codes instead.
      {"canvas within the cap", [] { ComposedSpec s; s.canvas_width = 64; s.canvas_height = 64; return s; },
       "Cannot decode the HEIC photo: the HEIF decoder found it damaged (libheif error 2.0)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path("IMG_0007.HEIC"), composed_heic(c.spec()));
    const std::string text = failure_text([&] { maybe_convert_heic_to_jpeg(path("IMG_0007.HEIC")); });
    EXPECT_EQ(text.rfind(c.text_starts, 0), 0u) << text;
    EXPECT_EQ(listing(), std::vector<std::string>{"IMG_0007.HEIC"});
  }
}

// A phone's photo may carry an alpha picture as large as itself, as a grid of its own: its decode makes
// two canvases and two sets of tiles, more than twice the square of its longest side, which libheif
// took as its budget for all a decode makes ("Too many pixels decoded for derived images").
TEST_F(HeicTest, CameraGridsWithAnAlphaGridConvert) {
  const HevcTile alpha = coded_grey_tile(512, 512);
  for (const int depth : {8, 10}) {
    SCOPED_TRACE(depth);
    write_file(path("IMG_0011.HEIC"),
               camera_grid({.tile = coded_tile({.width = 512, .height = 512, .bit_depth = depth}), .width = 4032,
                            .height = 3024, .alpha_layout = AlphaLayout::grid, .alpha = alpha}));
    const auto out = maybe_convert_heic_to_jpeg(path("IMG_0011.HEIC"));
    ASSERT_EQ(out, path("IMG_0011.jpg"));
    const JpegMarkers m = read_markers(read_file(*out));
    EXPECT_EQ(m.width, 4032);
    EXPECT_EQ(m.height, 3024);
    fs::remove(*out);
  }
}

// The refusal comes before libheif allocates the canvas: a child process whose address space may grow
// by 256 MiB at most (the canvas alone would take 1.2 GB) gets the cap's text.
TEST_F(HeicTest, RefusingAnOversizedCanvasAllocatesLittle) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve address space of their own";
  write_file(path("IMG_0008.HEIC"), composed_heic(ComposedSpec{}));
  const int code = store_test::run_in_child([&] {
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{256} << 20);
    const rlimit as{limit, limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) return 2;
    const std::string text = failure_text([&] { photo::read_heif_photo(read_file(path("IMG_0008.HEIC"))); });
    return text.rfind("The photo is too large to convert to JPEG (14,441 x 27,759 pixels;", 0) == 0 ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
}

// libheif decodes a coded picture at the size its parameter sets give, whatever size its image reports,
// sets up a decoder for every tile however many there are, reads every item of a file, and overruns
// its heap putting some layouts together: what decoding the photo would make is worked out from the
// file before libheif reads it, and a photo that is not what it says, holds far more than a camera
// writes or would be put together unsafely gets no JPEG copy. Each case runs in a fresh process
// (libheif ends the program over some of them).
TEST_F(HeicTest, APhotoWhoseDecodeWouldMakeMoreThanItReportsIsRefused) {
  const std::string disagree = "Cannot read the HEIC photo: one of its pictures is coded at a size other than the file states.";
  const std::map<std::string, std::string> expected = {
      {"a picture coded larger than it reports", disagree},
      {"a tile coded larger than it reports", disagree},
      {"a thumbnail coded larger than it reports", ""},  // the JPEG copy does not decode the thumbnail
      {"an alpha picture coded larger than it reports", disagree},
      {"two pictures in one image", "Cannot read the HEIC photo: one of its pictures is coded as several pictures."},
      {"a picture coded in AV1", "Cannot read the HEIC photo: it holds pictures that are not coded in HEVC."},
      {"an image made of itself", "Cannot read the HEIC photo: its image layout is damaged."},
      {"an image made of an item that is no image", "Cannot read the HEIC photo: its image layout is damaged."},
      {"a primary image that is the thumbnail of a picture coded larger than it reports", ""},  // not decoded
      {"a grid of 513 tiles", "The photo has too many tiles to convert to JPEG (513 tiles; at most 512 tiles)."},
      {"a file of 2,049 items", "Cannot read the HEIC photo: it is made of too many parts."},
      {"compressed metadata", "Cannot read the HEIC photo: its metadata is compressed."},
      {"tiles far larger than their canvas",
       "The photo is too large to convert to JPEG (its pictures hold 81,920 pixels in all; at most 80,000 pixels)."},
      {"10-bit tiles with 8-bit alpha pictures",
       "Cannot read the HEIC photo: one of its tiles has an alpha picture of fewer bits than its colours, which "
       "cannot be put together safely."},
      {"an overlay placing its input left of its canvas",
       "Cannot read the HEIC photo: one of its overlaid pictures starts above or left of the picture it is laid "
       "over, which cannot be put together safely."},
      {"a picture coded from a picture the file lacks",
       "Cannot read the HEIC photo: one of its pictures is not coded as a still picture but from other pictures."},
      {"a picture that repeats its parameter sets",
       "Cannot read the HEIC photo: one of its pictures repeats its coding parameters more often than a camera "
       "writes "},
      {"a picture of 1,100 filler units",
       "Cannot read the HEIC photo: one of its pictures is coded in more units than a camera writes "},
      {"a large configuration shared by 60 items",
       "Cannot read the HEIC photo: the coding settings it repeats for each picture come to far more than the file "
       "holds "},
  };
  for (const HostileHeic& c : hostile_heics()) {
    SCOPED_TRACE(c.name);
    write_file(path("IMG_0010.HEIC"), c.file);
    const int code = store_test::run_in_child([&] {
      const std::string text = failure_text([&] {
        if (c.max_pixels == 0) {
          maybe_convert_heic_to_jpeg(path("IMG_0010.HEIC"));
        } else {
          photo::read_heif_photo(read_file(path("IMG_0010.HEIC")), c.max_pixels);
        }
      });
      const std::string wanted = expected.at(c.name) + c.figures;
      if (text == (wanted.empty() ? "(no failure)" : wanted)) return 0;
      std::fprintf(stderr, "%s: %s\n", c.name.c_str(), text.c_str());
      return 1;
    });
    EXPECT_EQ(code, 0);
    fs::remove(path("IMG_0010.jpg"));
    EXPECT_EQ(listing(), std::vector<std::string>{"IMG_0010.HEIC"});
  }
}

// The saved photo lies in an ordinary folder that sync tools and people also touch. Were libheif to
// read the file itself while it decodes, trusting the length it found when it opened it, a file cut
// short meanwhile could make it assert and end the whole program (libheif 1.15 did so in the
// preview); its file reader takes the missing bytes as zeros, and the conversion fails in ways no
// version of the file gives. Each conversion must see the file as it was at one moment: while the
// file is cut to half and restored again and again, in a fresh process that must end normally, every
// conversion ends as that of one of the file's beginnings does, or makes the photo's own JPEG, or says
// the photo kept changing.
TEST_F(HeicTest, AFileRewrittenWhileItIsConvertedIsConvertedAsItWasAtOneMoment) {
  const std::string src = path("IMG_0009.HEIC");
  const std::string out = path("IMG_0009.jpg");
  const auto convert = [&] { maybe_convert_heic_to_jpeg(src, nullptr, copyloom::SourcePhoto::keep, out); };
  write_heic(src, HeicSpec{});
  const std::string whole = read_file(src);
  // What converting each beginning of the file says: the decode child's first step, here in this
  // process (a child for each of some thousand beginnings would take minutes).
  std::set<std::string> failures;
  for (size_t size = 0; size < whole.size(); ++size)
    failures.insert(failure_text([&] { photo::read_heif_photo(std::string_view(whole).substr(0, size)); }));
  // ... or that the file was never the same after a read as before it: a read that a truncate tears
  // can hold zeros in place of the photo's bytes.
  failures.insert("Cannot read the HEIC photo: another program kept changing it while it was read.");
  write_file(src, whole);
  convert();
  const std::string jpeg = read_file(out);
  fs::remove(out);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> done{false};
        std::atomic<bool> rewrite_failed{false};
        std::thread rewriter([&] {
          const int fd = ::open(src.c_str(), O_WRONLY | O_CLOEXEC);
          const size_t half = whole.size() / 2;
          while (!done && !rewrite_failed) {
            if (::ftruncate(fd, off_t(half)) != 0 ||
                ::pwrite(fd, whole.data() + half, whole.size() - half, off_t(half)) != ssize_t(whole.size() - half))
              rewrite_failed = true;
          }
          ::close(fd);
        });
        int code = 0;
        for (int i = 0; i < 100 && code == 0; ++i) {  // each conversion starts a decode child
          std::string outcome;
          try {
            convert();
            if (read_file(out) != jpeg) outcome = "a JPEG that is not the photo's";
            fs::remove(out);
          } catch (const std::exception& e) {
            if (failures.count(e.what()) == 0) outcome = e.what();
          }
          if (!outcome.empty()) {
            std::fprintf(stderr, "conversion %d: %s\n", i, outcome.c_str());
            code = 1;
          }
        }
        done = true;
        rewriter.join();
        if (rewrite_failed) code = 3;
        // This process ran the test from its start, SetUp's folder included, and never reaches TearDown.
        fs::remove_all(dir_);
        std::exit(code);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(HeicTest, WithoutHeifDecodingHeicNamesFailAndOthersAreStillIgnored) {
  EXPECT_TRUE(copyloom::heic_ok());  // this machine has libheif's HEVC decoder
  const copyloom::DecoderCheck no_decoder = [] { return false; };
  write_heic(path("IMG_0006.HEIC"), HeicSpec{});
  write_file(path("IMG_0006.JPG"), "jpeg");
  EXPECT_EQ(failure_text([&] {
              maybe_convert_heic_to_jpeg(path("IMG_0006.HEIC"), nullptr, copyloom::SourcePhoto::keep, std::nullopt, no_decoder);
            }),
            "HEIC conversion is unavailable. Turn off JPEG conversion or reinstall Tessalune.");
  EXPECT_EQ(maybe_convert_heic_to_jpeg(path("IMG_0006.JPG"), nullptr, copyloom::SourcePhoto::keep, std::nullopt, no_decoder),
            std::nullopt);
  EXPECT_EQ(listing(), (std::vector<std::string>{"IMG_0006.HEIC", "IMG_0006.JPG"}));
}

}  // namespace
TEST_F(HeicTest, PhotosWhoseSidesAreNotWholeCodingBlocksConvert) {
  // The encoder pads each side to whole coding blocks, so the coded picture is larger than the photo;
  // the size limit libheif is given must leave room for that padding.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{32, 32}, {16, 16}, {40, 40}, {100, 30}, {65, 8}}) {
    HeicSpec spec;
    spec.width = width;
    spec.height = height;
    write_heic(path("padded.heic"), spec);
    try {
      const auto decoded = photo::read_heif_photo(read_file(path("padded.heic")));
      EXPECT_EQ(decoded.pixels().width, static_cast<uint32_t>(width));
      EXPECT_EQ(decoded.pixels().height, static_cast<uint32_t>(height));
    } catch (const std::exception& e) {
      ADD_FAILURE() << width << "x" << height << ": " << e.what();
    }
  }
}
