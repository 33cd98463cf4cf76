#include "photo/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

// jpeglib.h expects FILE and size_t to be declared already.
#include <jerror.h>
#include <jpeglib.h>

#include "core/errors.h"
#include "photo/decode_failure.h"
#include "photo/decode_protocol.h"

namespace photo {
namespace {

constexpr size_t kIoBufferSize = 1 << 16;

// libjpeg's error manager with the way back into the region that called setjmp. `mgr` comes first:
// libjpeg hands callbacks a pointer to it, which is also a pointer to the whole struct.
struct ErrorState {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

ErrorState* error_state(j_common_ptr cinfo) { return reinterpret_cast<ErrorState*>(cinfo->err); }

[[noreturn]] void jump_out(j_common_ptr cinfo) {
  ErrorState* state = error_state(cinfo);
  (*cinfo->err->format_message)(cinfo, state->message);
  std::longjmp(state->jump, 1);
}

// Replaces libjpeg's exit(): leave through the jump buffer with the formatted text.
void on_error_exit(j_common_ptr cinfo) { jump_out(cinfo); }

// Warnings (level -1) mean damaged or incomplete data: they fail the call like errors do. Trace
// messages (level >= 0) are ignored; nothing is ever printed.
void on_emit_message(j_common_ptr cinfo, int level) {
  if (level < 0) jump_out(cinfo);
}

void on_output_message(j_common_ptr) {}

void install_error_handlers(ErrorState* state) {
  jpeg_std_error(&state->mgr);
  state->mgr.error_exit = on_error_exit;
  state->mgr.emit_message = on_emit_message;
  state->mgr.output_message = on_output_message;
  state->message[0] = '\0';
}

// ---- encoding ----

struct EncodeJob {
  ErrorState err;
  jpeg_compress_struct cinfo;
  jpeg_destination_mgr dest;
  const RgbPixels* pixels;
  const JpegSettings* settings;
  const JpegSink* sink;
  std::exception_ptr sink_error;  // set when the sink threw; the region was then left by longjmp
  JOCTET buffer[kIoBufferSize];
};

EncodeJob* encode_job(j_compress_ptr cinfo) { return static_cast<EncodeJob*>(cinfo->client_data); }

// Hands bytes to the sink. Returns false when the sink threw; the exception is kept in the job.
bool deliver(EncodeJob* job, size_t size) noexcept {
  if (size == 0) return true;
  try {
    (*job->sink)(job->buffer, size);
    return true;
  } catch (...) {
    job->sink_error = std::current_exception();
    return false;
  }
}

void dest_init(j_compress_ptr cinfo) {
  EncodeJob* job = encode_job(cinfo);
  job->dest.next_output_byte = job->buffer;
  job->dest.free_in_buffer = kIoBufferSize;
}

// libjpeg calls this with the whole buffer full, whatever free_in_buffer says.
boolean dest_empty(j_compress_ptr cinfo) {
  EncodeJob* job = encode_job(cinfo);
  if (!deliver(job, kIoBufferSize)) std::longjmp(job->err.jump, 1);
  dest_init(cinfo);
  return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
  EncodeJob* job = encode_job(cinfo);
  if (!deliver(job, kIoBufferSize - job->dest.free_in_buffer)) std::longjmp(job->err.jump, 1);
}

// The C-style region: only trivially destructible locals, so a longjmp back here skips no
// destructor. Returns false after a libjpeg error or a failing sink.
bool run_encode(EncodeJob* job) {
  j_compress_ptr cinfo = &job->cinfo;
  install_error_handlers(&job->err);
  cinfo->err = &job->err.mgr;
  if (setjmp(job->err.jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  cinfo->client_data = job;
  job->dest.init_destination = dest_init;
  job->dest.empty_output_buffer = dest_empty;
  job->dest.term_destination = dest_term;
  cinfo->dest = &job->dest;

  const RgbPixels* px = job->pixels;
  const JpegSettings* settings = job->settings;
  cinfo->image_width = px->width;
  cinfo->image_height = px->height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);  // YCbCr with 2x2 luma sampling (4:2:0), JFIF header on
  jpeg_set_quality(cinfo, settings->quality, TRUE);
  cinfo->optimize_coding = settings->optimize_coding ? TRUE : FALSE;
  jpeg_start_compress(cinfo, TRUE);
  // Markers must follow the JFIF header and precede the first scanline.
  if (!settings->exif_app1.empty())
    jpeg_write_marker(cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(settings->exif_app1.data()),
                      static_cast<unsigned int>(settings->exif_app1.size()));
  if (!settings->icc_profile.empty())
    jpeg_write_icc_profile(cinfo, reinterpret_cast<const JOCTET*>(settings->icc_profile.data()),
                           static_cast<unsigned int>(settings->icc_profile.size()));
  JSAMPROW rows[16];
  while (cinfo->next_scanline < cinfo->image_height) {
    const JDIMENSION first = cinfo->next_scanline;
    const JDIMENSION count = std::min<JDIMENSION>(16, cinfo->image_height - first);
    for (JDIMENSION i = 0; i < count; ++i)
      rows[i] = const_cast<JSAMPROW>(px->data + (first + i) * px->stride);  // libjpeg only reads them
    jpeg_write_scanlines(cinfo, rows, count);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

// ---- verification ----

struct DecodeJob {
  ErrorState err;
  jpeg_decompress_struct cinfo;
  const unsigned char* data;
  unsigned long size;
  JpegFacts facts;
};

// The C-style region of the verification; same rules as run_encode.
bool run_decode(DecodeJob* job) {
  j_decompress_ptr cinfo = &job->cinfo;
  install_error_handlers(&job->err);
  cinfo->err = &job->err.mgr;
  if (setjmp(job->err.jump)) {
    jpeg_destroy_decompress(cinfo);
    return false;
  }
  jpeg_create_decompress(cinfo);
  // At the end of the data libjpeg's memory source warns and supplies an end marker: the warning
  // fails the verification.
  jpeg_mem_src(cinfo, job->data, job->size);

  jpeg_read_header(cinfo, TRUE);
  job->facts.jfif = cinfo->saw_JFIF_marker != 0;
  job->facts.components = cinfo->num_components;
  // Every entropy-coded byte is still decoded; colour conversion and smooth upsampling add nothing
  // to the check, so they are skipped.
  cinfo->out_color_space = cinfo->jpeg_color_space;
  cinfo->do_fancy_upsampling = FALSE;
  cinfo->dct_method = JDCT_IFAST;
  jpeg_start_decompress(cinfo);
  job->facts.width = cinfo->output_width;
  job->facts.height = cinfo->output_height;
  JSAMPARRAY rows = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                                 cinfo->output_width * cinfo->output_components,
                                                 static_cast<JDIMENSION>(cinfo->rec_outbuf_height));
  while (cinfo->output_scanline < cinfo->output_height)
    jpeg_read_scanlines(cinfo, rows, static_cast<JDIMENSION>(cinfo->rec_outbuf_height));
  jpeg_finish_decompress(cinfo);
  jpeg_destroy_decompress(cinfo);
  return true;
}

// libjpeg's error as its message code; its text goes to the log only.
[[noreturn]] void fail(FailureCode code, const ErrorState& err) {
  throw DecodeFailure({code, {static_cast<uint64_t>(err.mgr.msg_code)}}, {RequestKind::jpeg_copy},
                      std::make_exception_ptr(core::RuntimeError(err.message)));
}

}  // namespace

void encode_jpeg(const RgbPixels& pixels, const JpegSettings& settings, const JpegSink& sink) {
  // Value-initialised, so that destroying a half-created libjpeg object after an early error is safe.
  auto job = std::make_unique<EncodeJob>();
  job->pixels = &pixels;
  job->settings = &settings;
  job->sink = &sink;
  if (run_encode(job.get())) return;
  if (job->sink_error) std::rethrow_exception(job->sink_error);
  fail(FailureCode::jpeg_encode_error, job->err);
}

JpegFacts verify_jpeg(std::string_view jpeg) {
  auto job = std::make_unique<DecodeJob>();
  job->data = reinterpret_cast<const unsigned char*>(jpeg.data());
  job->size = static_cast<unsigned long>(jpeg.size());
  if (run_decode(job.get())) return job->facts;
  fail(FailureCode::jpeg_invalid, job->err);
}

}  // namespace photo
