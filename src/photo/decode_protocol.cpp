/*
 * Turns requests and answers into length-prefixed binary frames and reads frame bodies back,
 * checking lengths and ranges on the way. The encoders share one path: frame_start leaves room for
 * the header, the put_ helpers append fields, and framed writes the length in last. A receiver
 * passes the header to frame_length, then gives the body alone to decode_request or decode_answer,
 * where a Reader consumes the fields in the order they were written. The two sides of a frame must
 * therefore change together. Photo and answer bytes come out as views, so the body must outlive
 * them.
 */
#include "photo/decode_protocol.h"

#include <algorithm>

#include "core/text.h"

namespace photo {
namespace {

void put_u8(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

// Shifting bytes out one at a time fixes the wire order whatever the machine's own is: 0x0112 goes
// out as 12 01.
void put_u16(std::string& out, uint16_t value) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads a body front to back; every read is bounded by what is left.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
  uint16_t u16() { return static_cast<uint16_t>(little_endian(take(2))); }
  uint32_t u32() { return static_cast<uint32_t>(little_endian(take(4))); }
  uint64_t u64() { return little_endian(take(8)); }
  std::string_view take(size_t count) {
    // Without this check substr would quietly return a shorter piece, and u8() would index an
    // empty view. A refused take leaves rest_ as it was.
    if (count > rest_.size()) throw ProtocolError("a frame ends early");
    const std::string_view part = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return part;
  }
  std::string_view rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }
  void finish() const {
    if (!rest_.empty()) throw ProtocolError("a frame holds more than its content");
  }

