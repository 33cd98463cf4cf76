#include "device/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/text.h"

namespace wirehand {
namespace {

enum Tag : uint8_t {
  kNone = 0x00,
  kFalse = 0x01,
  kTrue = 0x02,
  kInt = 0x03,
  kUInt = 0x04,
  kDouble = 0x05,
  kText = 0x06,
  kBytes = 0x07,
  kDate = 0x08,
  kList = 0x09,
  kMap = 0x0A,
};

// Text and bytes at least this long are sent straight from the value instead of being copied.
constexpr size_t kInlineLimit = 16 * 1024;
constexpr size_t kHeaderBytes = 4;

[[noreturn]] void fail_corrupt(const std::string& reason) {
  throw core::NativeDeviceError("Device channel message is corrupt: " + reason);
}

[[noreturn]] void fail_too_large(uint64_t bytes) {
  throw UncarriableValue("Device channel message is too large (" + std::to_string(bytes) + " bytes)");
}

[[noreturn]] void fail_frame_too_large(uint64_t bytes) {
  throw core::NativeDeviceError("Device channel message is too large (" + std::to_string(bytes) + " bytes)");
}

[[noreturn]] void fail_os(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  throw core::NativeDeviceError(std::string("Device channel failed: ") + text);
}

bool is_plain_end(int err) { return err == EPIPE || err == ECONNRESET; }

void put_u32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}

uint64_t get_le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// An encoded message as small bytes of its own (`own`, header first) interleaved with large blobs that
// still live in the value: blob i goes after own[0, blobs[i].own_end).
class Encoded {
 public:
  struct Blob {
    size_t own_end;
    const char* data;
    size_t size;
  };

  explicit Encoded(const core::Value& value) {
    own_.assign(kHeaderBytes, '\0');
    encode(value, 0);
    const uint64_t payload = total_ - kHeaderBytes;
    if (payload > kMaxMessageBytes) fail_too_large(payload);
    for (size_t i = 0; i < kHeaderBytes; ++i) own_[i] = static_cast<char>((payload >> (8 * i)) & 0xFF);
  }

  std::string flatten() const {
    std::string out;
    out.reserve(total_);
    size_t from = 0;
    for (const auto& blob : blobs_) {
      out.append(own_, from, blob.own_end - from);
      out.append(blob.data, blob.size);
      from = blob.own_end;
    }
    out.append(own_, from);
    return out;
  }

  // The message as consecutive pieces, in order.
  std::vector<iovec> pieces() const {
    std::vector<iovec> out;
    size_t from = 0;
    auto add = [&out](const char* p, size_t n) {
      if (n > 0) out.push_back({const_cast<char*>(p), n});
    };
    for (const auto& blob : blobs_) {
      add(own_.data() + from, blob.own_end - from);
      add(blob.data, blob.size);
      from = blob.own_end;
    }
    add(own_.data() + from, own_.size() - from);
    return out;
  }

 private:
  void tag(Tag t) {
    own_.push_back(static_cast<char>(t));
    ++total_;
  }

  void length(size_t n) {
    // The payload cap is far below 4 GiB, so any length that needs more is already too large.
    if (n > kMaxMessageBytes) fail_too_large(n);
    put_u32(own_, static_cast<uint32_t>(n));
    total_ += 4;
  }

  void blob(const std::string& data) {
    length(data.size());
    if (data.size() >= kInlineLimit) {
      blobs_.push_back({own_.size(), data.data(), data.size()});
    } else {
      own_.append(data);
    }
    total_ += data.size();
    if (total_ > kHeaderBytes + uint64_t{kMaxMessageBytes}) fail_too_large(total_ - kHeaderBytes);
  }

  void text(const std::string& s) {
    if (!core::is_valid_utf8(s)) throw UncarriableValue("Device channel cannot carry text that is not UTF-8");
    blob(s);
  }

  void container_depth(int depth) {
    if (depth >= kMaxNestingDepth) throw UncarriableValue("Device channel cannot carry values nested deeper than 64");
  }

