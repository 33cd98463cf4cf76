// Decoding photos where a fault cannot reach the program: every decode of a picture from a phone (the
// preview of a JPEG, PNG or HEIF picture, the JPEG copy of a HEIF photo) runs in a decode child, a
// fresh start of the program (/proc/self/exe) with the hidden first argument kDecodeChildFlag, one
// child per picture. The caller reads the file (its snapshot) and hands over only the bytes; the child
// answers with the preview's pixels or the JPEG's bytes, and the caller writes, syncs and publishes.
//
// The child loads its libraries, then limits itself (address space and processor time, with the
// kernel's limits) and installs a system-call filter that refuses opening files, sockets and programs
// (sandbox.h); the parent ends it after the limit's wall time. The wire format is written down in
// decode_protocol.h, and every answer is checked against its request before it is used.
//
// A child that crashes, is ended by a limit or breaks the protocol costs only its picture: the call
// throws core::RuntimeError with a sentence that begins as the request's failures do
// ("The photo could not be converted to JPEG: " or "The picture <label> could not be decoded: ") and
// says what happened ("the decoder stopped unexpectedly.", "it needed more than 30 seconds of processor
// time.", "it took longer than 120 seconds.", "the decoder gave an invalid answer."); a child that
// cannot be started throws core::OsError with the same beginning. What the decode itself refuses (a
// damaged or too large picture) or fails of (memory: "it needs more memory than a JPEG copy may use
// (1 GiB).", "… than a preview may use (300 MiB).") the child answers as a failure code, never as
// text: the call throws DecodeFailure with the program's own sentence for that code, its numbers
// checked against the request (decode_failure.h); a failure that does not fit the request is an
// invalid answer.
//
// Every call reserves its child's memory in the decode budget (waiting for room), starts its own child
// and waits for it on the calling thread; any thread may call, and several at once. Children are
// started and reaped as core/child_process.h says; each ends with the program (core::end_with_parent),
// and with its DecodeStop.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "photo/decode_protocol.h"
#include "photo/jpeg_codec.h"
#include "photo/preview_decode.h"

namespace core {
class ChildProcess;
}

namespace photo {

// The hidden first argument of a decode child, and its process name.
inline constexpr const char* kDecodeChildFlag = "--varnelo-decode-child";
inline constexpr const char* kDecodeChildName = "Varnelo-decode";

// What one decode child may use.
struct DecodeLimits {
  // Address space the decode may add to the child once its libraries are loaded and the photo is in.
  uint64_t memory_bytes = 0;
  // Processor time of all its threads once its libraries are loaded (the kernel ends it with SIGXCPU).
  uint32_t cpu_seconds = 0;
  // Time from its start to its last answer, after which the parent kills it.
  double wall_seconds = 0;
};

// A preview's limits, per picture, and a JPEG copy's, per photo. An ordinary 48-megapixel 10-bit
// photo takes some 600 MiB and under 3 processor-seconds to convert (measured); its preview comes from
// its thumbnail. The wall time leaves room for a machine busy with other work.
inline constexpr DecodeLimits kPreviewLimits{300ull << 20, 3, 30.0};
inline constexpr DecodeLimits kJpegCopyLimits{1ull << 30, 30, 120.0};

// AddressSanitizer and ThreadSanitizer reserve terabytes of address space: under them a child's
// address space is left unbounded (its processor time is still limited).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceLimited = false;
#else
inline constexpr bool kAddressSpaceLimited = true;
#endif

// The stop of a set of decodes: a transfer run's, or the preview loader's. stop() ends at once, through
// their pidfds, the decode children started under it that still run, and every decode asked for under
// it afterwards before its child starts (also one still waiting for room in the memory budget). Final.
// Shared by shared_ptr between the one who stops and the decodes; every member is thread-safe.
class DecodeStop {
 public:
  void stop();
  bool stopped() const;

