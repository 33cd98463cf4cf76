// The decode child's wire format: how the program and one decode child (decode_child.h) talk over
// their socket pair. The parent sends one request; the child answers with one or more frames and ends.
// Both sides use these functions; nothing here keeps state.
//
// Framing. A frame is a 4-byte little-endian body length, then the body. Every integer in a body is
// little-endian. A reader gives each frame a cap; a frame announcing a longer body, or an empty one,
// breaks the protocol.
//
// Request (parent to child, one frame of at most kMaxRequestBytes):
//   u8  kind                 1 preview, 2 JPEG copy, 3 describe the decoder
//   u8  test-only action     0 none (see TestOnlyAction: the child does that in place of the request)
//   u64 address-space limit  bytes the child may add once its libraries are loaded; 0: no limit
//   u32 processor-time limit seconds; 0: no limit
//   u64 pixel cap            the largest picture (width x height) the decode may make
//   u32 box width, u32 box height   the preview's box (0 for the other kinds)
//   u32 label length, label  the file's name as the preview's sentences name it (UTF-8)
//   the photo's bytes        the rest of the frame (none for describe)
//
// Answers (child to parent):
//   picture  u8 1, u32 width, u32 height, width x height x 3 bytes of RGB     (preview; final)
//   data     u8 2, 1 to kMaxDataBytes bytes of the JPEG, in order              (JPEG copy)
//   done     u8 3, u32 width, u32 height, u64 bytes of JPEG sent in all        (JPEG copy; final)
//   decoder  u8 4, u8 HEVC decoding (0 or 1), the libheif version: digits and dots, at most
//            kMaxVersionBytes, may be empty                                   (describe; final)
//   failed   u8 5, u16 FailureCode, u8 count (at most kMaxFailureNumbers), count x u64 numbers
//            (decode_failure.h)                                               (any request; final)
//   report   u8 6, what a test-only action found (UTF-8, 1 to kMaxReportBytes)   (test-only; final)
// A final frame ends the answer; the child writes nothing after it. A child that ends before its final
// frame has failed the photo; what its end says (a signal, its processor-time limit) is the parent's
// to read. No answer carries a sentence: a failure is a code, which the parent words
// (failure_sentence) after checking its numbers against the request.
//
// The parent trusts nothing of an answer: each frame is checked against its cap and the request (a
// picture no larger than the box and exactly as long as its size says, JPEG data that adds up to what
// `done` counts, a picture within the pixel cap, a failure code it knows). decode_answer() and
// decode_request() throw ProtocolError for anything else.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "photo/decode_failure.h"

namespace photo {

// A frame that breaks the format. Internal to the decode child's two sides; never shown to a person.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class RequestKind : uint8_t { preview = 1, jpeg_copy = 2, describe = 3 };

// What a test asks a decode child to do in place of its request, under the same limits and filter: a
// child that fails in each way the program must survive. Only tests ask for these (see
// set_decode_hook_for_testing).
enum class TestOnlyAction : uint8_t {
  none = 0,
  abort = 1,     // ends by abort()
  allocate = 2,  // allocates 64 MiB past its address-space limit, then reports if it could
  spin = 3,      // loops for ever without a system call
  hang = 4,      // waits for ever without using the processor
  open_file = 5, // opens /proc/self/status and reports "opened" or the errno's name
  lie = 6,       // answers a picture one pixel wider than the box, JPEG data that `done` miscounts, or a
                 // version that is not one
  probe = 7,     // tries what the confinement forbids and reports each outcome, a line each
  session = 8,   // reports what it holds of the program: its environment's names and its descriptors
  chatter = 9,   // writes 64 KiB of control characters and text to its standard error, then does the request
  spin_ignoring_processor_limit = 10,  // ignores SIGXCPU, then loops for ever
  close_channel = 11,                  // closes its channel, then waits for ever
  // A JPEG copy's answers that lie in what they hold, each sent whole, with an end that counts it right:
  lie_oversized = 12,  // 4,096 data frames of 1 MiB of 0xAA
  lie_not_jpeg = 13,   // a page of HTML, at the photo's size
  lie_other_size = 14, // a well-formed JPEG of 1 x 1 pixels, said to be of the photo's size
  answer_photo = 15,   // sends the request's photo as the body of its final frame: an answer a test
                       // made up, such as a failure that lies
};
inline constexpr TestOnlyAction kLastTestOnlyAction = TestOnlyAction::answer_photo;

struct DecodeRequest {
  RequestKind kind = RequestKind::describe;
  TestOnlyAction test_only = TestOnlyAction::none;
  uint64_t address_space_bytes = 0;
  uint32_t cpu_seconds = 0;
  uint64_t max_pixels = 0;
  uint32_t box_width = 0;
  uint32_t box_height = 0;
  std::string label;
  std::string_view photo;  // the bytes stay the sender's (or the received frame's)
};

enum class AnswerKind : uint8_t { picture = 1, data = 2, done = 3, decoder = 4, failed = 5, report = 6 };

struct DecodeAnswer {
  AnswerKind kind = AnswerKind::failed;
  uint32_t width = 0;       // picture, done
  uint32_t height = 0;      // picture, done
  uint64_t total_bytes = 0; // done
  bool hevc = false;        // decoder
  Failure failure;          // failed
  std::string_view bytes;   // picture: the RGB rows; data: the JPEG's bytes; decoder: the version;
                            // report: the findings (a view of the frame's body)
};

inline constexpr uint32_t kFrameHeaderBytes = 4;
// The largest photo a request carries, and the request's frame around it.
inline constexpr uint64_t kMaxRequestPhotoBytes = 64ull << 20;
inline constexpr uint32_t kMaxLabelBytes = 64 * 1024;
inline constexpr uint32_t kMaxRequestBytes = kMaxRequestPhotoBytes + kMaxLabelBytes + 64;
// JPEG data travels in frames of at most this many bytes.
inline constexpr uint32_t kMaxDataBytes = 1 << 20;
inline constexpr uint32_t kMaxReportBytes = 4096;
inline constexpr uint32_t kMaxVersionBytes = 32;
// The largest preview box a request may name: what its picture frame may hold stays far below the
// frame's 32-bit length.
inline constexpr uint32_t kMaxBoxSide = 4096;

// One whole frame (header included) for a request; the photo's bytes are copied into it. Throws
// ProtocolError when the request does not fit the format (a label or photo too long, a box too large).
std::string encode_request(const DecodeRequest& request);
// The request in a frame's body; its views point into `body`.
DecodeRequest decode_request(std::string_view body);

// The header of a frame whose body is `body_bytes` long.
std::string frame_header(uint32_t body_bytes);
// The body length a frame's header (kFrameHeaderBytes long) states, or nullopt when it is 0 or more
// than `cap`.
std::optional<uint32_t> frame_length(std::string_view header, uint32_t cap);
// Whole frames of the answers.
std::string picture_frame(uint32_t width, uint32_t height, std::string_view rgb);
std::string data_frame(std::string_view bytes);
std::string done_frame(uint32_t width, uint32_t height, uint64_t total_bytes);
std::string decoder_frame(bool hevc, std::string_view version);
std::string failed_frame(const Failure& failure);
std::string report_frame(std::string_view findings);

// The answer in a frame's body, checked for its own form only (its kind, its length, a known failure
// code, a version of digits and dots, UTF-8); the parent checks it against its request. Its views
// point into `body`.
DecodeAnswer decode_answer(std::string_view body);

// The largest body an answer to `request` may have: what its final frame or a data frame can hold.
uint32_t answer_cap(const DecodeRequest& request);

}  // namespace photo