  void encode(const core::Value& v, int depth) {
    using K = core::Value::Kind;
    switch (v.kind()) {
      case K::None: tag(kNone); return;
      case K::Bool: tag(v.as_bool() ? kTrue : kFalse); return;
      case K::Int:
        tag(kInt);
        put_u64(own_, static_cast<uint64_t>(v.as_int()));
        total_ += 8;
        return;
      case K::UInt:
        tag(kUInt);
        put_u64(own_, v.as_uint());
        total_ += 8;
        return;
      case K::Double: {
        tag(kDouble);
        uint64_t bits;
        const double d = v.as_double();
        std::memcpy(&bits, &d, sizeof bits);
        put_u64(own_, bits);
        total_ += 8;
        return;
      }
      case K::Text: tag(kText); text(v.as_text()); return;
      case K::Bytes: tag(kBytes); blob(v.as_bytes().data); return;
      case K::Date:
        tag(kDate);
        put_u64(own_, static_cast<uint64_t>(v.as_date().micros));
        total_ += 8;
        return;
      case K::List:
        container_depth(depth);
        tag(kList);
        length(v.as_list().size());
        for (const auto& item : v.as_list()) encode(item, depth + 1);
        return;
      case K::Map:
        container_depth(depth);
        tag(kMap);
        length(v.as_map().size());
        for (const auto& [key, item] : v.as_map()) {
          text(key);
          encode(item, depth + 1);
        }
        return;
    }
  }

  std::string own_;
  std::vector<Blob> blobs_;
  uint64_t total_ = kHeaderBytes;
};

// Where the decoder's bytes come from. read() delivers exactly n bytes or throws.
class Source {
 public:
  virtual ~Source() = default;
  virtual void read(char* dst, size_t n) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  void read(char* dst, size_t n) override {
    // The decoder checks every length against the frame first, so this never runs short.
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

struct TimedOut {};

// Reads a socket for one message. Bytes are taken in through a small buffer (ReadAhead), which, when
// the caller keeps it from message to message, may take in more than the current frame: a small
// message then arrives with its header in one recv. Large reads go straight to their destination.
class SocketSource : public Source {
 public:
  SocketSource(int fd, std::optional<Clock::time_point> deadline, ReadAhead& ahead, bool may_read_past_frame)
      : fd_(fd), deadline_(deadline), ahead_(ahead), past_frame_(may_read_past_frame) {}

  // Bytes of the current frame not yet taken: still in the socket or in the buffer.
  void set_frame_left(size_t n) { frame_left_ = n; }

  void read(char* dst, size_t n) override {
    frame_left_ -= n;  // the decoder never asks for more than the frame holds
    const size_t have = std::min(n, ahead_.end - ahead_.pos);
    if (have > 0) {
      std::memcpy(dst, ahead_.data.get() + ahead_.pos, have);
      ahead_.pos += have;
      dst += have;
      n -= have;
    }
    if (n >= ReadAhead::kBytes) {
      // The buffer is empty here, so what is left of this read is still in the socket.
      while (n > 0) {
        const size_t got = receive(dst, n);
        dst += got;
        n -= got;
      }
      return;
    }
    if (n == 0) return;
    if (!ahead_.data) ahead_.data = std::make_unique<char[]>(ReadAhead::kBytes);
    ahead_.pos = 0;
    ahead_.end = 0;
    // Without read-ahead, only the bytes of this frame not yet read may be taken.
    const size_t want = past_frame_ ? ReadAhead::kBytes : std::min(ReadAhead::kBytes, frame_left_ + n);
    while (ahead_.end < n) ahead_.end += receive(ahead_.data.get() + ahead_.end, want - ahead_.end);
    std::memcpy(dst, ahead_.data.get(), n);
    ahead_.pos = n;
  }

 private:
  // One recv of at most max bytes (at least one), waiting until the deadline.
  //
  // The waiting is done by poll() for POLLIN, never by a blocking recv: whenever the peer takes in a
  // message of ours, the kernel wakes everything that sleeps on our socket (to say there is room to
  // write), and only poll's wait for POLLIN passes that wake-up by. On a request/reply channel the peer
  // does that while we wait, every time, and a needless wake-up costs more than the poll.
  size_t receive(char* dst, size_t max) {
    // A message is awaited right after a request or reply was sent, so the first read would only find
    // nothing.
    if (first_wait_) wait_readable();
    first_wait_ = false;
    for (;;) {
      const ssize_t got = ::recv(fd_, dst, max, MSG_DONTWAIT);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) throw ChannelEnded();
      const int err = errno;
      if (err == EINTR) continue;
      if (is_plain_end(err)) throw ChannelEnded();
      if (err != EAGAIN && err != EWOULDBLOCK) fail_os(err);
      wait_readable();
    }
  }

  void wait_readable() {
    for (;;) {
      int timeout_ms = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, std::numeric_limits<int>::max()));
      }
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, timeout_ms);
      if (r > 0) return;  // readable, ended or failed: recv tells which
      if (r == 0 && timeout_ms == 0) throw TimedOut{};  // what has arrived by the deadline still counts
      if (r == 0) continue;
      if (errno != EINTR) fail_os(errno);
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
  ReadAhead& ahead_;
  bool past_frame_;
  size_t frame_left_ = 0;
  bool first_wait_ = true;
};

