// The decode child: a decoder that crashes, runs out of memory, loops, hangs or lies costs only its
// picture, with a sentence of ours; the system-call filter refuses opening files; no child or
// descriptor is left behind; and the wire format's decoder refuses every frame it does not describe.
#include "photo/decode_child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../device/process_census.h"
#include "../support/scratch.h"
#include "../transfer/heic_fixtures.h"
#include "core/errors.h"
#include "photo/decode_protocol.h"
#include "photo/heif_reader.h"

// x265 (the fixtures' encoder, not the code under test) leaks a few frame buffers per encoder.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace {

using photo::RequestKind;
using photo::TestOnlyAction;

// A small HEIC photo, which both requests decode.
std::string small_heic() {
  test_support::ScratchDir dir("varnelo-decode-child");
  heic_fixtures::write_heic(dir / "photo.heic", {.width = 64, .height = 48});
  return test_support::read_file(dir / "photo.heic");
}

// Runs one request of `kind` on `photo`; its outcome is "decoded" or the error's text.
std::string outcome_of(RequestKind kind, const std::string& photo) {
  try {
    if (kind == RequestKind::preview) {
      photo::decode_preview(photo, 166, 112, 100'000'000, "photo.heic");
    } else {
      photo::make_jpeg_copy(photo, [](const uint8_t*, size_t) {}, photo::kMaxConvertPixels);
    }
    return "decoded";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Asks the next requests for `action` (and `limits`, when given) in place of what they ask.
class TestOnlyChildren {
 public:
  TestOnlyChildren(TestOnlyAction action, std::optional<photo::DecodeLimits> limits = std::nullopt) {
    photo::set_decode_hook_for_testing([action, limits](RequestKind, std::string_view) {
      return photo::TestOnlyRequest{action, limits};
    });
  }
  ~TestOnlyChildren() { photo::set_decode_hook_for_testing({}); }
};

// True once this process has no child left, running or not yet reaped.
bool no_child_left() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (device_test::count_children() != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class DecodeChild : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(no_child_left());
    descriptors_ = device_test::count_open_fds();
  }
  void TearDown() override {
    EXPECT_TRUE(no_child_left()) << "a decode child was not reaped";
    EXPECT_EQ(device_test::count_open_fds(), descriptors_) << "a descriptor was left open";
  }
  const std::string photo_ = small_heic();
  int descriptors_ = 0;
};

TEST_F(DecodeChild, AnOrdinaryPhotoIsDecodedInAChild) {
  for (const RequestKind kind : {RequestKind::preview, RequestKind::jpeg_copy}) {
    EXPECT_EQ(outcome_of(kind, photo_), "decoded");
  }
  std::string jpeg;
  const photo::JpegCopy copy = photo::make_jpeg_copy(
      photo_, [&](const uint8_t* data, size_t size) { jpeg.append(reinterpret_cast<const char*>(data), size); },
      photo::kMaxConvertPixels);
  EXPECT_EQ(copy.width, 64u);
  EXPECT_EQ(copy.height, 48u);
  EXPECT_EQ(copy.bytes, jpeg.size());
  EXPECT_EQ(photo::verify_jpeg(jpeg).width, 64u);
  const photo::DecodedPreview preview = photo::decode_preview(photo_, 166, 112, 100'000'000, "photo.heic");
  EXPECT_EQ(preview.width, 64);
  EXPECT_EQ(preview.height, 48);
  EXPECT_EQ(preview.rgb.size(), 64u * 48 * 3);
  EXPECT_TRUE(photo::describe_decoder().hevc);
}

// Each way a decoder can fail ends its child and fails its picture with one sentence of ours; the next
// picture is decoded as if nothing had happened.
TEST_F(DecodeChild, AChildThatFailsCostsOnlyItsPicture) {
  const std::string preview = "The picture photo.heic could not be decoded: ";
  const std::string jpeg = "The photo could not be converted to JPEG: ";
  const photo::DecodeLimits short_limits{photo::kJpegCopyLimits.memory_bytes, 1, 60.0};
  const photo::DecodeLimits short_wall{photo::kPreviewLimits.memory_bytes, 30, 2.0};
  struct Case {
    const char* name;
    RequestKind kind;
    TestOnlyAction action;
    std::optional<photo::DecodeLimits> limits;
    std::string expected;
    bool needs_address_space_limit = false;
  };
  const std::vector<Case> cases = {
      {"preview, abort", RequestKind::preview, TestOnlyAction::abort, {}, preview + "the decoder stopped unexpectedly."},
      {"JPEG copy, abort", RequestKind::jpeg_copy, TestOnlyAction::abort, {}, jpeg + "the decoder stopped unexpectedly."},
      {"preview, a loop", RequestKind::preview, TestOnlyAction::spin, {},
       preview + "it needed more than 3 seconds of processor time."},
      {"JPEG copy, a loop", RequestKind::jpeg_copy, TestOnlyAction::spin, short_limits,
       jpeg + "it needed more than 1 second of processor time."},
      {"preview, a wait for ever", RequestKind::preview, TestOnlyAction::hang, short_wall,
       preview + "it took longer than 2 seconds."},
      {"JPEG copy, a wait for ever", RequestKind::jpeg_copy, TestOnlyAction::hang, short_wall,
       jpeg + "it took longer than 2 seconds."},
      {"preview, memory past the limit", RequestKind::preview, TestOnlyAction::allocate, {},
       preview + "it needed more than 300 MiB of memory.", true},
      {"JPEG copy, memory past the limit", RequestKind::jpeg_copy, TestOnlyAction::allocate, {},
       jpeg + "it needed more than 1 GiB of memory.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_address_space_limit && !photo::kAddressSpaceLimited) continue;  // see kAddressSpaceLimited
    {
      const TestOnlyChildren failing(c.action, c.limits);
      EXPECT_EQ(outcome_of(c.kind, photo_), c.expected);
    }
    EXPECT_EQ(outcome_of(c.kind, photo_), "decoded");
  }
}

// Nothing in the child may open a file: a library's open fails as if the file were not there to read.
TEST_F(DecodeChild, TheSystemCallFilterRefusesOpeningAFile) {
  const TestOnlyChildren opening(TestOnlyAction::open_file);
  for (const RequestKind kind : {RequestKind::preview, RequestKind::jpeg_copy}) {
    EXPECT_EQ(outcome_of(kind, photo_), "open: EPERM");
  }
}

// The parent trusts no answer: a picture larger than its box, or JPEG data that its end miscounts,
// fails the picture; nothing of it is taken for a decode.
TEST_F(DecodeChild, AnAnswerThatDoesNotFitTheRequestFailsThePicture) {
  const TestOnlyChildren lying(TestOnlyAction::lie);
  EXPECT_EQ(outcome_of(RequestKind::preview, photo_),
            "The picture photo.heic could not be decoded: the decoder gave an invalid answer.");
  EXPECT_EQ(outcome_of(RequestKind::jpeg_copy, photo_),
            "The photo could not be converted to JPEG: the decoder gave an invalid answer.");
}

// ---- the wire format ----

std::string body_of(const std::string& frame) { return frame.substr(photo::kFrameHeaderBytes); }

TEST(DecodeProtocol, ARequestArrivesAsItWasSent) {
  photo::DecodeRequest sent;
  sent.kind = RequestKind::preview;
  sent.test_only = TestOnlyAction::hang;
  sent.address_space_bytes = 300ull << 20;
  sent.cpu_seconds = 3;
  sent.max_pixels = 100'000'000;
  sent.box_width = 166;
  sent.box_height = 112;
  sent.label = "IMG_0001.HEIC";
  sent.photo = std::string_view("\0photo bytes", 12);
  const std::string frame = photo::encode_request(sent);
  EXPECT_EQ(frame.substr(0, 4), photo::frame_header(uint32_t(frame.size() - 4)));
  const std::string body = body_of(frame);
  const photo::DecodeRequest got = photo::decode_request(body);  // its views point into body
  EXPECT_EQ(got.kind, sent.kind);
  EXPECT_EQ(got.test_only, sent.test_only);
  EXPECT_EQ(got.address_space_bytes, sent.address_space_bytes);
  EXPECT_EQ(got.cpu_seconds, sent.cpu_seconds);
  EXPECT_EQ(got.max_pixels, sent.max_pixels);
  EXPECT_EQ(got.box_width, sent.box_width);
  EXPECT_EQ(got.box_height, sent.box_height);
  EXPECT_EQ(got.label, sent.label);
  EXPECT_EQ(got.photo, sent.photo);
}

TEST(DecodeProtocol, EveryAnswerThatBreaksTheFormatIsRefused) {
  const std::string picture = body_of(photo::picture_frame(2, 1, std::string(6, 'p')));
  const std::string done = body_of(photo::done_frame(64, 48, 1000));
  const std::string decoder = body_of(photo::decoder_frame(true, "1.15.1"));
  const std::string refused = body_of(photo::refused_frame("No."));
  struct Case {
    const char* name;
    std::string body;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"an unknown kind", std::string("\x07", 1)},
      {"a picture with a byte missing", picture.substr(0, picture.size() - 1)},
      {"a picture with a byte too many", picture + "p"},
      {"a picture wider than any box", body_of(photo::picture_frame(photo::kMaxBoxSide + 1, 1, std::string(3 * (photo::kMaxBoxSide + 1), 'p')))},
      {"empty JPEG data", body_of(photo::data_frame(""))},
      {"JPEG data over its frame's size", std::string("\x02", 1) + std::string(photo::kMaxDataBytes + 1, 'j')},
      {"an end with more behind it", done + "x"},
      {"a decoder flag that is neither 0 nor 1", std::string("\x04\x02", 2)},
      {"a version that is not UTF-8", decoder + "\xff"},
      {"an empty refusal", body_of(photo::refused_frame(""))},
      {"a refusal that is not UTF-8", refused + "\xc3"},
      {"a refusal over its size", std::string("\x05", 1) + std::string(photo::kMaxSentenceBytes + 1, 'r')},
      {"a lack of memory with more behind it", body_of(photo::memory_frame()) + "m"},
  };
  for (size_t cut = 1; cut < done.size(); ++cut) cases.push_back({"every cut of an end", done.substr(0, cut)});
  for (const Case& c : cases) EXPECT_THROW(photo::decode_answer(c.body), photo::ProtocolError) << c.name;

  const photo::DecodeAnswer p = photo::decode_answer(picture);
  EXPECT_EQ(p.kind, photo::AnswerKind::picture);
  EXPECT_EQ(p.width, 2u);
  EXPECT_EQ(p.bytes, "pppppp");
  const photo::DecodeAnswer d = photo::decode_answer(done);
  EXPECT_EQ(d.kind, photo::AnswerKind::done);
  EXPECT_EQ(d.total_bytes, 1000u);
  EXPECT_EQ(photo::decode_answer(decoder).bytes, "1.15.1");
  EXPECT_EQ(photo::decode_answer(refused).bytes, "No.");
}

TEST(DecodeProtocol, EveryRequestThatBreaksTheFormatIsRefused) {
  photo::DecodeRequest request;
  request.kind = RequestKind::jpeg_copy;
  request.photo = "photo";
  const std::string body = body_of(photo::encode_request(request));
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"an unknown kind", std::string("\x09", 1) + body.substr(1)},
      {"an unknown test-only action", body.substr(0, 1) + "\x40" + body.substr(2)},
      {"cut in its fixed fields", body.substr(0, 20)},
      {"a label longer than the frame", body.substr(0, 30) + std::string("\xff\x00\x00\x00", 4) + "photo"},
  };
  for (const auto& c : cases) EXPECT_THROW(photo::decode_request(c.body), photo::ProtocolError) << c.name;
  photo::DecodeRequest too_large = request;
  too_large.box_width = photo::kMaxBoxSide + 1;
  EXPECT_THROW(photo::encode_request(too_large), photo::ProtocolError);
}

}  // namespace
