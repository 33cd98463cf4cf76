// Why a decode failed, as a code and a few numbers, and the one place that words it. A decode child
// (decode_child.h) sends the code and its numbers, never a sentence: the program words the failure
// itself with failure_sentence(), from what it knows of its own request, and checks every number the
// child sent against that request first. The code that runs in the child throws DecodeFailure, whose
// text is the same sentence, so that a decode run in-process (the tests) reads as the program words it.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace photo {

enum class RequestKind : uint8_t;  // decode_protocol.h: preview, JPEG copy, describe the decoder

// One code for each sentence a decode can end with; the numbers it carries are listed beside it. The
// values are the wire's (decode_protocol.h): contiguous from 1, so that a new code goes last.
// "<start>" is the request's beginning: "The picture <label> could not be decoded: " for a preview,
// "The photo could not be converted to JPEG: " for a JPEG copy, "The HEIF decoder could not be asked: "
// for the question which libheif decodes. Any request:
enum class FailureCode : uint16_t {
  unexpected = 1,   // "<start>the decoder failed." (an error no code names; its words go to the log)
  memory,           // "<start>it needs more memory than a preview may use (300 MiB)." ("than a JPEG copy
                    //  may use", the question: "than it may use"), the request's own limit
  not_confined,     // (ConfinementStep, errno) "The decoder could not be confined: <step> (<strerror>)."
  image_library,    // "The image library could not start. libvips.so.42 is missing or cannot be used."
  heif_library,     // "The HEIF codec could not be loaded. libheif.so.1 is missing or cannot be used."
  // A preview only (preview_decode.h):
  preview_not_a_picture,      // "The file <label> is not a JPEG, PNG or HEIF picture."
  preview_too_large,          // (width, height) "The picture <label> is too large to preview (W x H pixels)."
  preview_too_many_scans,     // (scans) "The picture <label> has too many scans to preview (1,001)."
  preview_too_many_tiles,     // (pictures) "The picture <label> has too many tiles to preview (513)."
  preview_too_many_pixels,    // (pixels) "The picture <label> is too large to preview (its pictures hold N
                              //  pixels in all)."
  preview_heif_refused,       // (HeifFault, found) "<start><heif_fault_reason>"
  preview_undecodable,        // "The picture <label> could not be decoded."
  preview_unexpected_format,  // "The preview of <label> came out in an unexpected format."
  preview_unexpected_size,    // "The preview of <label> came out at an unexpected size."
  // A JPEG copy only (heif_reader.h, exif.h, jpeg_codec.h):
  not_heif,                   // "The file is not a HEIC or HEIF photo."
  heif_unsupported_kind,      // "Cannot read the HEIC photo: this kind of HEIF file is not supported."
  convert_too_large,          // (width, height) "The photo is too large to convert to JPEG (W x H pixels; at
                              //  most <pixel cap> pixels)."
  convert_too_many_pixels,    // (pixels) "The photo is too large to convert to JPEG (its pictures hold N
                              //  pixels in all; at most <twice the pixel cap> pixels)."
  convert_too_many_tiles,     // (pictures) "The photo has too many tiles to convert to JPEG (N tiles; at
                              //  most 512 tiles)."
  heif_refused,               // (HeifFault, found) "Cannot read the HEIC photo: <heif_fault_reason>"
  heif_no_size,               // "Cannot read the HEIC photo: it has no usable image size."
  heif_read_error,            // (heif_error_code, heif_suberror_code) "Cannot read the HEIC photo: the HEIF
                              //  decoder found it damaged (libheif error 2.101)."
  heif_decode_error,          // (heif_error_code, heif_suberror_code) "Cannot decode the HEIC photo: …"
  heif_not_rgb,               // "Cannot decode the HEIC photo: libheif did not return 8-bit RGB pixels."
  exif_outside_block,         // "The photo's EXIF data is damaged: its TIFF header lies outside the block."
  exif_no_tiff_header,        // "The photo's EXIF data is damaged: no TIFF header where the block says."
  exif_too_large,             // (bytes) "The photo's EXIF data is too large for a JPEG file (N bytes; at most
                              //  65,533 fit)."
  jpeg_encode_error,          // (libjpeg's message code) "Cannot encode the JPEG: libjpeg stopped with its
                              //  error 42."
  jpeg_invalid,               // (libjpeg's message code) "The JPEG file is not valid: libjpeg stopped with
                              //  its error 42."
  jpeg_wrong_picture,         // (width, height) "The JPEG file is not valid: it does not hold the photo's
                              //  W x H colour picture."
};
inline constexpr FailureCode kLastFailureCode = FailureCode::jpeg_wrong_picture;

// The step of the confinement (sandbox.h) that failed, for FailureCode::not_confined.
enum class ConfinementStep : uint8_t {
  drop_groups,        // "its groups could not be dropped"
  change_group,       // "its group could not be changed"
  change_user,        // "its user could not be changed"
  core_file,          // "no core file"
  processor_time,     // "the processor-time limit"
  memory,             // "the memory limit"
  threads,            // "the limit of threads"
  address_space,      // "its address space could not be read"
  count_tasks,        // "the tasks of its user could not be counted"
  make_filter,        // "the system-call filter could not be made"
  add_rule,           // "a rule could not be added"
  filter_threads,     // "the filter's threads"
  load_filter,        // "the system-call filter"
};
inline constexpr ConfinementStep kLastConfinementStep = ConfinementStep::load_filter;

inline constexpr size_t kMaxFailureNumbers = 3;

struct Failure {
  FailureCode code = FailureCode::unexpected;
  std::vector<uint64_t> numbers;  // as many as the code carries, at most kMaxFailureNumbers
  bool operator==(const Failure&) const = default;
};

// What the program knows of the request a failure ends: the figures its sentences quote are these,
// never a number the child sent.
struct FailureContext {
  RequestKind kind{};
  std::string_view label;        // the preview's file name, as its sentences name it
  uint64_t max_pixels = 0;       // the request's pixel cap
  uint64_t photo_bytes = 0;      // the length of the photo the request carried
  uint64_t memory_bytes = 0;     // the address space the decode may add (DecodeLimits::memory_bytes)
};

// The numbers of FailureCode::heif_read_error and heif_decode_error for libheif's error code and
// subcode: those, or 0 and 0 for a code of a libheif newer than the program knows (a subcode it does
// not know becomes 0, unspecified).
std::vector<uint64_t> libheif_error_numbers(int code, int subcode);

// The sentence for the person, or nullopt when the failure does not fit the request: a code that no
// decode of its kind makes, or numbers other than the code carries or outside what its decode can
// find (a picture "too large" within the cap, a count over a limit that is not over it, a side of
// 2^32 pixels or more, a libheif or libjpeg code outside the library's range, an errno of no error).
// A sentence holds only the program's words, the context's label and figures in decimal.
std::optional<std::string> failure_sentence(const Failure& failure, const FailureContext& context);

// A decode's failure where it happens, in the child (or a test's process). what() is exactly
// failure_sentence(failure, context); the lower-level error it replaces (a loader's or a library's own
// words, which go to the diagnostic log only) may travel as the cause. A failure that does not fit
// its context is a fault of ours: it is FailureCode::unexpected instead.
class DecodeFailure : public core::RuntimeError {
 public:
  explicit DecodeFailure(Failure failure, const FailureContext& context = {}, std::exception_ptr cause = nullptr);
  const Failure& failure() const noexcept { return failure_; }

 private:
  Failure failure_;
};

}  // namespace photo
