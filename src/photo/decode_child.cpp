// The parent's side of a decode child: start it, hand it the request, read and check its answer within
// the wall time, and word whatever ended it.
#include "photo/decode_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/child_process.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "photo/decode_budget.h"
#include "photo/heif_decode_check.h"
#include "photo/heif_reader.h"
#include "photo/jpeg_layout.h"

namespace photo {
namespace {

using Clock = std::chrono::steady_clock;

struct HookSlot {
  std::mutex mutex;
  DecodeHook hook;
};

HookSlot& hook_slot() {
  static HookSlot* slot = new HookSlot;  // never destroyed: a detached thread may decode at exit
  return *slot;
}

TestOnlyRequest asked_of_hook(RequestKind kind, std::string_view photo) {
  DecodeHook hook;
  {
    HookSlot& slot = hook_slot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    hook = slot.hook;
  }
  return hook ? hook(kind, photo) : TestOnlyRequest{};
}

// The most bytes the JPEG copy of a picture of `size` can take (with no size known, one of `max_pixels`):
// 4 bytes a pixel of whole 16 x 16 blocks, the coding's own ceiling at quality 92 with 4:2:0 (noise,
// the least compressible picture, takes 0.9), and room for what is copied from the photo: its EXIF
// block (one segment, under 64 KiB), its colour profile (no larger than the photo, in segments of
// 65,519 bytes with 18 of their own each) and the markers and tables.
uint64_t jpeg_copy_byte_bound(const HeifPictureSize* size, uint64_t photo_bytes, uint64_t max_pixels) {
  const auto blocks = [](uint64_t side) { return (side + 15) / 16 * 16; };
  const uint64_t pixels = size ? blocks(size->width) * blocks(size->height) : max_pixels;
  return 4 * pixels + photo_bytes + photo_bytes / 65'519 * 18 + (256ull << 10);
}

// Whether the markers walked are those of the JPEG copy of a width x height photo as the child's
// encoder writes it: one baseline or extended sequential frame of that size and three components, one
// scan, and the end of the picture as its last bytes.
bool is_jpeg_of(const JpegMarkerWalk::Found& found, uint64_t width, uint64_t height) {
  return found.started && !found.broken && found.ended && found.after_end == 0 && found.frames == 1 &&
         (found.frame_marker == 0xC0 || found.frame_marker == 0xC1) && found.width == width &&
         found.height == height && found.components.size() == 3 && found.scans == 1;
}

// What the JPEG copy's decode of a picture delivered at `size` may hold at its peak beside the child's
// own share, from what the check counted: the delivered picture as 8-bit RGB, libjpeg's coefficients
// of it (kept whole for its optimised tables) and the JPEG (the bytes per pixel below), and every coded
// picture's planes as the decoder holds them; twice as much a pixel where the samples are deeper than
// 8 bits, which libheif keeps in 16 and converts through 16-bit RGB. Measured against the decode
// children's own peaks (resident, their libraries left out): 99 MB for a 12-megapixel camera photo
// (estimated 133), 296 for a 48-megapixel grid (482), 584 for one of 10 bits (851), 259 for a
// 21-megapixel grid of 10-bit tiles (378), 735 for a 100-megapixel photo (962).
uint64_t jpeg_copy_decode_bytes(const HeifDecodeCost& cost, const HeifPictureSize& size) {
  const bool deep = cost.deepest_bits > 8;
  const uint64_t planes = deep ? cost.coded_pixels * 3 : cost.coded_pixels * 3 / 2;
  return (16ull << 20) + size.width * size.height * (deep ? 14 : 8) + planes;
}

// What a decode child holds besides its decode and the photo's copy: its share of the libraries it
// loads (some 26 MB resident, measured for libheif and for libvips) and its stacks.
constexpr uint64_t kChildBaseBytes = 32ull << 20;

std::string seconds_text(double seconds) {
  if (seconds == 1) return "1 second";
  const auto whole = static_cast<int64_t>(seconds);
  return (static_cast<double>(whole) == seconds ? core::group_thousands(whole) : core::fixed(seconds, 1)) + " seconds";
}

// The names of the program's environment a decode child keeps: where the dynamic loader finds the
// program's libraries, where libvips finds its loaders, and the sanitizers' settings in a test build.
std::vector<std::string> decoder_environment() {
  std::vector<std::string> names = {"LD_LIBRARY_PATH", "VIPSHOME"};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) names.emplace_back(name);
#endif
  return names;
}

// Why a child failed its picture, for the end of the request's sentence: what the program sees of it
// itself. What the child says of its own failure is a failure code (decode_failure.h).
enum class ChildFault { stopped, processor_time, wall_time, invalid_answer };

// One started child and the exchange with it. The wall time runs from the start.
class Exchange {
 public:
  // A child started under `stop` is ended by it (see DecodeStop).
  Exchange(const DecodeLimits& limits, const std::string& failure_start, DecodeStop* stop)
      : limits_(limits),
        failure_start_(failure_start),
        stop_(stop),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(limits.wall_seconds))) {
    core::ChildStart start;
    start.name = kDecodeChildName;
    // The program's id, so that the child can tell whether the program is still there once it has
    // asked to end with it (core::end_with_parent).
    start.arguments = {kDecodeChildFlag, std::to_string(::getpid())};
    // Nothing of the person's session: only what loading the decoders needs.
    start.environment_kind = core::ChildStart::Environment::named;
    start.kept_environment = decoder_environment();
    // glibc's malloc asks for transparent huge pages: a decode touches some hundred megabytes of fresh
    // memory, and faulting it in 4 KiB pages took more than half of a 48-megapixel photo's conversion.
    start.environment = {"GLIBC_TUNABLES=glibc.malloc.hugetlb=1"};
    start.output = core::ChildStart::Output::errors_captured;
    start.channel_failure = "Creating the decoder's channel";
    start.start_failure = "Starting the decoder";
    core::SpawnedChild child;
    try {
      child = core::spawn_child(start);
    } catch (const core::OsError& e) {
      throw core::OsError(failure_start_ + "the decoder could not be started (" + e.message() + ").",
                          e.error_number(), std::current_exception());
    }
    process_ = std::move(child.process);
    channel_.reset(child.channel_fd);
    errors_ = std::make_unique<core::ChildErrors>(child.errors_fd);
    if (stop_ != nullptr) stop_->add(process_);  // a stop come meanwhile has killed it
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Whatever happens, no child outlives its exchange unkilled; one that has not ended yet is reaped
  // later from the list of children. What it wrote to its standard error goes to the log.
  ~Exchange() {
    if (stop_ != nullptr) stop_->remove(process_.get());
    if (!answered_) process_->kill();
    process_->try_reap();
    errors_->drain();
    core::report_child_errors(kDecodeChildName, errors_->line());
  }

  // Sends the whole request; a child that ends or runs out of time meanwhile fails the picture.
  void send(std::string_view frame) {
    while (!frame.empty()) {
      if (!wait_until_ready(POLLOUT)) fail(ChildFault::wall_time);
      const ssize_t n = ::send(channel_.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        frame.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        fail(ended());  // EPIPE, ECONNRESET: the child has gone
      }
    }
  }

  // The body of the next frame, at most `cap` bytes long.
  std::string receive(uint32_t cap) {
    char header[kFrameHeaderBytes];
    read_exactly(header, sizeof header);
    const std::optional<uint32_t> length = frame_length({header, sizeof header}, cap);
    if (!length) fail(ChildFault::invalid_answer);
    std::string body(*length, '\0');
    read_exactly(body.data(), body.size());
    return body;
  }

  // The last answer has arrived: the child ends by itself; one that lingers is killed.
  void finish() {
    answered_ = true;
    if (!process_->wait_for(kEndWait)) end();
  }

  // Ends the exchange with the sentence for `fault`, the child killed first.
  [[noreturn]] void fail(ChildFault fault) {
    end();
    throw core::RuntimeError(failure_start_ + fault_text(fault));
  }

  // Ends the exchange with the child's failure, worded by the program for its request; a failure that
  // does not fit the request is an invalid answer.
  [[noreturn]] void refuse(const Failure& failure, const FailureContext& request) {
    if (!failure_sentence(failure, request)) fail(ChildFault::invalid_answer);
    finish();
    throw DecodeFailure(failure, request);
  }

  // Ends the exchange with what a test-only action found, as the request's failure.
  [[noreturn]] void report(std::string_view findings) {
    finish();
    throw core::RuntimeError(std::string(findings));
  }

 private:
  // How long a child that has answered, or has been killed, is given to end: it normally takes
  // milliseconds; the rest is room for a machine under load.
  static constexpr double kEndWait = 1.0;
  static constexpr double kKilledWait = 10.0;

  void end() {
    process_->kill();
    process_->wait_for(kKilledWait);
  }

  // Waits for the channel, reading the child's standard error meanwhile; false when the wall time
  // has run out.
  bool wait_until_ready(short events) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p[2] = {{channel_.get(), events, 0}, {errors_->fd(), POLLIN, 0}};
      const nfds_t count = errors_->fd() >= 0 ? 2 : 1;
      const int r = ::poll(p, count, static_cast<int>(std::min<int64_t>(left, 60'000)));
      if (r < 0 && errno != EINTR) return true;  // the send or read that follows reports it
      if (r <= 0) continue;
      if (count == 2 && p[1].revents != 0) errors_->drain();
      if (p[0].revents != 0) return true;
    }
  }

  void read_exactly(char* out, size_t size) {
    while (size > 0) {
      if (!wait_until_ready(POLLIN)) fail(ChildFault::wall_time);
      const ssize_t n = ::recv(channel_.get(), out, size, MSG_DONTWAIT);
      if (n > 0) {
        out += n;
        size -= static_cast<size_t>(n);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
        fail(ended());
      }
    }
  }

  // The child closed its channel before its last answer: it is over at once, whether or not it has
  // ended. How it ended says why; a kill that finds it ending already leaves that as it was.
  ChildFault ended() {
    end();
    const int status = process_->status();
    if (!WIFSIGNALED(status)) return ChildFault::stopped;
    if (WTERMSIG(status) == SIGXCPU) return ChildFault::processor_time;
    // A child that ignores SIGXCPU is killed by the kernel a second later, at its hard limit.
    if (WTERMSIG(status) == SIGKILL && limits_.cpu_seconds > 0 && process_->cpu_seconds() >= limits_.cpu_seconds)
      return ChildFault::processor_time;
    return ChildFault::stopped;
  }

  std::string fault_text(ChildFault fault) const {
    switch (fault) {
      case ChildFault::stopped:
        return "the decoder stopped unexpectedly.";
      case ChildFault::processor_time:
        return "it needed more than " + seconds_text(limits_.cpu_seconds) + " of processor time.";
      case ChildFault::wall_time:
        return "it took longer than " + seconds_text(limits_.wall_seconds) + ".";
      case ChildFault::invalid_answer:
        return "the decoder gave an invalid answer.";
    }
    return "the decoder stopped unexpectedly.";
  }

  const DecodeLimits limits_;
  const std::string failure_start_;
  DecodeStop* const stop_;
  const Clock::time_point deadline_;
  std::shared_ptr<core::ChildProcess> process_;
  core::UniqueFd channel_;
  std::unique_ptr<core::ChildErrors> errors_;
  bool answered_ = false;
};

// The exchange of run_in_child, once the child may start: hands each answer but a failure to
// `on_answer`, which returns true for the last one and throws ProtocolError for an answer that does
// not fit.
template <class OnAnswer>
void exchange_with_child(const DecodeRequest& request, const DecodeLimits& limits, const std::string& failure_start,
                         DecodeStop* stop, OnAnswer&& on_answer) {
  std::string frame = encode_request(request);  // before any child: a request that does not fit starts none
  const uint32_t cap = answer_cap(request);

  Exchange exchange(limits, failure_start, stop);
  exchange.send(frame);
  std::string().swap(frame);  // the photo's copy in it is not kept while the child decodes
  for (;;) {
    const std::string body = exchange.receive(cap);
    DecodeAnswer answer;
    bool last = false;
    try {
      answer = decode_answer(body);
      if (answer.kind == AnswerKind::failed)
        exchange.refuse(answer.failure,
                        {request.kind, request.label, request.max_pixels, request.photo.size(), limits.memory_bytes});
      // What a test-only action found reaches the test as the request's failure.
      if (answer.kind == AnswerKind::report && request.test_only != TestOnlyAction::none) exchange.report(answer.bytes);
      last = on_answer(answer);
    } catch (const ProtocolError&) {
      exchange.fail(ChildFault::invalid_answer);
    }
    if (last) break;
  }
  exchange.finish();
}

// Runs `request` in a child and hands each answer but a failure to `on_answer`, which returns true for
// the last one and throws ProtocolError for an answer that does not fit. The child starts once its reservation in the budget is free: the photo's copy, the child's libraries and
// what its decode adds, at most its limit, or `decode_bytes` where that is known to be less. `stop`
// ends the decode (DecodeStopped), whether it waits for room or runs.
template <class OnAnswer>
void run_in_child(DecodeRequest request, DecodeLimits limits, const std::string& failure_start,
                  uint64_t decode_bytes, const DecodeStopPtr& stop, OnAnswer&& on_answer) {
  const TestOnlyRequest test = asked_of_hook(request.kind, request.photo);
  request.test_only = test.action;
  if (test.limits) limits = *test.limits;
  request.address_space_bytes = kAddressSpaceLimited ? limits.memory_bytes : 0;
  request.cpu_seconds = limits.cpu_seconds;
  if (stop && stop->stopped()) throw DecodeStopped();
  const DecodeReservation held(request.photo.size() + kChildBaseBytes + std::min(limits.memory_bytes, decode_bytes),
                               stop.get());
  try {
    exchange_with_child(request, limits, failure_start, stop.get(), on_answer);
  } catch (...) {
    // However the stop's kill looked to the exchange, the decode was stopped, not failed.
    if (stop && stop->stopped()) throw DecodeStopped();
    throw;
  }
}

}  // namespace

