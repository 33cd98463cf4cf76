// The device channel: how an adapter session and its device child exchange messages over their
// socket pair (AF_UNIX, SOCK_STREAM). Both sides use these functions; nothing here is thread-safe for
// one descriptor, a session serialises its requests.
//
// Framing. A message is one frame: a 4-byte little-endian payload length (1 to 67,108,864), then the
// payload, which is exactly one encoded value.
//
// Values. A one-byte tag, then its body; every integer is little-endian:
//   0x00 none          0x01 false          0x02 true
//   0x03 int64         8 bytes
//   0x04 uint64        8 bytes, only above INT64_MAX (smaller numbers are int64)
//   0x05 double        8 bytes, IEEE 754
//   0x06 text          u32 length, then that many bytes of UTF-8
//   0x07 bytes         u32 length, then that many bytes
//   0x08 date-time     int64 microseconds since the Unix epoch, UTC
//   0x09 list          u32 count, then count values
//   0x0A map           u32 count, then count pairs of (u32 key length, UTF-8 key, value), keys unique
// Lists and maps nest at most 64 deep (a top-level list or map is depth 1).
//
// Messages:
//   DeviceRequest  list [operation name: text, arguments: list]
//   DeviceReply    list [ok: bool, payload: the result when ok, the error's text otherwise]
// Replies carry no request identifier: the one reply read after a request is its answer.
//
// The decoder is strict: each length and count must fit in what is left of the frame, no byte may
// follow the value, text must be valid UTF-8, keys unique, nesting within the limit. A frame that
// breaks any rule, or announces more than the cap, is a corrupt message: NativeDeviceError, never a
// crash, and the channel cannot be trusted afterwards. The encoder refuses what the decoder would.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/device_api.h"
#include "core/value.h"

namespace wirehand {

inline constexpr uint32_t kMaxMessageBytes = 64u * 1024 * 1024;
inline constexpr int kMaxNestingDepth = 64;

// The text of the channel's plain end: the peer has gone (end of file, broken pipe, reset).
inline constexpr const char* kConnectionEndedText = core::kConnectionEndedText;

// The channel reported its plain end. Its text is kConnectionEndedText.
class ChannelEnded : public core::NativeDeviceError {
 public:
  ChannelEnded() : core::NativeDeviceError(kConnectionEndedText) {}
};

// The value cannot travel on the channel (too deep, too large, text that is not UTF-8). Thrown by
// the encoder before anything is sent, so the channel stays usable.
class UncarriableValue : public core::NativeDeviceError {
 public:
  using core::NativeDeviceError::NativeDeviceError;
};

using Clock = std::chrono::steady_clock;

// One whole frame (length header included) for value. Throws UncarriableValue.
std::string encode_message(const core::Value& value);

// The value of one frame's payload (header excluded). Throws NativeDeviceError
// "Device channel message is corrupt: <reason>" for anything the format does not allow.
core::Value decode_payload(std::string_view payload);

// Where a receive puts the bytes of the message's first bytes value (tag 0x07) instead of into the
// value: into `buffer` from its start. A buffer shorter than the bytes grows; a longer one keeps its
// size, so a buffer used again for replies of the same size is neither allocated nor cleared again.
// The value holds empty bytes in that place, and `size` tells how many arrived (nullopt when the
// message had no bytes value). Every rule of the decoder applies as to any other value.
struct BytesTarget {
  std::string& buffer;
  std::optional<size_t> size;
};

// Sends one message on fd (MSG_NOSIGNAL: a gone peer never raises SIGPIPE). Large text and bytes are
// sent from the value itself, not copied. Throws UncarriableValue (nothing sent), ChannelEnded when
// the peer has gone, NativeDeviceError for any other failure of the socket.
void send_message(int fd, const core::Value& value);

// Receives one message from fd, waiting until deadline (no deadline: as long as it takes). Returns
// nullopt when the deadline passes first, in which case the channel is left mid-frame and must not be
// read again. Throws ChannelEnded at the channel's end (also in the middle of a frame) and
// NativeDeviceError for a corrupt or over-long frame or any other failure of the socket.
// Takes nothing from the socket past the message. The wait is poll()'s, never a blocking recv, so the
// socket's own options (SO_RCVTIMEO among them) are left alone.
std::optional<core::Value> receive_message(int fd, std::optional<Clock::time_point> deadline);
// The payload alone of one frame, as decode_payload() does, with its first bytes value into `target`.
core::Value decode_payload(std::string_view payload, BytesTarget& target);

// Bytes taken from a socket ahead of the message that reads them (internal to the channel).
struct ReadAhead {
  static constexpr size_t kBytes = 16 * 1024;
  std::unique_ptr<char[]> data;
  size_t pos = 0;
  size_t end = 0;
};

// Receives the messages of one descriptor as receive_message() does, but reads ahead: a recv takes in
// whatever is waiting (up to 16 KiB), so a small message usually comes with its header in one call, and
// bytes past the message are kept for the next receive(). Every message of the descriptor must
// therefore be read through the same Receiver. Not thread-safe.
class Receiver {
 public:
  // `target`, when given, receives the message's first bytes value (see BytesTarget).
  std::optional<core::Value> receive(int fd, std::optional<Clock::time_point> deadline,
                                     BytesTarget* target = nullptr);

 private:
  ReadAhead ahead_;
};

// Convenience builders and readers of the two messages.
core::Value make_request(const std::string& operation, core::ValueList args);
core::Value make_reply(bool ok, core::Value payload);

}  // namespace wirehand