  // For the decodes themselves: a running child is registered while it runs; registering fails (and
  // kills the child) once the stop has come.
  bool add(const std::shared_ptr<core::ChildProcess>& child);
  void remove(const core::ChildProcess* child);

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;                                   // guarded by mutex_
  std::vector<std::shared_ptr<core::ChildProcess>> running_;  // guarded by mutex_
};
using DecodeStopPtr = std::shared_ptr<DecodeStop>;

// What a decode throws when its stop ended it: no failure of the photo, so it derives from
// std::exception only, like a transfer's stop, and no handler of errors takes it for one.
class DecodeStopped : public std::exception {
 public:
  const char* what() const noexcept override { return "The decode was stopped."; }
};

// The memory the decode children of the program may hold at once: 2 GiB, or half the memory the
// machine has available (MemAvailable when the first decode asks) where that is less. Each decode
// reserves what it may use before its child starts (the photo's copy in the child, the child's own
// libraries and what its decode may add: see make_jpeg_copy and decode_preview) and gives it back when
// the child has ended. A decode that does not fit waits for room, in the order the decodes asked; one
// that needs more than the whole budget waits until no other holds any, then runs alone.
uint64_t decode_budget_bytes();
// Tests only: sets the budget (0: as above), and tells how many decodes wait for room.
void set_decode_budget_for_testing(uint64_t bytes);
size_t decodes_waiting_for_testing();

// The preview of the picture in `picture` (JPEG, PNG or HEIF, recognised from the content), fitted to
// box_width x box_height (see preview_decode.h, whose sentences a refusal is). `label` names the file
// in the sentences. Answers a picture of at least 1 x 1 pixels within the box, exactly as large as it
// says.
// Throws DecodeStopped when `stop` (if given) ends it.
DecodedPreview decode_preview(std::string_view picture, uint32_t box_width, uint32_t box_height,
                              uint64_t max_pixels, const std::string& label,
                              const DecodeLimits& limits = kPreviewLimits, const DecodeStopPtr& stop = nullptr);

// The JPEG copy of the HEIF photo in `photo` (see heif_reader.h for the decode, jpeg_codec.h for the
// encoding): handed to `sink` in order, as it arrives. The child verifies the JPEG by a full decode
// before it sends the first byte. The program makes the photo's HEIF check itself first
// (heif_decode_check.h): the JPEG must be of the size the check says libheif delivers, and its bytes
// are refused (an invalid answer) as they arrive once they pass what a picture of that size can take,
// so `sink` never gets more; at its end the bytes must walk (jpeg_layout.h) as one sequential frame of
// that size and three components, one scan and nothing after the end of the picture. A photo whose
// check finds a fault, or no picture libheif would deliver, has no JPEG to believe: its child may only
// refuse it. The decode reserves in the budget what the check says it needs, up to its limit.
// Returns the picture's size and the bytes handed over. What `sink` throws ends the child and passes
// on unchanged; throws DecodeStopped when `stop` (if given) ends it.
struct JpegCopy {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t bytes = 0;
};
JpegCopy make_jpeg_copy(std::string_view photo, const JpegSink& sink, uint64_t max_pixels,
                        const DecodeLimits& limits = kJpegCopyLimits, const DecodeStopPtr& stop = nullptr);

// What the child's libheif decodes: whether it has an HEVC decoder, and its version ("" when it
// reports none; a version other than digits and dots is an invalid answer). Throws as the calls above
// (beginning "The HEIF decoder could not be asked: "); DecodeFailure "The HEIF codec could not be
// loaded. libheif.so.1 is missing or cannot be used." when the child finds no libheif.
struct DecoderFacts {
  bool hevc = false;
  std::string libheif_version;
};
DecoderFacts describe_decoder();

// Test hook: asked with each request's kind and photo before its child starts; a test-only action it
// answers replaces what the child does (under the same limits and filter), and limits it answers
// replace the request's. One hook for the process, called on the requesting thread; an empty function
// removes it.
struct TestOnlyRequest {
  TestOnlyAction action = TestOnlyAction::none;
  std::optional<DecodeLimits> limits;
};
using DecodeHook = std::function<TestOnlyRequest(RequestKind kind, std::string_view photo)>;
void set_decode_hook_for_testing(DecodeHook hook);

}  // namespace photo
