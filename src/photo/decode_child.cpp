// The parent's side of a decode child: start it, hand it the request, read and check its answer within
// the wall time, and word whatever ended it.
#include "photo/decode_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/child_process.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"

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
  Exchange(const DecodeLimits& limits, const std::string& failure_start)
      : limits_(limits),
        failure_start_(failure_start),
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
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Whatever happens, no child outlives its exchange unkilled; one that has not ended yet is reaped
  // later from the list of children. What it wrote to its standard error goes to the log.
  ~Exchange() {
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
  const Clock::time_point deadline_;
  std::shared_ptr<core::ChildProcess> process_;
  core::UniqueFd channel_;
  std::unique_ptr<core::ChildErrors> errors_;
  bool answered_ = false;
};

// Runs `request` in a child and hands each answer but a failure to `on_answer`, which returns true
// for the last one and throws ProtocolError for an answer that does not fit.
template <class OnAnswer>
void run_in_child(DecodeRequest request, DecodeLimits limits, const std::string& failure_start,
                  OnAnswer&& on_answer) {
  const TestOnlyRequest test = asked_of_hook(request.kind, request.photo);
  request.test_only = test.action;
  if (test.limits) limits = *test.limits;
  request.address_space_bytes = kAddressSpaceLimited ? limits.memory_bytes : 0;
  request.cpu_seconds = limits.cpu_seconds;
  std::string frame = encode_request(request);  // before any child: a request that does not fit starts none
  const uint32_t cap = answer_cap(request);

  Exchange exchange(limits, failure_start);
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

}  // namespace

DecodedPreview decode_preview(std::string_view picture, uint32_t box_width, uint32_t box_height,
                              uint64_t max_pixels, const std::string& label, const DecodeLimits& limits) {
  DecodeRequest request;
  request.kind = RequestKind::preview;
  request.max_pixels = max_pixels;
  request.box_width = box_width;
  request.box_height = box_height;
  request.label = label;
  request.photo = picture;
  DecodedPreview preview;
  run_in_child(request, limits, "The picture " + label + " could not be decoded: ", [&](const DecodeAnswer& answer) {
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

JpegCopy make_jpeg_copy(std::string_view photo, const JpegSink& sink, uint64_t max_pixels, const DecodeLimits& limits) {
  DecodeRequest request;
  request.kind = RequestKind::jpeg_copy;
  request.max_pixels = max_pixels;
  request.photo = photo;
  JpegCopy copy;
  run_in_child(request, limits, "The photo could not be converted to JPEG: ", [&](const DecodeAnswer& answer) {
    if (answer.kind == AnswerKind::data) {
      sink(reinterpret_cast<const uint8_t*>(answer.bytes.data()), answer.bytes.size());
      copy.bytes += answer.bytes.size();
      return false;
    }
    if (answer.kind != AnswerKind::done || answer.total_bytes != copy.bytes || copy.bytes == 0 || answer.width < 1 ||
        answer.height < 1 || uint64_t{answer.width} * answer.height > max_pixels)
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
  run_in_child(request, kPreviewLimits, "The HEIF decoder could not be asked: ", [&](const DecodeAnswer& answer) {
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
