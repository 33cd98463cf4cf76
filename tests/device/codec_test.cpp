// The channel's encoding and framing: every value kind round-trips, and the decoder refuses every
// malformed frame with NativeDeviceError instead of crashing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/hostile_keys.h"
#include "core/errors.h"
#include "device/channel.h"

namespace {

using core::Value;
using core::ValueList;
using core::ValueMap;
using wirehand::decode_payload;
using wirehand::encode_message;

// The order of the list matters: the round-trip test looks up entries 4, 7, 8 and 12 by position,
// so new kinds belong at the end. The empty values, the integer limits and the bytes with a zero
// among them are the ones most easily lost or taken for another kind.
Value every_kind() {
  ValueMap inner{{"st_size", Value(4096)}, {"st_ifmt", Value("S_IFREG")}};
  return Value(ValueList{
      Value(), Value(true), Value(false), Value(std::numeric_limits<int64_t>::min()),
      Value(static_cast<unsigned long long>(std::numeric_limits<uint64_t>::max())), Value(-0.5),
      Value("Grüße ✓"), Value(std::string()), Value(core::Bytes{std::string("\0\xff\x01", 3)}),
      Value(core::DateTime{-1234567}), Value(ValueList{}), Value(ValueMap{}),
      Value(ValueMap{{"z", Value(1)}, {"a", Value(inner)}, {"m", Value(ValueList{Value("x")})}}),
      // Large enough to travel outside the copied part of the frame.
      Value(core::Bytes{std::string(100000, 'b')}), Value(std::string(70000, 't'))});
}

// encode_message puts four bytes of length before the payload; decode_payload wants the payload
// without them.
std::string payload_of(const Value& v) { return encode_message(v).substr(4); }

// Writes n with its lowest byte first, as the channel does: le32(20) is 14 00 00 00. The hand-made
// frames are built from it.
std::string le32(uint32_t n) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return s;
}

// Gives the refusal's text, or "(decoded)", which no expected reason equals. Another exception
// type is not caught and fails the test.
std::string decode_error(std::string_view payload) {
  try {
    decode_payload(payload);
  } catch (const core::NativeDeviceError& e) {
    return e.what();
  }
  return "(decoded)";
}

// depth counts the lists themselves: 1 is one empty list, and 64 wraps it 63 times.
Value nested_lists(int depth) {
  Value v = Value(ValueList{});
  for (int i = 1; i < depth; ++i) v = Value(ValueList{v});
  return v;
}

TEST(ChannelCodec, EveryValueKindRoundTripsWithMapOrderKept) {
  const Value v = every_kind();
  const std::string frame = encode_message(v);
  EXPECT_EQ(frame.substr(0, 4), le32(static_cast<uint32_t>(frame.size() - 4)));
  const Value back = decode_payload(std::string_view(frame).substr(4));
  EXPECT_EQ(back, v);
  // Entry 12 has its keys in the order z, a, m, so a decoder that sorted them would be noticed.
  const auto& keys = back.as_list()[12].as_map().items();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].first, "z");
  EXPECT_EQ(keys[1].first, "a");
  EXPECT_TRUE(back.as_list()[4].is_uint());
  EXPECT_TRUE(back.as_list()[8].is_bytes());
  EXPECT_TRUE(back.as_list()[7].is_text());
}

TEST(ChannelCodec, SixtyFourLevelsTravelSixtyFiveDoNot) {
  EXPECT_EQ(decode_payload(payload_of(nested_lists(64))), nested_lists(64));
  EXPECT_THROW(encode_message(nested_lists(65)), wirehand::UncarriableValue);
  // The same nesting written by hand: 65 list headers of count 1, then an empty list.
  std::string deep;
  // The encoder refuses such depth, so the bytes are put together here: 64 headers with a count of
  // 1, each holding the next list, and the empty list of the line below as level 65.
  for (int i = 0; i < 64; ++i) deep += "\x09" + le32(1);
  deep += "\x09" + le32(0);
  EXPECT_EQ(decode_error(deep), "Device channel message is corrupt: values nested deeper than 64");
}

TEST(ChannelCodec, EncoderRefusesWhatTheChannelCannotCarry) {
  EXPECT_THROW(encode_message(Value(std::string("\xc3\x28"))), wirehand::UncarriableValue);
  ValueMap bad_key;
  bad_key.set(std::string("\xff"), Value(1));
  EXPECT_THROW(encode_message(Value(bad_key)), wirehand::UncarriableValue);
  try {
    // The value's tag and its four-byte length count too: 67108864 bytes of content make a message
    // of 67108869, five over the limit.
    encode_message(Value(core::Bytes{std::string(wirehand::kMaxMessageBytes, 'x')}));
    FAIL() << "an over-long message was encoded";
  } catch (const wirehand::UncarriableValue& e) {
    EXPECT_EQ(std::string(e.what()), "Device channel message is too large (67108869 bytes)");
  }
}