class Decoder {
 public:
  Decoder(Source& source, size_t length, BytesTarget* target)
      : source_(source), left_(length), target_(target) {}

  core::Value value(int depth) {
    const uint8_t t = u8();
    switch (t) {
      case kNone: return core::Value();
      case kFalse: return core::Value(false);
      case kTrue: return core::Value(true);
      case kInt: return core::Value(static_cast<long long>(static_cast<int64_t>(u64())));
      case kUInt: {
        const uint64_t u = u64();
        if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
          fail_corrupt("unsigned integer within the signed range");
        return core::Value(static_cast<unsigned long long>(u));
      }
      case kDouble: {
        const uint64_t bits = u64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return core::Value(d);
      }
      case kText: return core::Value(text());
      case kBytes:
        if (target_ != nullptr) return blob_into_target();
        return core::Value(core::Bytes{blob()});
      case kDate: return core::Value(core::DateTime{static_cast<int64_t>(u64())});
      case kList: {
        nest(depth);
        const uint32_t count = u32();
        if (count > left_) fail_corrupt("list count exceeds the message");
        core::ValueList list;
        list.reserve(std::min<uint32_t>(count, 4096));
        for (uint32_t i = 0; i < count; ++i) list.push_back(value(depth + 1));
        return core::Value(std::move(list));
      }
      case kMap: {
        nest(depth);
        const uint32_t count = u32();
        // Each pair takes at least a key length and a tag.
        if (count > left_ / 5) fail_corrupt("map count exceeds the message");
        std::vector<core::ValueMap::Item> items;
        items.reserve(std::min<uint32_t>(count, 4096));
        for (uint32_t i = 0; i < count; ++i) {
          std::string key = text();
          items.emplace_back(std::move(key), value(depth + 1));
        }
        std::optional<core::ValueMap> map = core::ValueMap::from_items(std::move(items), core::RepeatedKeys::Refuse);
        if (!map) fail_corrupt("repeated map key");
        return core::Value(std::move(*map));
      }
      default: {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", t);
        fail_corrupt(std::string("unknown value tag ") + hex);
      }
    }
  }

  size_t left() const { return left_; }

 private:
  void take(char* dst, size_t n) {
    if (n > left_) fail_corrupt("truncated value");
    source_.read(dst, n);
    left_ -= n;
  }

  uint8_t u8() {
    unsigned char b;
    take(reinterpret_cast<char*>(&b), 1);
    return b;
  }

  uint32_t u32() {
    unsigned char b[4];
    take(reinterpret_cast<char*>(b), 4);
    return static_cast<uint32_t>(get_le(b, 4));
  }

  uint64_t u64() {
    unsigned char b[8];
    take(reinterpret_cast<char*>(b), 8);
    return get_le(b, 8);
  }

  std::string blob() {
    const uint32_t n = u32();
    if (n > left_) fail_corrupt("length exceeds the message");
    std::string out;
    out.resize(n);
    take(out.data(), n);
    return out;
  }