 private:
  static uint64_t little_endian(std::string_view bytes) {
    uint64_t value = 0;
    // Runs from the last byte, the most significant, to the first: 2C 01 00 00 gives 0, 0, 1, then
    // 1 * 256 + 44 = 300. The cast matters where char is signed: FF would otherwise widen to a
    // negative number and set the higher bits too.
    for (size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
    return value;
  }

  std::string_view rest_;
};

// A frame begins with room for its header, so that its body is written once, in place.
std::string frame_start(size_t body_room = 0) {
  std::string frame(kFrameHeaderBytes, '\0');
  // The room only saves reallocations; a body that outgrows it is still written whole.
  frame.reserve(kFrameHeaderBytes + body_room);
  return frame;
}

// The frame with its header filled in from the length of the body after it.
std::string framed(std::string frame) {
  // Four placeholder bytes give way to four length bytes, so the body does not move. The length
  // leaves out the header and must fit in 32 bits.
  frame.replace(0, kFrameHeaderBytes, frame_header(static_cast<uint32_t>(frame.size() - kFrameHeaderBytes)));
  return frame;
}

void require_text(std::string_view text, size_t min, size_t max) {
  // Both limits count bytes, not characters.
  if (text.size() < min || text.size() > max || !core::is_valid_utf8(text))
    throw ProtocolError("a frame's text is not what it may be");
}

// A version as libheif states its own ("1.15.1"): digits and dots only.
void require_version(std::string_view version) {
  // An empty version passes, since all_of holds for an empty range.
  if (version.size() > kMaxVersionBytes ||
      !std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    throw ProtocolError("a version that is not digits and dots");
}

Failure read_failure(Reader& in) {
  Failure failure;
  const uint16_t code = in.u16();
  // The raw number is checked before the cast, so a Failure read here holds no code outside the
  // known range.
  if (code < 1 || code > static_cast<uint16_t>(kLastFailureCode)) throw ProtocolError("an unknown failure code");
  failure.code = static_cast<FailureCode>(code);
  const uint8_t count = in.u8();
  if (count > kMaxFailureNumbers) throw ProtocolError("a failure with too many numbers");
  for (uint8_t i = 0; i < count; ++i) failure.numbers.push_back(in.u64());
  return failure;
}

}  // namespace

std::string frame_header(uint32_t body_bytes) {
  std::string header;
  put_u32(header, body_bytes);
  return header;
}

std::optional<uint32_t> frame_length(std::string_view header, uint32_t cap) {
  // A header shorter than four bytes throws ProtocolError here instead of giving nullopt.
  const uint32_t length = Reader(header).u32();
  if (length == 0 || length > cap) return std::nullopt;
  return length;
}

std::string encode_request(const DecodeRequest& request) {
  // The same size limits decode_request applies on the other side, checked before anything is
  // copied.
  if (request.label.size() > kMaxLabelBytes || request.photo.size() > kMaxRequestPhotoBytes ||
      request.box_width > kMaxBoxSide || request.box_height > kMaxBoxSide)
    throw ProtocolError("the request does not fit the format");
  // The fixed fields take 34 bytes (1 + 1 + 8 + 4 + 8 + 4 + 4 + 4), so 64 leaves slack and a large
  // photo is appended without the string growing.
  std::string body = frame_start(64 + request.label.size() + request.photo.size());
  put_u8(body, static_cast<uint8_t>(request.kind));
  put_u8(body, static_cast<uint8_t>(request.test_only));
  put_u64(body, request.address_space_bytes);
  put_u32(body, request.cpu_seconds);
  put_u64(body, request.max_pixels);
  put_u32(body, request.box_width);
  put_u32(body, request.box_height);
  // Only the label carries its own length. The photo runs to the end of the frame, so it has to
  // stay the last field.
  put_u32(body, static_cast<uint32_t>(request.label.size()));
  body += request.label;
  body += request.photo;
  return framed(std::move(body));
}

DecodeRequest decode_request(std::string_view body) {
  if (body.size() > kMaxRequestBytes) throw ProtocolError("a request is too long");
  Reader in(body);
  DecodeRequest request;
  const uint8_t kind = in.u8();
  // The bounds are the first and last RequestKind values; a new kind needs the upper one raised.
  if (kind < 1 || kind > 3) throw ProtocolError("an unknown request");
  request.kind = static_cast<RequestKind>(kind);
  const uint8_t test_only = in.u8();
  if (test_only > static_cast<uint8_t>(kLastTestOnlyAction)) throw ProtocolError("an unknown test-only action");
  request.test_only = static_cast<TestOnlyAction>(test_only);
  request.address_space_bytes = in.u64();
  request.cpu_seconds = in.u32();
  request.max_pixels = in.u64();
  request.box_width = in.u32();
  request.box_height = in.u32();
  if (request.box_width > kMaxBoxSide || request.box_height > kMaxBoxSide) throw ProtocolError("a box too large");
  const uint32_t label_bytes = in.u32();
  if (label_bytes > kMaxLabelBytes) throw ProtocolError("a label too long");
  // The label is copied, while the photo below stays a view into the body.
  request.label = std::string(in.take(label_bytes));
  // Takes whatever follows the label, possibly nothing, so no bytes are left over for finish() to
  // refuse.
  request.photo = in.rest();
  if (request.photo.size() > kMaxRequestPhotoBytes) throw ProtocolError("a photo too long");
  return request;
}

std::string picture_frame(uint32_t width, uint32_t height, std::string_view rgb) {
  // Nine bytes are the kind and the two sizes. The caller must pass width * height * 3 bytes of
  // pixels, or decode_answer refuses the frame: a 2 x 2 picture has 12, for a body of 21.
  std::string body = frame_start(9 + rgb.size());
  put_u8(body, static_cast<uint8_t>(AnswerKind::picture));
  put_u32(body, width);
  put_u32(body, height);
  body += rgb;
  return framed(std::move(body));
}

std::string data_frame(std::string_view bytes) {
  std::string body = frame_start(1 + bytes.size());
  put_u8(body, static_cast<uint8_t>(AnswerKind::data));
  body += bytes;
  return framed(std::move(body));
}

std::string done_frame(uint32_t width, uint32_t height, uint64_t total_bytes) {
  std::string body = frame_start();
  put_u8(body, static_cast<uint8_t>(AnswerKind::done));
  put_u32(body, width);
  put_u32(body, height);
  put_u64(body, total_bytes);
  return framed(std::move(body));
}

std::string decoder_frame(bool hevc, std::string_view version) {
  std::string body = frame_start();
  put_u8(body, static_cast<uint8_t>(AnswerKind::decoder));
  put_u8(body, hevc ? 1 : 0);
  body += version.substr(0, kMaxVersionBytes);
  return framed(std::move(body));
}

std::string failed_frame(const Failure& failure) {
  std::string body = frame_start(4 + 8 * kMaxFailureNumbers);
  put_u8(body, static_cast<uint8_t>(AnswerKind::failed));
  put_u16(body, static_cast<uint16_t>(failure.code));
  // Numbers past the limit are dropped, and the count written is the reduced one, so it matches
  // the numbers that follow.
  const size_t count = std::min(failure.numbers.size(), kMaxFailureNumbers);
  put_u8(body, static_cast<uint8_t>(count));
  for (size_t i = 0; i < count; ++i) put_u64(body, failure.numbers[i]);
  return framed(std::move(body));
}

std::string report_frame(std::string_view findings) {
  std::string body = frame_start();
  put_u8(body, static_cast<uint8_t>(AnswerKind::report));
  body += findings.substr(0, kMaxReportBytes);
  return framed(std::move(body));
}

DecodeAnswer decode_answer(std::string_view body) {
  Reader in(body);
  DecodeAnswer answer;
  switch (const uint8_t kind = in.u8()) {
    case static_cast<uint8_t>(AnswerKind::picture): {
      answer.kind = AnswerKind::picture;
      answer.width = in.u32();
      answer.height = in.u32();
      // Bounding the sides first keeps the byte count below at 4096 * 4096 * 3 = 50,331,648 or
      // less. The product is made in 64 bits, and take() refuses a body with fewer pixels than
      // that.
      if (answer.width > kMaxBoxSide || answer.height > kMaxBoxSide) throw ProtocolError("a picture too large");
      answer.bytes = in.take(uint64_t{answer.width} * answer.height * 3);
      break;
    }
    case static_cast<uint8_t>(AnswerKind::data):
      answer.kind = AnswerKind::data;
      answer.bytes = in.rest();
      if (answer.bytes.empty() || answer.bytes.size() > kMaxDataBytes) throw ProtocolError("a data frame of a wrong size");
      break;
    case static_cast<uint8_t>(AnswerKind::done):
      answer.kind = AnswerKind::done;
      answer.width = in.u32();
      answer.height = in.u32();
      answer.total_bytes = in.u64();
      break;
    case static_cast<uint8_t>(AnswerKind::decoder): {
      answer.kind = AnswerKind::decoder;
      const uint8_t hevc = in.u8();
      if (hevc > 1) throw ProtocolError("a flag that is neither 0 nor 1");
      answer.hevc = hevc == 1;
      answer.bytes = in.rest();
      require_version(answer.bytes);
      break;
    }
    case static_cast<uint8_t>(AnswerKind::failed):
      answer.kind = AnswerKind::failed;
      answer.failure = read_failure(in);
      break;
    case static_cast<uint8_t>(AnswerKind::report):
      answer.kind = AnswerKind::report;
      answer.bytes = in.rest();
      require_text(answer.bytes, 1, kMaxReportBytes);
      break;
    default:
      throw ProtocolError("an unknown answer " + std::to_string(kind));
  }
  // Refuses extra bytes after fixed layouts: a done body must be exactly 17 bytes. Kinds that end
  // with rest() pass at once.
  in.finish();
  return answer;
}

uint32_t answer_cap(const DecodeRequest& request) {
  // The floor for each kind is 4,097 bytes, the kind byte and the longest report, because a
  // test-only report may come in place of the usual answer.
  uint64_t cap = 1 + kMaxReportBytes;
  // A 100 x 50 box raises the cap to 9 + 15,000 = 15,009; a 20 x 20 box needs only 1,209, so the
  // floor stays.
  if (request.kind == RequestKind::preview)
    cap = std::max<uint64_t>(cap, 9 + uint64_t{request.box_width} * request.box_height * 3);
  if (request.kind == RequestKind::jpeg_copy) cap = std::max<uint64_t>(cap, 1 + kMaxDataBytes);
  // Fits in 32 bits as long as the box sides are within kMaxBoxSide, which gives at most
  // 50,331,657. This function does not check them itself.
  return static_cast<uint32_t>(cap);
}

}  // namespace photo