TEST(ChannelCodec, MalformedPayloadsAreRefusedWithTheirReason) {
  const std::string prefix = "Device channel message is corrupt: ";
  struct Case {
    const char* name;
    std::string payload;
    std::string reason;
  };
  // Three map entries need at least 15 bytes, four for a key length and one for a value tag each,
  // so a count of 3 with 10 bytes left is refused. Literals that hold zero bytes get an explicit
  // length, or they would end at the first one. The unsigned row carries 0, which has to travel as
  // a signed integer, so that one number has one encoding.
  const Case cases[] = {
      {"empty", "", "empty message"},
      {"unknown tag", "\x0b", "unknown value tag 0x0b"},
      {"trailing byte", std::string("\x00\x00", 2), "trailing bytes after the value"},
      {"short integer", std::string("\x03\x01\x02", 3), "truncated value"},
      {"text longer than the frame", "\x06" + le32(10) + "abc", "length exceeds the message"},
      {"invalid UTF-8", "\x06" + le32(2) + "\xc3\x28", "text is not valid UTF-8"},
      {"invalid UTF-8 key", "\x0a" + le32(1) + le32(1) + "\xff" + std::string(1, '\0'), "text is not valid UTF-8"},
      {"list count beyond the frame", "\x09" + le32(0xFFFFFFFF), "list count exceeds the message"},
      {"map count beyond the frame", "\x0a" + le32(3) + std::string(10, '\0'), "map count exceeds the message"},
      {"repeated key", "\x0a" + le32(2) + le32(1) + "k" + std::string(1, '\0') + le32(1) + "k" + std::string(1, '\0'),
       "repeated map key"},
      {"small unsigned", "\x04" + std::string(8, '\0'), "unsigned integer within the signed range"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.payload), prefix + c.reason) << c.name;
}

