// The decode child: a decoder that crashes, runs out of memory, loops, hangs or lies costs only its
// picture, with a sentence of ours; the system-call filter refuses opening files; no child or
// descriptor is left behind; and the wire format's decoder refuses every frame it does not describe.
#include "photo/decode_child.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
// jpeglib.h expects FILE and size_t to be declared already.
#include <jerror.h>
#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../device/process_census.h"
#include "../support/sanitizers.h"
#include "../support/scratch.h"
#include "../transfer/heic_fixtures.h"
#include "core/child_process.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/threads.h"
#include "photo/decode_protocol.h"
#include "photo/exif.h"
#include "photo/heif_decode_check.h"
#include "photo/heif_reader.h"
#include "photo/sandbox.h"

extern char** environ;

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

// True once `condition` holds, looking every 10 ms for at most a minute.
template <class Condition>
bool eventually(Condition&& condition) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition()) {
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
  // A child that closes its channel is over at once: were it waited for, its wall time would outlast
  // the test's own.
  const photo::DecodeLimits endless_wall{photo::kJpegCopyLimits.memory_bytes, 30, 3600.0};
  const std::vector<Case> cases = {
      {"preview, abort", RequestKind::preview, TestOnlyAction::abort, {}, preview + "the decoder stopped unexpectedly."},
      {"JPEG copy, its channel closed", RequestKind::jpeg_copy, TestOnlyAction::close_channel, endless_wall,
       jpeg + "the decoder stopped unexpectedly."},
      {"JPEG copy, a loop that ignores the processor-time signal", RequestKind::jpeg_copy,
       TestOnlyAction::spin_ignoring_processor_limit, short_limits, jpeg + "it needed more than 1 second of processor time."},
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
       preview + "it needs more memory than a preview may use (300 MiB).", true},
      {"JPEG copy, memory past the limit", RequestKind::jpeg_copy, TestOnlyAction::allocate, {},
       jpeg + "it needs more memory than a JPEG copy may use (1 GiB).", true},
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

// The line of each finding of TestOnlyAction::probe and TestOnlyAction::session.
std::map<std::string, std::string> findings_of(const std::string& report) {
  std::map<std::string, std::string> findings;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(": ");
    if (colon != std::string::npos) findings[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return findings;
}

// Whether this kernel gives an ordinary user a user namespace of its own (Debian's switch, and the
// count every kernel has).
bool user_namespaces_allowed() {
  for (const char* file : {"/proc/sys/kernel/unprivileged_userns_clone", "/proc/sys/user/max_user_namespaces"}) {
    std::ifstream in(file);
    long value = 1;
    if (in >> value && value == 0) return false;
  }
  return true;
}

// Once confined, a decoder can make nothing outside its own memory and threads, and reach nothing of
// the program or the machine: each call below is refused by the filter or the kernel's limits, whichever
// libraries the request loaded.
TEST_F(DecodeChild, TheConfinementRefusesWhatADecoderNeverNeeds) {
  const TestOnlyChildren probing(TestOnlyAction::probe);
  for (const RequestKind kind : {RequestKind::preview, RequestKind::jpeg_copy}) {
    SCOPED_TRACE(kind == RequestKind::preview ? "preview" : "JPEG copy");
    const std::map<std::string, std::string> found = findings_of(outcome_of(kind, photo_));
    for (const char* call : {"socket", "execve", "fork", "clone of a namespace", "signal to the program",
                             "limits of the program", "executable mapping", "executable protection",
                             "stat of a path", "stat of a path with an empty-path flag"}) {
      ASSERT_EQ(found.count(call), 1u) << call;
      EXPECT_EQ(found.at(call), "EPERM") << call;
    }
    ASSERT_EQ(found.count("tasks"), 1u);
    const std::optional<long long> tasks = core::parse_whole_number(found.at("tasks"));
    ASSERT_TRUE(tasks.has_value()) << found.at("tasks");
    EXPECT_GT(*tasks, 1);  // a decoder may start threads
    // Where the kernel gives the child a user namespace of its own, the bound counts only its tasks;
    // elsewhere (a sanitizer's thread makes the child more than one thread early) the user's.
    if (user_namespaces_allowed() && !test_support::kThreadSanitized) {
      EXPECT_EQ(found.at("own user namespace"), "yes");
    }
    if (found.at("own user namespace") == "yes") {
      EXPECT_LE(*tasks, static_cast<long long>(photo::kMaxDecoderTasks));
    }
  }
}

// A child gets nothing of the person's session: only the environment its decoders need, no descriptor
// but its channel and standard streams, and a standard error of its own.
TEST_F(DecodeChild, AChildHoldsNothingOfTheProgramsSession) {
  {
    const std::lock_guard<std::mutex> lock(core::environment_mutex());
    ::setenv("DISPLAY", ":99", 1);
    ::setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1);
    ::setenv("VARNELO_TEST_TOKEN", "secret", 1);
  }
  const TestOnlyChildren asking(TestOnlyAction::session);
  const std::map<std::string, std::string> found = findings_of(outcome_of(RequestKind::jpeg_copy, photo_));
  const std::set<std::string> allowed = {"GLIBC_TUNABLES", "LD_LIBRARY_PATH", "VIPSHOME",     "ASAN_OPTIONS",
                                         "UBSAN_OPTIONS",  "LSAN_OPTIONS",    "TSAN_OPTIONS"};
  ASSERT_EQ(found.count("environment"), 1u);
  for (const std::string& name : core::split(found.at("environment"), ' ')) {
    if (!name.empty()) {
      EXPECT_EQ(allowed.count(name), 1u) << name;
    }
  }
  EXPECT_NE(found.at("environment").find("GLIBC_TUNABLES"), std::string::npos);
  EXPECT_EQ(found.at("descriptors"), "0 1 2 3");
  EXPECT_EQ(found.at("standard error"), "a pipe");
}

// What a child writes to its standard error reaches the diagnostic log as one line of at most a few
// hundred characters, its control and direction characters shown, never written as they came; and the
// child is not held up by writing it.
TEST_F(DecodeChild, WhatAChildWritesReachesTheLogAsOneShortCleanLine) {
  static std::mutex mutex;
  static std::vector<std::string> lines;
  const core::ChildErrorsHook previous = core::set_child_errors_hook([](const std::string& name, const std::string& line) {
    const std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(name + ": " + line);
  });
  {
    const TestOnlyChildren chattering(TestOnlyAction::chatter);
    EXPECT_EQ(outcome_of(RequestKind::jpeg_copy, photo_), "decoded");
  }
  core::set_child_errors_hook(previous);
  const std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines.front();
  EXPECT_EQ(line.rfind(std::string(photo::kDecodeChildName) + ": line", 0), 0u) << line;
  EXPECT_LE(core::codepoint_count(line), core::ChildErrors::kMaxChildErrorLine + 32);
  for (const unsigned char c : line) EXPECT_GE(c, 0x20) << line;
  EXPECT_EQ(line.find("\xe2\x80\xae"), std::string::npos) << "a direction override was kept";
}

// The parent trusts no answer: a picture larger than its box, JPEG data that its end miscounts, or a
// libheif version that is text of the child's own fails the request; nothing of it is taken for a
// decode.
TEST_F(DecodeChild, AnAnswerThatDoesNotFitTheRequestFailsThePicture) {
  const TestOnlyChildren lying(TestOnlyAction::lie);
  EXPECT_EQ(outcome_of(RequestKind::preview, photo_),
            "The picture photo.heic could not be decoded: the decoder gave an invalid answer.");
  EXPECT_EQ(outcome_of(RequestKind::jpeg_copy, photo_),
            "The photo could not be converted to JPEG: the decoder gave an invalid answer.");
  try {
    photo::describe_decoder();
    ADD_FAILURE() << "a version with an escape sequence was taken";
  } catch (const core::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "The HEIF decoder could not be asked: the decoder gave an invalid answer.");
  }
}

