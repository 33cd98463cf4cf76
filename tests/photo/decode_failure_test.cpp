// The sentences of a decode's failures: the program's own words, whatever numbers a child sends; each
// code worded; a failure that does not fit where it is thrown read as an unexpected one.
#include "photo/decode_failure.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "photo/decode_protocol.h"

namespace {

using photo::Failure;
using photo::FailureCode;
using photo::FailureContext;
using photo::RequestKind;

constexpr RequestKind kKinds[] = {RequestKind::preview, RequestKind::jpeg_copy, RequestKind::describe};

FailureContext context_of(RequestKind kind) {
  return FailureContext{kind, "IMG_0001.HEIC", 100'000'000, 12'000'000, 1ull << 30};
}

// Why `sentence` is not one the program may show, or "" when it is: UTF-8 without control, format or
// direction characters, one sentence from a capital letter to a full stop.
std::string flaw_of(const std::string& sentence) {
  if (!core::is_valid_utf8(sentence)) return "not UTF-8";
  for (const char32_t c : core::decode_utf8(sentence)) {
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return "a control character";
    if (c == 0x061c || (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) ||
        c == 0xfeff)
      return "a format or direction character";
  }
  if (sentence.empty() || sentence.front() < 'A' || sentence.front() > 'Z') return "no capital at its start";
  if (sentence.back() != '.') return "no full stop at its end";
  return "";
}

// Numbers at and around every limit the sentences check, the edges of the wire's integers and a few
// thousand more drawn at random: whatever a child sends, a sentence is the program's own or none.
std::vector<uint64_t> awkward_numbers() {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> numbers = {0, 1, 2, 3, 5, 6, 12, 13, 100, 101, 256, 512, 513, 1'024, 1'025, 4'095, 4'096,
                                   6'999, 7'000, 65'533, 65'534, 2'000'000, 100'000'000, 100'000'001, 200'000'001,
                                   1ull << 31, (1ull << 32) - 1, 1ull << 32, 1ull << 63, (1ull << 63) - 1, kMax - 1,
                                   kMax};
  std::mt19937_64 random(20240611);
  for (int i = 0; i < 40; ++i) numbers.push_back(random() >> (random() % 64));
  return numbers;
}

TEST(DecodeFailure, NoSentenceHoldsAnythingButTheProgramsWordsWhateverTheNumbers) {
  const std::vector<uint64_t> numbers = awkward_numbers();
  for (uint16_t code = 1; code <= static_cast<uint16_t>(photo::kLastFailureCode); ++code) {
    SCOPED_TRACE(code);
    int worded = 0;
    const auto check = [&](const Failure& failure) {
      for (const RequestKind kind : kKinds) {
        const std::optional<std::string> sentence = photo::failure_sentence(failure, context_of(kind));
        if (!sentence) continue;
        ++worded;
        EXPECT_EQ(flaw_of(*sentence), "") << *sentence;
      }
    };
    const auto code_value = static_cast<FailureCode>(code);
    check({code_value, {}});
    for (const uint64_t a : numbers) {
      check({code_value, {a}});
      for (const uint64_t b : numbers) check({code_value, {a, b}});
      check({code_value, {a, a, a}});
    }
    EXPECT_GT(worded, 0) << "a code that no numbers word";
  }
}

// The sentences that name what the program knows and a library would have said in its own words.
TEST(DecodeFailure, ALibrarysFailureIsWordedByTheProgram) {
  const struct {
    RequestKind kind;
    Failure failure;
    std::string sentence;
  } cases[] = {
      {RequestKind::preview, {FailureCode::memory, {}},
       "The picture IMG_0001.HEIC could not be decoded: it needs more memory than a preview may use (1 GiB)."},
      {RequestKind::jpeg_copy, {FailureCode::memory, {}},
       "The photo could not be converted to JPEG: it needs more memory than a JPEG copy may use (1 GiB)."},
      {RequestKind::describe, {FailureCode::memory, {}},
       "The HEIF decoder could not be asked: it needs more memory than it may use (1 GiB)."},
      {RequestKind::jpeg_copy, {FailureCode::unexpected, {}}, "The photo could not be converted to JPEG: the decoder failed."},
      {RequestKind::jpeg_copy, {FailureCode::heif_read_error, {2, 101}},
       "Cannot read the HEIC photo: the HEIF decoder found it damaged (libheif error 2.101)."},
      {RequestKind::jpeg_copy, {FailureCode::heif_decode_error, {4, 3003}},
       "Cannot decode the HEIC photo: it uses a feature the HEIF decoder does not support (libheif error 4.3003)."},
      {RequestKind::jpeg_copy, {FailureCode::heif_decode_error, {0, 0}}, "Cannot decode the HEIC photo: the HEIF decoder failed."},
      {RequestKind::jpeg_copy, {FailureCode::jpeg_encode_error, {42}}, "Cannot encode the JPEG: libjpeg stopped with its error 42."},
      {RequestKind::jpeg_copy, {FailureCode::jpeg_invalid, {0}}, "The JPEG file is not valid: libjpeg stopped with its error 0."},
      {RequestKind::preview, {FailureCode::not_confined, {static_cast<uint64_t>(photo::ConfinementStep::load_filter), 22}},
       "The decoder could not be confined: the system-call filter (Invalid argument)."},
      {RequestKind::preview, {FailureCode::image_library, {}},
       "The image library could not start. libvips.so.42 is missing or cannot be used."},
      {RequestKind::describe, {FailureCode::heif_library, {}},
       "The HEIF codec could not be loaded. libheif.so.1 is missing or cannot be used."},
  };
  for (const auto& c : cases) EXPECT_EQ(photo::failure_sentence(c.failure, context_of(c.kind)), c.sentence);
  // libheif's codes as a libheif newer than the program may have them.
  EXPECT_EQ(photo::libheif_error_numbers(2, 101), (std::vector<uint64_t>{2, 101}));
  EXPECT_EQ(photo::libheif_error_numbers(12, 101), (std::vector<uint64_t>{0, 0}));
  EXPECT_EQ(photo::libheif_error_numbers(4, 7'001), (std::vector<uint64_t>{4, 0}));
}

// Where a failure is thrown it is worded as the program words it; one whose numbers do not fit (a
// fault of ours) reads, and is sent, as an unexpected failure rather than as a sentence the program
// would refuse.
TEST(DecodeFailure, AFailureThatDoesNotFitWhereItIsThrownIsUnexpected) {
  const FailureContext context = context_of(RequestKind::jpeg_copy);
  const photo::DecodeFailure fits({FailureCode::convert_too_large, {20'000, 20'000}}, context);
  EXPECT_STREQ(fits.what(), "The photo is too large to convert to JPEG (20,000 x 20,000 pixels; at most 100,000,000 pixels).");
  EXPECT_EQ(fits.failure(), (Failure{FailureCode::convert_too_large, {20'000, 20'000}}));
  const photo::DecodeFailure within({FailureCode::convert_too_large, {64, 48}}, context);
  EXPECT_STREQ(within.what(), "The photo could not be converted to JPEG: the decoder failed.");
  EXPECT_EQ(within.failure(), (Failure{FailureCode::unexpected, {}}));
}

}  // namespace