TEST(ChannelCodec, MapsOfCollidingOrManyKeysDecodeInLinearTime) {
  const std::vector<std::string> colliding = test_support::colliding_keys(100'000);
  const size_t hash = std::hash<std::string>{}(colliding.front());
  // The keys must collide under this standard library's std::hash, or the test stops here; without
  // that the timing below would prove nothing about collisions.
  ASSERT_TRUE(std::all_of(colliding.begin(), colliding.end(),
                          [hash](const std::string& key) { return std::hash<std::string>{}(key) == hash; }));
  const std::pair<const char*, std::function<std::vector<std::string>(size_t)>> kinds[] = {
      {"colliding keys", test_support::colliding_keys}, {"distinct keys", test_support::distinct_keys}};
  for (const auto& [kind, keys] : kinds) {
    SCOPED_TRACE(kind);
    // The map's frame, and a list of the same keys as texts: decoding the list does the same reading and
    // allocating without the map's key index, so it takes out what a busy machine's memory adds.
    using Frames = std::pair<std::string, std::string>;
    const std::function<Frames(size_t)> payload = [&keys = keys](size_t count) {
      std::vector<ValueMap::Item> items;
      ValueList texts;
      for (std::string& key : keys(count)) {
        texts.emplace_back(key);
        items.emplace_back(std::move(key), Value(1));
      }
      // from_items with Refuse gives nullopt on a repeated key, so the dereference relies on the
      // generators giving distinct keys.
      return Frames{encode_message(Value(*ValueMap::from_items(std::move(items), core::RepeatedKeys::Refuse))).substr(4),
                    encode_message(Value(std::move(texts))).substr(4)};
    };
    const std::function<void(const Frames&)> decode = [](const Frames& frames) {
      EXPECT_TRUE(decode_payload(frames.first).is_map());
    };
    const std::function<void(const Frames&)> decode_list = [](const Frames& frames) {
      EXPECT_TRUE(decode_payload(frames.second).is_list());
    };
    // From 6,250 to 100,000 keys is a factor of 16. Work that grows with the square would cost
    // about 16 times as much per key, linear work about the same, so the bound of 4 separates them
    // with room for noise.
    EXPECT_LT(test_support::growth_per_item(6'250, 100'000, payload, decode, 4.0, decode_list), 4.0);
  }
  // A repeated key is still refused, wherever it comes.
  ValueMap two{{"a", 1}, {"b", 2}};
  std::string frame = encode_message(Value(two)).substr(4);
  // b occurs once in the payload, as the second key; overwriting it in place keeps the lengths
  // right, so the repetition is the one thing wrong.
  frame[frame.find('b')] = 'a';
  EXPECT_THROW(decode_payload(frame), core::NativeDeviceError);
}

// Decoding a payload as it is, and with its first bytes value received into a buffer of the caller's:
// both decoders of every strictness test.
const std::vector<std::pair<std::string, std::function<Value(std::string_view)>>>& decoders() {
  static const auto* all = new std::vector<std::pair<std::string, std::function<Value(std::string_view)>>>{
      {"into the value", [](std::string_view p) { return decode_payload(p); }},
      {"bytes into a buffer",
       [](std::string_view p) {
         std::string buffer(8, 'x');
         wirehand::BytesTarget target{buffer, std::nullopt};
         return decode_payload(p, target);
       }},
  };
  return *all;
}

TEST(ChannelCodec, EveryTruncationOfAFrameIsRefused) {
  const std::string payload = payload_of(every_kind());
  for (const auto& [name, decode] : decoders()) {
    SCOPED_TRACE(name);
    // Lengths below 2000 are all tried, as the small values lie there; beyond, steps of 997 sample
    // the long bytes and the long text.
    for (size_t n = 0; n < payload.size(); n += (n < 2000 ? 1 : 997))
      EXPECT_THROW(decode(std::string_view(payload).substr(0, n)), core::NativeDeviceError) << n;
  }
}

// The first bytes value of a message goes into the target's buffer and only there; the buffer keeps its
// size when the bytes are fewer, and nothing else of the message changes.
TEST(ChannelCodec, TheFirstBytesValueIsReceivedIntoTheTargetBuffer) {
  struct Case {
    std::string name;
    Value message;
    std::optional<std::string> received;  // what lands in the buffer
    Value decoded;                        // the value the decoder returns
  };
  // Larger than the 100-byte buffer of the loop, so this row makes the buffer grow.
  const std::string large(200000, 'L');
  const Value empty_bytes(core::Bytes{});
  const std::vector<Case> cases = {
      {"a read reply", Value(ValueList{Value(true), Value(core::Bytes{large})}), large,
       Value(ValueList{Value(true), empty_bytes})},
      {"a short read reply", Value(ValueList{Value(true), Value(core::Bytes{std::string("abc")})}), "abc",
       Value(ValueList{Value(true), empty_bytes})},
      {"an empty read", Value(ValueList{Value(true), empty_bytes}), "", Value(ValueList{Value(true), empty_bytes})},
      {"two bytes values",
       Value(ValueList{Value(core::Bytes{std::string("one")}), Value(core::Bytes{std::string("two")})}), "one",
       Value(ValueList{empty_bytes, Value(core::Bytes{std::string("two")})})},
      {"no bytes at all", Value(ValueList{Value(false), Value("Reading photo failed")}), std::nullopt,
       Value(ValueList{Value(false), Value("Reading photo failed")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer(100, '#');
    wirehand::BytesTarget target{buffer, std::nullopt};
    EXPECT_EQ(decode_payload(payload_of(c.message), target), c.decoded);
    // An empty bytes value gives size 0, a message without one leaves nullopt; this tells an empty
    // read from an error reply.
    ASSERT_EQ(target.size.has_value(), c.received.has_value());
    if (!c.received) {
      EXPECT_EQ(buffer, std::string(100, '#'));
      continue;
    }
    EXPECT_EQ(buffer.substr(0, *target.size), *c.received);
    // The buffer grows but does not shrink: 3 bytes leave it at 100, 200000 bytes make it 200000.
    // target.size, not buffer.size(), is the length received.
    EXPECT_EQ(buffer.size(), std::max<size_t>(100, c.received->size()));
    if (c.received->size() < 100) {
      EXPECT_EQ(buffer.substr(c.received->size()), std::string(100 - c.received->size(), '#'));
    }
  }
}

TEST(ChannelCodec, RandomAndMutatedFramesNeverCrash) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 rng(20240611);
  const std::string good = payload_of(Value(ValueList{Value("listdir"), Value(ValueList{Value("/DCIM"), Value(7)})}));
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string p;
    if (round % 2 == 0) {
      p.resize(rng() % 64);
      // About half the bytes are drawn from 0 to 11, the range where the value tags lie; with free
      // bytes alone few frames would get past the first tag.
      for (auto& ch : p) ch = static_cast<char>(rng() % 12 < 6 ? rng() % 12 : rng());
    } else {
      p = good;
      // Overwriting one to three bytes of a valid payload leaves the rest plausible, so the checks
      // further in are reached too.
      for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips)
        p[rng() % p.size()] = static_cast<char>(rng());
    }
    for (const auto& [name, decode] : decoders()) {
      try {
        decode(p);
        ++decoded;
      } catch (const core::NativeDeviceError&) {
      }
    }
  }
  EXPECT_GT(decoded, 0);  // the generator does reach valid frames, so both paths ran
}

// Framing over a real socket: fds_[0] receives and fds_[1] sends. Whoever closes an end early sets
// its entry to -1, so that TearDown does not close the number again, which could by then belong to
// another file.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  void close_writer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Goes around the encoder to send partial or over-long frames. No reader runs meanwhile, so the
  // bytes have to fit in the socket buffer.
  void write_raw(const std::string& bytes) { ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, MessagesKeepTheirBoundaries) {
  const Value big = every_kind();
  const Value large_bytes(core::Bytes{std::string(3 * 1024 * 1024 + 5, 'q')});
  // Sending needs its own thread: once the socket buffer is full the sender waits until the main
  // thread reads, and on one thread nobody would.
  std::thread writer([&] {
    wirehand::send_message(fds_[1], Value("first"));
    wirehand::send_message(fds_[1], big);
    wirehand::send_message(fds_[1], large_bytes);  // far beyond the socket buffer: partial sends
  });
  EXPECT_EQ(*wirehand::receive_message(fds_[0], std::nullopt), Value("first"));
  EXPECT_EQ(*wirehand::receive_message(fds_[0], std::nullopt), big);
  EXPECT_EQ(*wirehand::receive_message(fds_[0], std::nullopt), large_bytes);
  writer.join();
}

// Read replies received one after another into one buffer: each lands at its start, straight from the
// socket, and a buffer as large as the reply is neither made anew nor cleared.
TEST_F(SocketPair, ReadRepliesReuseOneBuffer) {
  // A full read, a short one, a full one and an empty one: the short and the empty reply must
  // leave the buffer's size and storage alone.
  const std::vector<std::string> chunks = {std::string(1 << 20, 'a'), std::string(1000, 'b'), std::string(1 << 20, 'c'),
                                           std::string()};
  std::thread writer([&] {
    for (const auto& chunk : chunks) wirehand::send_message(fds_[1], Value(ValueList{Value(true), Value(core::Bytes{chunk})}));
  });
  wirehand::Receiver receiver;
  std::string buffer;
  const char* first_storage = nullptr;
  for (const auto& chunk : chunks) {
    wirehand::BytesTarget target{buffer, std::nullopt};
    const Value reply = *receiver.receive(fds_[0], std::nullopt, &target);
    EXPECT_EQ(reply, Value(ValueList{Value(true), Value(core::Bytes{})}));
    ASSERT_EQ(target.size, chunk.size());
    EXPECT_EQ(std::string_view(buffer).substr(0, chunk.size()), chunk);
    EXPECT_EQ(buffer.size(), size_t{1} << 20);
    // The first reply makes the buffer 1 MiB; from then on the address must stay the same, which
    // shows that the storage was reused.
    if (first_storage == nullptr) first_storage = buffer.data();
    EXPECT_EQ(buffer.data(), first_storage);
    if (chunk == chunks[1]) {
      EXPECT_EQ(buffer.substr(1000, 3), "aaa");  // only its own bytes were written
    }
  }
  writer.join();
}

TEST_F(SocketPair, EndOfChannelIsTheConnectionEndEvenMidFrame) {
  // The headers agree with each other, 1 + 4 + 15 = 20, but 8 of the 20 bytes are sent. The error
  // therefore comes from the end of the stream, not from a malformed frame.
  write_raw(le32(20) + "\x06" + le32(15) + "abc");
  close_writer();
  try {
    wirehand::receive_message(fds_[0], std::nullopt);
    FAIL();
  } catch (const wirehand::ChannelEnded& e) {
    EXPECT_EQ(std::string(e.what()), "Device connection ended");
  }
}

TEST_F(SocketPair, OverLongFrameIsRefusedBeforeReading) {
  // Four bytes of length are all that is sent and the writer stays open, so a receiver that waited
  // for the content would hang here.
  write_raw(le32(wirehand::kMaxMessageBytes + 1));
  try {
    wirehand::receive_message(fds_[0], std::nullopt);
    FAIL();
  } catch (const core::NativeDeviceError& e) {
    EXPECT_EQ(std::string(e.what()), "Device channel message is too large (67108865 bytes)");
  }
}

TEST_F(SocketPair, DeadlinePassingMidFrameGivesNothing) {
  // One of ten promised bytes is there and the peer stays open, so nullopt means that time ran
  // out, which is kept apart from ChannelEnded.
  write_raw(le32(10) + "\x06");
  const auto deadline = wirehand::Clock::now() + std::chrono::milliseconds(30);
  EXPECT_FALSE(wirehand::receive_message(fds_[0], deadline).has_value());
}

TEST_F(SocketPair, SendingToAGonePeerIsTheConnectionEndWithoutSigpipe) {
  close(fds_[0]);
  fds_[0] = -1;
  // Writing to a closed peer raises SIGPIPE by default, which would end the test process instead
  // of throwing.
  EXPECT_THROW(wirehand::send_message(fds_[1], Value("x")), wirehand::ChannelEnded);
}

}  // namespace