// The body of a failed answer as a child writes it: any code, any count of any numbers.
std::string failed_body(uint16_t code, const std::vector<uint64_t>& numbers) {
  std::string body = {char(photo::AnswerKind::failed), char(code & 0xff), char(code >> 8), char(numbers.size())};
  for (const uint64_t n : numbers)
    for (int i = 0; i < 8; ++i) body.push_back(char((n >> (8 * i)) & 0xff));
  return body;
}

uint16_t code_of(photo::FailureCode code) { return static_cast<uint16_t>(code); }

// A child's failure is a code that the program words for its own request. A failure that no decode
// of the request makes (a code the program does not know or another request's, numbers its code does
// not carry, a figure outside what the decode can find) fails the picture as an invalid answer: nothing
// the child chose reaches the sentence. Each answer is written by a child (TestOnlyAction::answer_photo
// sends the "photo" as its answer), so the photo is a few bytes long.
TEST_F(DecodeChild, AFailureThatNoDecodeOfTheRequestMakesIsAnInvalidAnswer) {
  using photo::FailureCode;
  using photo::HeifFault;
  const auto fault = [](HeifFault f) { return static_cast<uint64_t>(f); };
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::string invalid = "the decoder gave an invalid answer.";
  const struct {
    const char* name;
    RequestKind kind;
    std::string answer;
    std::string expected;  // after the request's beginning, or the whole sentence
  } cases[] = {
      // Failures that fit, worded with the program's own figures (a positive control).
      {"a photo too large for the cap", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_large), {20'000, 20'000}),
       "The photo is too large to convert to JPEG (20,000 x 20,000 pixels; at most 100,000,000 pixels)."},
      {"a picture with too many tiles", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_many_tiles), {513}),
       "The picture photo.heic has too many tiles to preview (513)."},
      {"a picture coded in too many units", RequestKind::jpeg_copy,
       failed_body(code_of(FailureCode::heif_refused), {fault(HeifFault::too_many_units), 7'000'000}),
       "Cannot read the HEIC photo: one of its pictures is coded in more units than a camera writes (7,000,000 units; at "
       "most 1,024)."},
      {"memory", RequestKind::preview, failed_body(code_of(FailureCode::memory), {}),
       "The picture photo.heic could not be decoded: it needs more memory than a preview may use (300 MiB)."},
      // Codes.
      {"code 0", RequestKind::jpeg_copy, failed_body(0, {}), invalid},
      {"a code past the last", RequestKind::preview, failed_body(code_of(photo::kLastFailureCode) + 1, {}), invalid},
      {"the largest code", RequestKind::preview, failed_body(0xffff, {}), invalid},
      {"a preview's code for a JPEG copy", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::preview_not_a_picture), {}), invalid},
      {"a JPEG copy's code for a preview", RequestKind::preview, failed_body(code_of(FailureCode::not_heif), {}), invalid},
      // Numbers the code does not carry.
      {"a number where none is carried", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::not_heif), {1}), invalid},
      {"a side missing", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_large), {20'000}), invalid},
      {"a number too many", RequestKind::preview, failed_body(code_of(FailureCode::memory), {1ull << 40}), invalid},
      {"four numbers", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_large), {1, 2, 3, 4}), invalid},
      {"more behind the numbers", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_large), {1, 2}) + "\n", invalid},
      // Figures no decode of the request finds.
      {"too large within the cap", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_large), {10'000, 10'000}), invalid},
      {"a side of 2^32 pixels", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_large), {1ull << 32, 1}), invalid},
      {"a side of no pixels", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_large), {0, 5}), invalid},
      {"a side of a product that wraps", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_large), {kMax, 2}), invalid},
      {"tiles at the limit", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_many_tiles), {512}), invalid},
      {"tiles past a signed figure", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_many_tiles), {kMax}), invalid},
      {"pixels within twice the cap", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::convert_too_many_pixels), {200'000'000}), invalid},
      {"pixels within the preview's budget", RequestKind::preview,
       failed_body(code_of(FailureCode::preview_too_many_pixels), {2 * (photo::kMaxPreviewDecodedBytes / 8)}), invalid},
      {"more scans than the photo has bytes for", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_many_scans), {1'001}), invalid},
      {"scans at the limit", RequestKind::preview, failed_body(code_of(FailureCode::preview_too_many_scans), {100}), invalid},
      {"a HEIF fault past the last", RequestKind::jpeg_copy,
       failed_body(code_of(FailureCode::heif_refused), {fault(HeifFault::overlay_offset) + 1, 0}), invalid},
      {"a HEIF fault past the last, wrapping in a byte", RequestKind::preview,
       failed_body(code_of(FailureCode::preview_heif_refused), {256 + fault(HeifFault::damaged), 0}), invalid},
      {"a figure for a fault that has none", RequestKind::jpeg_copy,
       failed_body(code_of(FailureCode::heif_refused), {fault(HeifFault::damaged), 5}), invalid},
      {"units within the limit", RequestKind::jpeg_copy,
       failed_body(code_of(FailureCode::heif_refused), {fault(HeifFault::too_many_units), 1'024}), invalid},
      {"settings within what the file may repeat", RequestKind::preview,
       failed_body(code_of(FailureCode::preview_heif_refused), {fault(HeifFault::repeated_configuration), photo::kMaxHeifConfigurationBytes}),
       invalid},
      {"a libheif error past libheif's codes", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::heif_read_error), {12, 0}), invalid},
      {"a libheif subcode past libheif's", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::heif_decode_error), {2, 7'000}), invalid},
      {"an unknown libheif error with a subcode", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::heif_decode_error), {0, 100}), invalid},
      {"a libjpeg message past libjpeg's", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::jpeg_invalid), {JMSG_LASTMSGCODE}), invalid},
      {"EXIF data that fits", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::exif_too_large), {photo::kMaxJpegSegmentPayload}), invalid},
      {"a JPEG of a photo over the cap", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::jpeg_wrong_picture), {20'000, 20'000}), invalid},
      {"a confinement step past the last", RequestKind::preview,
       failed_body(code_of(FailureCode::not_confined), {static_cast<uint64_t>(photo::kLastConfinementStep) + 1, 1}), invalid},
      {"an errno of no error", RequestKind::preview, failed_body(code_of(FailureCode::not_confined), {0, 0}), invalid},
      {"an errno past the kernel's", RequestKind::jpeg_copy, failed_body(code_of(FailureCode::not_confined), {0, 4'096}), invalid},
  };
  photo::set_decode_hook_for_testing([](RequestKind, std::string_view) {
    return photo::TestOnlyRequest{TestOnlyAction::answer_photo, std::nullopt};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string start = c.kind == RequestKind::preview ? "The picture photo.heic could not be decoded: "
                                                             : "The photo could not be converted to JPEG: ";
    EXPECT_EQ(outcome_of(c.kind, c.answer), c.expected == invalid ? start + invalid : c.expected);
  }
  photo::set_decode_hook_for_testing({});
}

// A decode that runs out of memory says so, with the request's limit, whichever library's allocation
// failed: libheif 1.15 reports a plane it could not allocate as an unsupported colour conversion, and
// libvips then fails the decode. 12-megapixel photos from a camera, decoded under limits that let the
// decoder start and fail it where it allocates the picture's planes (a tighter limit fails libde265's
// own allocations, which no library reports as a lack of memory).
TEST_F(DecodeChild, ADecodeThatRunsOutOfMemorySaysSoWithTheLimit) {
  if (!photo::kAddressSpaceLimited) GTEST_SKIP() << "the address space is left unlimited under the sanitizers";
  test_support::ScratchDir dir("varnelo-decode-memory");
  heic_fixtures::write_heic(dir / "deep.heic", {.width = 4032, .height = 3024, .bit_depth = 10});
  heic_fixtures::write_heic(dir / "plain.heic", {.width = 4032, .height = 3024});
  const std::string deep = test_support::read_file(dir / "deep.heic");
  const std::string plain = test_support::read_file(dir / "plain.heic");
  const std::string preview = "The picture photo.heic could not be decoded: it needs more memory than a preview may use ";
  const std::string jpeg = "The photo could not be converted to JPEG: it needs more memory than a JPEG copy may use ";
  const struct {
    const char* name;
    RequestKind kind;
    const std::string& photo;
    uint64_t memory_bytes;
    std::string expected;
  } cases[] = {
      {"JPEG copy, 10 bits", RequestKind::jpeg_copy, deep, 96ull << 20, jpeg + "(96 MiB)."},
      {"JPEG copy, 8 bits", RequestKind::jpeg_copy, plain, 64ull << 20, jpeg + "(64 MiB)."},
      {"preview, 10 bits", RequestKind::preview, deep, 96ull << 20, preview + "(96 MiB)."},
      {"preview, 8 bits", RequestKind::preview, plain, 64ull << 20, preview + "(64 MiB)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const TestOnlyChildren tight(TestOnlyAction::none, photo::DecodeLimits{c.memory_bytes, 30, 120.0});
      EXPECT_EQ(outcome_of(c.kind, c.photo), c.expected);
    }
    EXPECT_EQ(outcome_of(c.kind, c.photo), "decoded");
  }
}

// A JPEG copy is believed only once it is what the photo makes: bytes no more than a picture of its
// size can take (refused as they come, before they reach the file), a JPEG's structure, and a frame
// of the size the program worked out itself from the photo. A child a photo took over could otherwise
// have four gigabytes of anything, or a page of HTML, published as the photo's JPEG.
TEST_F(DecodeChild, AJpegCopyIsBelievedOnlyWhenItIsThePhotosJpeg) {
  const struct {
    const char* name;
    TestOnlyAction action;
  } cases[] = {
      {"4 GiB of one byte", TestOnlyAction::lie_oversized},
      {"a page of HTML", TestOnlyAction::lie_not_jpeg},
      {"a JPEG of 1 x 1 said to be the photo's", TestOnlyAction::lie_other_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestOnlyChildren lying(c.action);
    uint64_t written = 0;
    try {
      photo::make_jpeg_copy(photo_, [&](const uint8_t*, size_t size) { written += size; }, photo::kMaxConvertPixels);
      ADD_FAILURE() << "taken for the photo's JPEG";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "The photo could not be converted to JPEG: the decoder gave an invalid answer.");
    }
    EXPECT_LT(written, 1u << 20) << "written past what a 64 x 48 photo's JPEG can take";
  }
  EXPECT_EQ(outcome_of(RequestKind::jpeg_copy, photo_), "decoded");
}

// ---- the memory budget and the stop ----

// One decode on a thread of its own, under a stop of its own; its outcome as outcome_of words it, or
// "stopped".
class DecodeOnThread {
 public:
  DecodeOnThread(RequestKind kind, std::string photo) : photo_(std::move(photo)) {
    thread_ = std::thread([this, kind] {
      std::string outcome;
      try {
        if (kind == RequestKind::preview)
          photo::decode_preview(photo_, 166, 112, 100'000'000, "photo.heic", photo::kPreviewLimits, stop_);
        else
          photo::make_jpeg_copy(photo_, [](const uint8_t*, size_t) {}, photo::kMaxConvertPixels, photo::kJpegCopyLimits, stop_);
        outcome = "decoded";
      } catch (const photo::DecodeStopped&) {
        outcome = "stopped";
      } catch (const std::exception& e) {
        outcome = e.what();
      }
      const std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = outcome;
    });
  }
  ~DecodeOnThread() {
    stop_->stop();
    thread_.join();
  }
  void stop() { stop_->stop(); }
  // The outcome once the decode has ended.
  std::optional<std::string> outcome() {
    if (!eventually([&] { return ended(); })) return std::nullopt;
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcome_;
  }
  bool ended() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return outcome_.has_value();
  }

 private:
  const std::string photo_;
  const photo::DecodeStopPtr stop_ = std::make_shared<photo::DecodeStop>();
  std::mutex mutex_;
  std::optional<std::string> outcome_;
  std::thread thread_;
};

// The budget set for a test, and the one of the program again afterwards.
class Budget {
 public:
  explicit Budget(uint64_t bytes) { photo::set_decode_budget_for_testing(bytes); }
  ~Budget() { photo::set_decode_budget_for_testing(0); }
};

// A photo that would take the budget past its end waits until a decode running ends, then decodes; a
// stop ends it while it waits; one that needs more than the whole budget decodes alone.
TEST_F(DecodeChild, ADecodeThatDoesNotFitTheBudgetWaitsForRoom) {
  const std::string slow = photo_ + std::string(1, '\0');  // the same picture, told apart by its bytes
  photo::set_decode_hook_for_testing([slow](RequestKind, std::string_view photo) {
    if (photo != slow) return photo::TestOnlyRequest{};
    return photo::TestOnlyRequest{TestOnlyAction::hang, photo::DecodeLimits{photo::kPreviewLimits.memory_bytes, 3, 3600.0}};
  });
  const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });
  // Room for one preview (its whole limit), not two.
  const Budget budget(photo::kPreviewLimits.memory_bytes * 3 / 2);
  const int children = device_test::count_children();
  {
    DecodeOnThread running(RequestKind::preview, slow);
    ASSERT_TRUE(eventually([&] { return device_test::count_children() == children + 1; }));
    {
      DecodeOnThread stopped_while_waiting(RequestKind::preview, photo_);
      ASSERT_TRUE(eventually([] { return photo::decodes_waiting_for_testing() == 1; }));
      stopped_while_waiting.stop();
      EXPECT_EQ(stopped_while_waiting.outcome(), "stopped");
    }
    DecodeOnThread waiting(RequestKind::preview, photo_);
    ASSERT_TRUE(eventually([] { return photo::decodes_waiting_for_testing() == 1; }));
    EXPECT_EQ(device_test::count_children(), children + 1) << "a decode started past the budget";
    EXPECT_FALSE(waiting.ended());
    running.stop();
    EXPECT_EQ(running.outcome(), "stopped");
    EXPECT_EQ(waiting.outcome(), "decoded");
  }
  const Budget small(1 << 20);
  EXPECT_EQ(outcome_of(RequestKind::jpeg_copy, photo_), "decoded");
}

