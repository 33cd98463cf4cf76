#include "photo/decode_failure.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>

// jpeglib.h expects FILE and size_t to be declared already.
#include <jerror.h>
#include <jpeglib.h>

#include "core/posix_io.h"
#include "core/text.h"
#include "photo/decode_protocol.h"
#include "photo/exif.h"
#include "photo/heif_decode_check.h"
#include "photo/heif_library.h"
#include "photo/preview_decode.h"
#include "photo/vips_runtime.h"

namespace photo {
namespace {

using Numbers = std::vector<uint64_t>;

// A picture's side is at most a 32-bit field wherever a file states one (a grid's canvas), and far
// less wherever a decoder makes one.
constexpr uint64_t kSideLimit = uint64_t{1} << 32;
// A figure is grouped as a signed 64-bit number.
constexpr uint64_t kLargestFigure = std::numeric_limits<int64_t>::max();
// The largest errno the kernel returns.
constexpr uint64_t kLargestErrno = 4095;
// Bytes a pixel takes at the most as libvips' loaders deliver it (16-bit RGBA): the preview's budget
// of decoded bytes is never less than kMaxPreviewDecodedBytes over this many pixels.
constexpr uint64_t kDeepestPixelBytes = 8;

std::string grouped(uint64_t figure) { return core::group_thousands(static_cast<int64_t>(figure)); }

std::string memory_text(uint64_t bytes) {
  constexpr uint64_t kGiB = 1ull << 30;
  constexpr uint64_t kMiB = 1ull << 20;
  if (bytes % kGiB == 0) return grouped(bytes / kGiB) + " GiB";
  return grouped((bytes + kMiB - 1) / kMiB) + " MiB";
}

// The beginning of the sentences of the request's own failures, and what the request is called where
// the memory it may use is named.
struct Request {
  std::string start;
  std::string name;
};

std::optional<Request> request_of(const FailureContext& context) {
  switch (context.kind) {
    case RequestKind::preview:
      return Request{"The picture " + std::string(context.label) + " could not be decoded: ", "a preview"};
    case RequestKind::jpeg_copy:
      return Request{"The photo could not be converted to JPEG: ", "a JPEG copy"};
    case RequestKind::describe:
      return Request{"The HEIF decoder could not be asked: ", "it"};
  }
  return std::nullopt;
}

// A side of a picture as a file or decoder can state it.
bool is_side(uint64_t side) { return side >= 1 && side < kSideLimit; }

const char* confinement_step(uint64_t step) {
  if (step > static_cast<uint64_t>(kLastConfinementStep)) return nullptr;
  switch (static_cast<ConfinementStep>(step)) {
    case ConfinementStep::drop_groups: return "its groups could not be dropped";
    case ConfinementStep::change_group: return "its group could not be changed";
    case ConfinementStep::change_user: return "its user could not be changed";
    case ConfinementStep::core_file: return "no core file";
    case ConfinementStep::processor_time: return "the processor-time limit";
    case ConfinementStep::memory: return "the memory limit";
    case ConfinementStep::threads: return "the limit of threads";
    case ConfinementStep::address_space: return "its address space could not be read";
    case ConfinementStep::count_tasks: return "the tasks of its user could not be counted";
    case ConfinementStep::make_filter: return "the system-call filter could not be made";
    case ConfinementStep::add_rule: return "a rule could not be added";
    case ConfinementStep::filter_threads: return "the filter's threads";
    case ConfinementStep::load_filter: return "the system-call filter";
  }
  return nullptr;
}

// heif_fault_reason for (fault, found), with the limit the program knows.
std::optional<std::string> heif_fault_text(const Numbers& n, const FailureContext& context) {
  if (n[0] > static_cast<uint64_t>(kLastHeifFault)) return std::nullopt;
  HeifDecodeCheck check;
  check.fault = static_cast<HeifFault>(n[0]);
  // A file's figure is always over its limit.
  const std::optional<uint64_t> limit = heif_fault_limit(*check.fault, context.photo_bytes);
  if (limit ? n[1] <= *limit || n[1] > kLargestFigure : n[1] != 0) return std::nullopt;
  check.found = n[1];
  check.allowed = limit.value_or(0);
  return heif_fault_reason(check);
}

// What libheif's error codes say, after "Cannot read the HEIC photo: " or "Cannot decode …"; code 0
// stands for a code this program does not know (a newer libheif's).
constexpr const char* kLibheifPhrases[] = {
      "the HEIF decoder failed",                                 // a code of a newer libheif
      "the HEIF decoder found no data",                          // heif_error_Input_does_not_exist
      "the HEIF decoder found it damaged",                       // heif_error_Invalid_input
      "the HEIF decoder does not support its file type",         // heif_error_Unsupported_filetype
      "it uses a feature the HEIF decoder does not support",     // heif_error_Unsupported_feature
      "the HEIF decoder was used in a way it does not allow",    // heif_error_Usage_error
      "it goes past a limit of the HEIF decoder",                // heif_error_Memory_allocation_error
      "the HEVC decoder failed on it",                           // heif_error_Decoder_plugin_error
      "the HEIF encoder failed",                                 // heif_error_Encoder_plugin_error
      "the HEIF decoder could not write its result",             // heif_error_Encoding_error
      "its colour profile is missing",                           // heif_error_Color_profile_does_not_exist
      "a part of the HEIF decoder could not be loaded",          // heif_error_Plugin_loading_error
};
static_assert(std::size(kLibheifPhrases) == heif_error_Plugin_loading_error + 1);
// libheif groups its subcodes by the thousand, the last group its plugins' (6000 on).
constexpr uint64_t kLibheifSubcodeLimit = 7000;

std::optional<std::string> libheif_text(const Numbers& n) {
  if (n[0] >= std::size(kLibheifPhrases) || n[1] >= kLibheifSubcodeLimit) return std::nullopt;
  if (n[0] == 0) return n[1] == 0 ? std::optional<std::string>(std::string(kLibheifPhrases[0]) + ".") : std::nullopt;
  return std::string(kLibheifPhrases[n[0]]) + " (libheif error " + std::to_string(n[0]) + "." +
         std::to_string(n[1]) + ").";
}

std::optional<std::string> libjpeg_text(const Numbers& n) {
  if (n[0] >= JMSG_LASTMSGCODE) return std::nullopt;
  return "libjpeg stopped with its error " + std::to_string(n[0]) + ".";
}

// Which requests may end with a code, and how many numbers it carries.
enum class For { any, preview, jpeg_copy };
struct Shape {
  For request;
  size_t numbers;
};

Shape shape_of(FailureCode code) {
  switch (code) {
    case FailureCode::unexpected:
    case FailureCode::memory:
    case FailureCode::image_library:
    case FailureCode::heif_library:
      return {For::any, 0};
    case FailureCode::not_confined:
      return {For::any, 2};
    case FailureCode::preview_not_a_picture:
    case FailureCode::preview_undecodable:
    case FailureCode::preview_unexpected_format:
    case FailureCode::preview_unexpected_size:
      return {For::preview, 0};
    case FailureCode::preview_too_many_scans:
    case FailureCode::preview_too_many_tiles:
    case FailureCode::preview_too_many_pixels:
      return {For::preview, 1};
    case FailureCode::preview_too_large:
    case FailureCode::preview_heif_refused:
      return {For::preview, 2};
    case FailureCode::not_heif:
    case FailureCode::heif_unsupported_kind:
    case FailureCode::heif_no_size:
    case FailureCode::heif_not_rgb:
    case FailureCode::exif_outside_block:
    case FailureCode::exif_no_tiff_header:
      return {For::jpeg_copy, 0};
    case FailureCode::convert_too_many_pixels:
    case FailureCode::convert_too_many_tiles:
    case FailureCode::exif_too_large:
    case FailureCode::jpeg_encode_error:
    case FailureCode::jpeg_invalid:
      return {For::jpeg_copy, 1};
    case FailureCode::convert_too_large:
    case FailureCode::heif_refused:
    case FailureCode::heif_read_error:
    case FailureCode::heif_decode_error:
    case FailureCode::jpeg_wrong_picture:
      return {For::jpeg_copy, 2};
  }
  return {For::any, kMaxFailureNumbers + 1};  // no code of ours: nothing fits
}

// `start` followed by `reason`, when there is one.
std::optional<std::string> after(const std::string& start, const std::optional<std::string>& reason) {
  if (!reason) return std::nullopt;
  return start + *reason;
}

bool fits_request(For request, RequestKind kind) {
  return request == For::any || (request == For::preview && kind == RequestKind::preview) ||
         (request == For::jpeg_copy && kind == RequestKind::jpeg_copy);
}

// The sentence of a failure whose code fits the request and whose count of numbers fits the code.
std::optional<std::string> worded(FailureCode code, const Numbers& n, const FailureContext& c) {
  const std::optional<Request> request = request_of(c);
  const std::string label(c.label);
  switch (code) {
    case FailureCode::unexpected:
      if (!request) return std::nullopt;
      return request->start + "the decoder failed.";
    case FailureCode::memory:
      if (!request) return std::nullopt;
      return request->start + "it needs more memory than " + request->name + " may use (" +
             memory_text(c.memory_bytes) + ").";
    case FailureCode::not_confined: {
      const char* step = confinement_step(n[0]);
      if (step == nullptr || n[1] < 1 || n[1] > kLargestErrno) return std::nullopt;
      return std::string("The decoder could not be confined: ") + step + " (" +
             core::errno_text(static_cast<int>(n[1])) + ").";
    }
    case FailureCode::image_library:
      return std::string("The image library could not start. ") + vips_runtime::kLibraryFile +
             " is missing or cannot be used.";
    case FailureCode::heif_library:
      return std::string("The HEIF codec could not be loaded. ") + kHeifLibraryFile + " is missing or cannot be used.";

    case FailureCode::preview_not_a_picture:
      return "The file " + label + " is not a JPEG, PNG or HEIF picture.";
    case FailureCode::preview_too_large:
      // Also a picture within the pixel cap whose decode would pass the preview's budget of decoded
      // bytes (a progressive JPEG's coefficients, a deep picture), named by its size.
      if (!is_side(n[0]) || !is_side(n[1])) return std::nullopt;
      return "The picture " + label + " is too large to preview (" + std::to_string(n[0]) + " x " +
             std::to_string(n[1]) + " pixels).";
    case FailureCode::preview_too_many_scans:
      // Each scan takes a marker and its length: four bytes at least.
      if (n[0] <= kMaxPreviewJpegScans || n[0] > c.photo_bytes / 4) return std::nullopt;
      return "The picture " + label + " has too many scans to preview (" + grouped(n[0]) + ").";
    case FailureCode::preview_too_many_tiles:
      if (n[0] <= kMaxHeifCodedPictures || n[0] > kLargestFigure) return std::nullopt;
      return "The picture " + label + " has too many tiles to preview (" + grouped(n[0]) + ").";
    case FailureCode::preview_too_many_pixels: {
      const uint64_t cap = std::min(c.max_pixels, kMaxPreviewDecodedBytes / kDeepestPixelBytes);
      if (n[0] <= heif_decoded_pixels_cap(cap)) return std::nullopt;
      return "The picture " + label + " is too large to preview (its pictures hold " + std::to_string(n[0]) +
             " pixels in all).";
    }
    case FailureCode::preview_heif_refused:
      if (!request) return std::nullopt;
      return after(request->start, heif_fault_text(n, c));
    case FailureCode::preview_undecodable:
      return "The picture " + label + " could not be decoded.";
    case FailureCode::preview_unexpected_format:
      return "The preview of " + label + " came out in an unexpected format.";
    case FailureCode::preview_unexpected_size:
      return "The preview of " + label + " came out at an unexpected size.";

    case FailureCode::not_heif:
      return "The file is not a HEIC or HEIF photo.";
    case FailureCode::heif_unsupported_kind:
      return "Cannot read the HEIC photo: this kind of HEIF file is not supported.";
    case FailureCode::convert_too_large:
      if (!is_side(n[0]) || !is_side(n[1]) || n[0] * n[1] <= c.max_pixels) return std::nullopt;
      return "The photo is too large to convert to JPEG (" + grouped(n[0]) + " x " + grouped(n[1]) +
             " pixels; at most " + grouped(c.max_pixels) + " pixels).";
    case FailureCode::convert_too_many_pixels:
      if (n[0] <= heif_decoded_pixels_cap(c.max_pixels) || n[0] > kLargestFigure) return std::nullopt;
      return "The photo is too large to convert to JPEG (its pictures hold " + grouped(n[0]) +
             " pixels in all; at most " + grouped(heif_decoded_pixels_cap(c.max_pixels)) + " pixels).";
    case FailureCode::convert_too_many_tiles:
      if (n[0] <= kMaxHeifCodedPictures || n[0] > kLargestFigure) return std::nullopt;
      return "The photo has too many tiles to convert to JPEG (" + grouped(n[0]) + " tiles; at most " +
             grouped(kMaxHeifCodedPictures) + " tiles).";
    case FailureCode::heif_refused:
      return after("Cannot read the HEIC photo: ", heif_fault_text(n, c));
    case FailureCode::heif_no_size:
      return "Cannot read the HEIC photo: it has no usable image size.";
    case FailureCode::heif_read_error:
      return after("Cannot read the HEIC photo: ", libheif_text(n));
    case FailureCode::heif_decode_error:
      return after("Cannot decode the HEIC photo: ", libheif_text(n));
    case FailureCode::heif_not_rgb:
      return "Cannot decode the HEIC photo: libheif did not return 8-bit RGB pixels.";
    case FailureCode::exif_outside_block:
      return "The photo's EXIF data is damaged: its TIFF header lies outside the block.";
    case FailureCode::exif_no_tiff_header:
      return "The photo's EXIF data is damaged: no TIFF header where the block says.";
    case FailureCode::exif_too_large:
      if (n[0] <= kMaxJpegSegmentPayload || n[0] > kLargestFigure) return std::nullopt;
      return "The photo's EXIF data is too large for a JPEG file (" + grouped(n[0]) + " bytes; at most " +
             grouped(kMaxJpegSegmentPayload) + " fit).";
    case FailureCode::jpeg_encode_error:
      return after("Cannot encode the JPEG: ", libjpeg_text(n));
    case FailureCode::jpeg_invalid:
      return after("The JPEG file is not valid: ", libjpeg_text(n));
    case FailureCode::jpeg_wrong_picture:
      // The photo's own size, which passed the pixel cap before it was decoded.
      if (!is_side(n[0]) || !is_side(n[1]) || n[0] * n[1] > c.max_pixels) return std::nullopt;
      return "The JPEG file is not valid: it does not hold the photo's " + std::to_string(n[0]) + " x " +
             std::to_string(n[1]) + " colour picture.";
  }
  return std::nullopt;
}

}  // namespace

std::vector<uint64_t> libheif_error_numbers(int code, int subcode) {
  if (code < 1 || static_cast<size_t>(code) >= std::size(kLibheifPhrases)) return {0, 0};
  const bool known_subcode = subcode >= 0 && static_cast<uint64_t>(subcode) < kLibheifSubcodeLimit;
  return {static_cast<uint64_t>(code), known_subcode ? static_cast<uint64_t>(subcode) : 0};
}

std::optional<std::string> failure_sentence(const Failure& failure, const FailureContext& context) {
  const Shape shape = shape_of(failure.code);
  if (failure.numbers.size() != shape.numbers || !fits_request(shape.request, context.kind)) return std::nullopt;
  return worded(failure.code, failure.numbers, context);
}

namespace {

// The failure's sentence; a failure that does not fit its context becomes FailureCode::unexpected.
std::string sentence_of(Failure& failure, const FailureContext& context) {
  if (std::optional<std::string> sentence = failure_sentence(failure, context)) return *sentence;
  failure = Failure{FailureCode::unexpected, {}};
  return failure_sentence(failure, context).value_or("The decoder failed.");
}

}  // namespace

DecodeFailure::DecodeFailure(Failure failure, const FailureContext& context, std::exception_ptr cause)
    : core::RuntimeError(sentence_of(failure, context), std::move(cause)), failure_(std::move(failure)) {}

}  // namespace photo
