// The decode child's side: one request, its libraries, its confinement, its answer.
#include "photo/decode_child_main.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "core/child_process.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "photo/decode_child.h"
#include "photo/decode_child_test_only.h"
#include "photo/decode_failure.h"
#include "photo/decode_protocol.h"
#include "photo/exif.h"
#include "photo/heif_library.h"
#include "photo/heif_reader.h"
#include "photo/jpeg_codec.h"
#include "photo/preview_decode.h"
#include "photo/sandbox.h"
#include "photo/vips_runtime.h"

namespace photo {
namespace {

constexpr int kChannel = core::kChildChannelFd;

// Writes the whole frame; a parent that has gone ends the child.
void send_frame(std::string_view frame) {
  while (!frame.empty()) {
    const ssize_t n = ::send(kChannel, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n > 0) {
      frame.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      ::_exit(3);
    }
  }
}

// True when all `size` bytes came in before the channel ended or failed.
bool read_exactly(char* out, size_t size) {
  try {
    return core::read_full(kChannel, out, size, "the channel") == size;
  } catch (const core::OsError&) {
    return false;
  }
}

// The request's frame body, or nullopt when the channel ends or the frame breaks the format.
std::optional<std::string> read_request() {
  char header[kFrameHeaderBytes];
  if (!read_exactly(header, sizeof header)) return std::nullopt;
  const std::optional<uint32_t> length = frame_length({header, sizeof header}, kMaxRequestBytes);
  if (!length) return std::nullopt;
  std::string body(*length, '\0');
  if (!read_exactly(body.data(), body.size())) return std::nullopt;
  return body;
}

// Set once an allocation has failed, on any thread: a decode that fails after that failed for want of
// memory, whatever its library made of the failed allocation.
std::atomic<bool> g_memory_ran_out{false};

// The new-handler of the confined child. libstdc++'s operator new calls it when malloc fails, and so
// does its nothrow form (through the plain one), which libheif uses for its planes and reports as
// some other error ("Unsupported color conversion"). The allocation then fails as it would have.
void note_memory_ran_out() {
  g_memory_ran_out.store(true);
  throw std::bad_alloc();
}

// Writes a line to the child's standard error, which the parent takes into its log as a clean line.
void log_line(std::string_view text) {
  try {
    core::write_all(STDERR_FILENO, std::string(text) + "\n", "the standard error");
  } catch (const core::OsError&) {
    // The parent stopped reading: nobody is left to tell.
  }
}

// The failure the child answers for what the request threw. Only the code and its numbers go to the
// parent; a library's or loader's own words (a failure's cause, an error of no code of ours) go to
// the log.
Failure failure_of(const std::exception_ptr& error) {
  Failure failure{FailureCode::unexpected, {}};
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return Failure{FailureCode::memory, {}};
  } catch (const DecodeFailure& e) {
    failure = e.failure();
    if (e.cause()) log_line(core::error_text(e.cause()));
  } catch (const std::exception& e) {
    log_line(core::error_text(e));
  } catch (...) {
  }
  if (g_memory_ran_out.load()) return Failure{FailureCode::memory, {}};
  return failure;
}

// What the request needs loaded before the filter forbids opening its files: libvips (with the
// loaders it loads as modules, libheif among them) for a preview, libheif and its codecs otherwise.
void load_libraries(RequestKind kind) {
  if (kind == RequestKind::preview) {
    const vips_runtime::Library* started = nullptr;
    try {
      started = &vips_runtime::ensure_started();
    } catch (const core::RuntimeError&) {
      throw DecodeFailure({FailureCode::image_library}, {}, std::current_exception());
    }
    const vips_runtime::Library& vips = *started;
    // The preview is pulled through on one thread (preview_decode.cpp), so a pool of workers as large
    // as the machine's processors would only count against the child's bound on threads. And no code
    // is compiled at run time: the filter refuses executable memory.
    vips.vips_concurrency_set(1);
    vips.vips_vector_set_enabled(FALSE);
  } else {
    heif_library();             // no libheif: the request fails, the loader's reason logged
    libheif_can_decode_hevc();  // starts it, which registers its codecs
  }
}

void answer_preview(const DecodeRequest& request) {
  const DecodedPreview preview = render_preview(request.photo, static_cast<int>(request.box_width),
                                                static_cast<int>(request.box_height), request.max_pixels,
                                                request.label);
  const std::string_view rgb(reinterpret_cast<const char*>(preview.rgb.data()), preview.rgb.size());
  send_frame(picture_frame(static_cast<uint32_t>(preview.width), static_cast<uint32_t>(preview.height), rgb));
}

// The JPEG is made whole and verified by a full decode before its first byte is sent: a copy that
// fails the check never reaches the parent's file.
void answer_jpeg_copy(const DecodeRequest& request) {
  std::string jpeg;
  uint32_t width = 0;
  uint32_t height = 0;
  {
    HeifPhoto decoded = read_heif_photo(request.photo, request.max_pixels);
    const std::string exif = exif_app1_payload(decoded.exif_block());
    JpegSettings settings;
    settings.exif_app1 = exif;
    settings.icc_profile = decoded.icc_profile();
    const RgbPixels pixels = decoded.pixels();
    width = pixels.width;
    height = pixels.height;
    encode_jpeg(pixels, settings, [&jpeg](const uint8_t* data, size_t size) {
      jpeg.append(reinterpret_cast<const char*>(data), size);
    });
  }
  const JpegFacts facts = verify_jpeg(jpeg);
  if (facts.width != width || facts.height != height || facts.components != 3 || !facts.jfif)
    throw DecodeFailure({FailureCode::jpeg_wrong_picture, {width, height}},
                        {RequestKind::jpeg_copy, {}, request.max_pixels, request.photo.size()});
  for (size_t at = 0; at < jpeg.size(); at += kMaxDataBytes)
    send_frame(data_frame(std::string_view(jpeg).substr(at, kMaxDataBytes)));
  send_frame(done_frame(width, height, jpeg.size()));
}

void answer_describe() {
  const char* version = heif_library().heif_get_version();
  send_frame(decoder_frame(libheif_can_decode_hevc(), version != nullptr ? version : ""));
}

void answer(const DecodeRequest& request) {
  if (act_for_test(request, send_frame)) return;
  switch (request.kind) {
    case RequestKind::preview:
      return answer_preview(request);
    case RequestKind::jpeg_copy:
      return answer_jpeg_copy(request);
    case RequestKind::describe:
      return answer_describe();
  }
}

[[noreturn]] void serve(pid_t parent) {
  const std::optional<std::string> body = read_request();
  if (!body) ::_exit(3);
  DecodeRequest request;
  try {
    request = decode_request(*body);
  } catch (const ProtocolError&) {
    ::_exit(3);
  }
  try {
    // Loaded with the program's own rights: its libraries may lie where only its user may read.
    load_libraries(request.kind);
    isolate_decoder();
    // After the change of user, which would cancel it.
    core::end_with_parent(parent);
    confine_decoder(request.address_space_bytes, request.cpu_seconds);
    std::set_new_handler(note_memory_ran_out);
    answer(request);
  } catch (...) {
    send_frame(failed_frame(failure_of(std::current_exception())));
  }
  ::_exit(0);
}

}  // namespace

bool run_decode_child_if_requested(int argc, char** argv, int* exit_code) {
  if (argc < 2 || std::strcmp(argv[1], kDecodeChildFlag) != 0) return false;
  ::prctl(PR_SET_NAME, kDecodeChildName, 0, 0, 0);
  // Started by hand without a channel or the program's id: nothing to serve.
  const std::optional<long long> parent = argc > 2 ? core::parse_whole_number(argv[2]) : std::nullopt;
  if (::fcntl(kChannel, F_GETFD) < 0 || !parent || *parent <= 0) {
    *exit_code = 2;
    return true;
  }
  serve(static_cast<pid_t>(*parent));
}

}  // namespace photo