// ---- the child's lifetime ----

// The children of `parent` named `name` (a process's name is its first 15 bytes).
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid[0] < '1' || pid[0] > '9') continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 4));
    long ppid = 0;
    rest >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == name.substr(0, 15))
      found.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  return found;
}

constexpr const char* kHelperVariable = "VARNELO_TEST_DECODE_HELPER";

// Run only as the helper program of the next test: a program whose decode child waits for ever
// without using the processor (a decoder's deadlock), asked for on a worker thread.
TEST(DecodeChildLifetime, HelperWhoseDecodeHangs) {
  if (std::getenv(kHelperVariable) == nullptr) GTEST_SKIP() << "the helper of AChildEndsWithTheProgram";
  photo::set_decode_hook_for_testing([](RequestKind, std::string_view) {
    return photo::TestOnlyRequest{TestOnlyAction::hang, photo::DecodeLimits{photo::kPreviewLimits.memory_bytes, 3, 3600.0}};
  });
  core::start_thread("decoding", [] {
    try {
      photo::decode_preview(small_heic(), 166, 112, 100'000'000, "photo.heic");
    } catch (const std::exception&) {
    }
  }).detach();
  for (;;) ::pause();  // until the test kills it
}

// However the program ends, here by SIGKILL, its decode children end with it, also one that waits
// without using the processor, which no limit of its own would end.
TEST(DecodeChildLifetime, AChildEndsWithTheProgram) {
  std::vector<std::string> words = {"/proc/self/exe", "--gtest_filter=DecodeChildLifetime.HelperWhoseDecodeHangs"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  entries.push_back(std::string(kHelperVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

  std::vector<pid_t> decoders;
  const bool started = eventually([&] { return !(decoders = children_named(helper, photo::kDecodeChildName)).empty(); });
  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  ASSERT_TRUE(started) << "the helper started no decode child";
  ASSERT_EQ(decoders.size(), 1u);
  EXPECT_TRUE(eventually([&] { return device_test::process_has_ended(decoders.front()); }))
      << "decode child " << decoders.front() << " outlived the program";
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
  const photo::Failure too_large{photo::FailureCode::convert_too_large, {20'000, 1ull << 40}};
  const std::string failed = body_of(photo::failed_frame(too_large));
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
      {"a version with a line break", decoder + "\n"},
      {"a version with a direction override", decoder + "\xe2\x80\xae"},
      {"a version in words", std::string("\x04\x01", 2) + "one"},
      {"a version over its size", std::string("\x04\x01", 2) + std::string(photo::kMaxVersionBytes + 1, '1')},
      {"a failure with code 0", failed_body(0, {})},
      {"a failure with a code past the last", failed_body(uint16_t(photo::kLastFailureCode) + 1, {})},
      {"a failure with four numbers", failed_body(uint16_t(photo::FailureCode::unexpected), {1, 2, 3, 4})},
      {"a failure with more behind it", failed + "x"},
      {"a report that is not UTF-8", std::string("\x06\xc3", 2)},
      {"an empty report", std::string("\x06", 1)},
      {"a report over its size", std::string("\x06", 1) + std::string(photo::kMaxReportBytes + 1, 'r')},
  };
  for (size_t cut = 1; cut < done.size(); ++cut) cases.push_back({"every cut of an end", done.substr(0, cut)});
  for (size_t cut = 1; cut < failed.size(); ++cut) cases.push_back({"every cut of a failure", failed.substr(0, cut)});
  for (const Case& c : cases) EXPECT_THROW(photo::decode_answer(c.body), photo::ProtocolError) << c.name;

  const photo::DecodeAnswer p = photo::decode_answer(picture);
  EXPECT_EQ(p.kind, photo::AnswerKind::picture);
  EXPECT_EQ(p.width, 2u);
  EXPECT_EQ(p.bytes, "pppppp");
  const photo::DecodeAnswer d = photo::decode_answer(done);
  EXPECT_EQ(d.kind, photo::AnswerKind::done);
  EXPECT_EQ(d.total_bytes, 1000u);
  EXPECT_EQ(photo::decode_answer(decoder).bytes, "1.15.1");
  EXPECT_EQ(photo::decode_answer(body_of(photo::decoder_frame(false, ""))).bytes, "");
  const photo::DecodeAnswer f = photo::decode_answer(failed);
  EXPECT_EQ(f.kind, photo::AnswerKind::failed);
  EXPECT_EQ(f.failure, too_large);
  EXPECT_EQ(failed, failed_body(uint16_t(photo::FailureCode::convert_too_large), {20'000, 1ull << 40}));
  // A code the program knows with numbers it does not carry is the wording's to refuse, not the format's.
  EXPECT_EQ(photo::decode_answer(failed_body(uint16_t(photo::kLastFailureCode), {1, 2, 3})).failure.numbers.size(), 3u);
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