  // The bytes straight into the target's buffer, which grows only when it is too short: receiving
  // into a buffer of its own size again neither allocates nor clears it. Only the first bytes value
  // goes there.
  core::Value blob_into_target() {
    const uint32_t n = u32();
    if (n > left_) fail_corrupt("length exceeds the message");
    std::string& buffer = target_->buffer;
    if (buffer.size() < n) buffer.resize(n);
    take(buffer.data(), n);
    target_->size = n;
    target_ = nullptr;
    return core::Value(core::Bytes{});
  }

  std::string text() {
    std::string s = blob();
    if (!core::is_valid_utf8(s)) fail_corrupt("text is not valid UTF-8");
    return s;
  }

  void nest(int depth) {
    if (depth >= kMaxNestingDepth) fail_corrupt("values nested deeper than 64");
  }

  Source& source_;
  size_t left_;
  BytesTarget* target_;  // null once used
};

core::Value decode_all(Source& source, size_t length, BytesTarget* target) {
  if (length == 0) fail_corrupt("empty message");
  Decoder decoder(source, length, target);
  core::Value v = decoder.value(0);
  if (decoder.left() != 0) fail_corrupt("trailing bytes after the value");
  return v;
}

}  // namespace

std::string encode_message(const core::Value& value) { return Encoded(value).flatten(); }

core::Value decode_payload(std::string_view payload) {
  if (payload.size() > kMaxMessageBytes) fail_frame_too_large(payload.size());
  MemorySource source(payload);
  return decode_all(source, payload.size(), nullptr);
}

core::Value decode_payload(std::string_view payload, BytesTarget& target) {
  if (payload.size() > kMaxMessageBytes) fail_frame_too_large(payload.size());
  MemorySource source(payload);
  return decode_all(source, payload.size(), &target);
}

void send_message(int fd, const core::Value& value) {
  const Encoded encoded(value);
  std::vector<iovec> pieces = encoded.pieces();
  size_t next = 0;
  while (next < pieces.size()) {
    msghdr msg{};
    msg.msg_iov = pieces.data() + next;
    msg.msg_iovlen = std::min<size_t>(pieces.size() - next, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (is_plain_end(err)) throw ChannelEnded();
      fail_os(err);
    }
    // Step past what went out; a piece sent in part keeps its rest.
    size_t done = static_cast<size_t>(sent);
    while (done > 0) {
      iovec& piece = pieces[next];
      const size_t n = std::min(done, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + n;
      piece.iov_len -= n;
      done -= n;
      if (piece.iov_len == 0) ++next;
    }
  }
}

namespace {
std::optional<core::Value> receive_with(int fd, std::optional<Clock::time_point> deadline, ReadAhead& ahead,
                                        bool may_read_past_frame, BytesTarget* target) {
  SocketSource source(fd, deadline, ahead, may_read_past_frame);
  try {
    unsigned char header[kHeaderBytes];
    source.set_frame_left(kHeaderBytes);
    source.read(reinterpret_cast<char*>(header), kHeaderBytes);
    const uint64_t length = get_le(header, kHeaderBytes);
    if (length > kMaxMessageBytes) fail_frame_too_large(length);
    source.set_frame_left(length);
    return decode_all(source, length, target);
  } catch (const TimedOut&) {
    return std::nullopt;
  }
}
}  // namespace

std::optional<core::Value> receive_message(int fd, std::optional<Clock::time_point> deadline) {
  ReadAhead ahead;
  return receive_with(fd, deadline, ahead, false, nullptr);
}

std::optional<core::Value> Receiver::receive(int fd, std::optional<Clock::time_point> deadline,
                                             BytesTarget* target) {
  return receive_with(fd, deadline, ahead_, true, target);
}

namespace {
// Built by moving: a braced list would copy its elements, the whole payload included.
core::Value pair_of(core::Value first, core::Value second) {
  core::ValueList items;
  items.reserve(2);
  items.push_back(std::move(first));
  items.push_back(std::move(second));
  return core::Value(std::move(items));
}
}  // namespace

core::Value make_request(const std::string& operation, core::ValueList args) {
  return pair_of(core::Value(operation), core::Value(std::move(args)));
}

core::Value make_reply(bool ok, core::Value payload) { return pair_of(core::Value(ok), std::move(payload)); }

}  // namespace wirehand