DecodedPreview decode_preview(std::string_view picture, uint32_t box_width, uint32_t box_height,
                              uint64_t max_pixels, const std::string& label, const DecodeLimits& limits,
                              const DecodeStopPtr& stop) {
  DecodeRequest request;
  request.kind = RequestKind::preview;
  request.max_pixels = max_pixels;
  request.box_width = box_width;
  request.box_height = box_height;
  request.label = label;
  request.photo = picture;
  DecodedPreview preview;
  // A preview reserves its whole limit: what libvips holds of a picture is not worked out before.
  constexpr uint64_t kWholeLimit = UINT64_MAX;
  run_in_child(request, limits, "The picture " + label + " could not be decoded: ", kWholeLimit, stop,
               [&](const DecodeAnswer& answer) {
    if (answer.kind != AnswerKind::picture || answer.width < 1 || answer.height < 1 || answer.width > box_width ||
        answer.height > box_height)
      throw ProtocolError("not a picture within the box");
    preview.width = static_cast<int>(answer.width);
    preview.height = static_cast<int>(answer.height);
    preview.rgb.assign(answer.bytes.begin(), answer.bytes.end());
    return true;
  });
  return preview;
}

JpegCopy make_jpeg_copy(std::string_view photo, const JpegSink& sink, uint64_t max_pixels, const DecodeLimits& limits,
                        const DecodeStopPtr& stop) {
  // The child checks the photo before libheif reads it, and refuses it in its own words. The program
  // makes the same check, without libheif, to know what the answer must be: a photo whose check finds
  // a fault, or no picture libheif would deliver, has no JPEG copy to believe.
  const HeifDecodeCheck check = check_heif_decode(photo, HeifDecodeStart::primary);
  const HeifPictureSize* expected = !check.fault && check.cost.delivered ? &*check.cost.delivered : nullptr;
  const uint64_t byte_bound = jpeg_copy_byte_bound(expected, photo.size(), max_pixels);
  DecodeRequest request;
  request.kind = RequestKind::jpeg_copy;
  request.max_pixels = max_pixels;
  request.photo = photo;
  JpegCopy copy;
  JpegMarkerWalk walk;
  // Such a photo may only make its child refuse it, or misbehave: it reserves the whole limit.
  const uint64_t decode_bytes = expected ? jpeg_copy_decode_bytes(check.cost, *expected) : UINT64_MAX;
  run_in_child(request, limits, "The photo could not be converted to JPEG: ", decode_bytes, stop,
               [&](const DecodeAnswer& answer) {
    if (answer.kind == AnswerKind::data) {
      // Refused as it comes, before a byte past what such a picture can make reaches the file.
      if (answer.bytes.size() > byte_bound - copy.bytes) throw ProtocolError("more JPEG than the photo can make");
      walk.feed(answer.bytes);
      sink(reinterpret_cast<const uint8_t*>(answer.bytes.data()), answer.bytes.size());
      copy.bytes += answer.bytes.size();
      return false;
    }
    if (answer.kind != AnswerKind::done || answer.total_bytes != copy.bytes || !expected ||
        answer.width != expected->width || answer.height != expected->height ||
        !is_jpeg_of(walk.found(), expected->width, expected->height))
      throw ProtocolError("not the JPEG copy asked for");
    copy.width = answer.width;
    copy.height = answer.height;
    return true;
  });
  return copy;
}

DecoderFacts describe_decoder() {
  DecodeRequest request;
  request.kind = RequestKind::describe;
  DecoderFacts facts;
  // It decodes nothing: its child holds its libraries only.
  run_in_child(request, kPreviewLimits, "The HEIF decoder could not be asked: ", 0, nullptr,
               [&](const DecodeAnswer& answer) {
    if (answer.kind != AnswerKind::decoder) throw ProtocolError("not a description of the decoder");
    facts.hevc = answer.hevc;
    facts.libheif_version = std::string(answer.bytes);
    return true;
  });
  return facts;
}

void set_decode_hook_for_testing(DecodeHook hook) {
  HookSlot& slot = hook_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.hook = std::move(hook);
}

}  // namespace photo
