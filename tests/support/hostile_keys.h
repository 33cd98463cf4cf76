// Keys a hostile phone could send, and a check that work on them grows linearly with their number.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

namespace hostile_keys_detail {

// libstdc++'s std::hash of a string on 64-bit machines mixes each 8-byte block as
// shift_mix(block * mul) * mul, xors it into the state and multiplies the state by mul.
constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr uint64_t kTopBit = uint64_t{1} << 63;

constexpr uint64_t shift_mix(uint64_t v) { return v ^ (v >> 47); }  // its own inverse

constexpr uint64_t inverse(uint64_t odd) {
  uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

// Whether 8 bytes are text on their own that any name or XML text may hold: printable ASCII other
// than / \\ < > & and two-byte UTF-8 characters from U+00C0 to U+07FF.
inline bool plain_text(uint64_t block) {
  for (int i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned char>((block >> (8 * i)) & 0xFF);
    if (byte >= 0xC3 && byte <= 0xDF && i < 7) {
      const auto next = static_cast<unsigned char>((block >> (8 * (i + 1))) & 0xFF);
      if (next < 0x80 || next > 0xBF) return false;
      ++i;
      continue;
    }
    if (byte < 0x20 || byte >= 0x7F || byte == '/' || byte == '\\' || byte == '<' || byte == '>' || byte == '&')
      return false;
  }
  return true;
}

inline std::string block_text(uint64_t block) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &block, 8);  // little-endian, as the hash loads it
  return out;
}

}  // namespace hostile_keys_detail

// `count` distinct keys of equal length, valid UTF-8 without / or XML markup, that all have one std::hash<std::string> value.
// Two 8-byte blocks whose mixed values differ only in the top bit flip the top bit of the state;
// multiplying by an odd number keeps that flip, so a chunk of two such blocks in a row leaves the
// state as the other chunk does. k chunks give 2^k keys of 16k bytes.
inline std::vector<std::string> colliding_keys(size_t count) {
  using namespace hostile_keys_detail;
  const uint64_t mul_inverse = inverse(kMul);
  // Blocks of Latin, Greek and Cyrillic letters, as a phone's names hold them; about one in a few
  // hundred has a partner that is plain text as well.
  static const char* const kLetters[] = {"a", "k", "Q", "7", "é", "ü", "λ", "ω", "ж", "ы", "Б", "ё"};
  std::mt19937_64 random(14);
  std::string plain, flipped;
  while (plain.empty()) {
    std::string text;
    while (text.size() < 8) text += kLetters[random() % std::size(kLetters)];
    if (text.size() != 8) continue;
    uint64_t block = 0;
    std::memcpy(&block, text.data(), 8);
    const uint64_t mixed = shift_mix(block * kMul) * kMul;
    const uint64_t other = shift_mix((mixed ^ kTopBit) * mul_inverse) * mul_inverse;
    if (!plain_text(other)) continue;
    plain = text + text;
    flipped = block_text(other) + block_text(other);
  }
  size_t chunks = 1;
  while ((size_t{1} << chunks) < count) ++chunks;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string key;
    for (size_t c = 0; c < chunks; ++c) key += ((i >> c) & 1) ? flipped : plain;
    keys.push_back(std::move(key));
  }
  return keys;
}

// `count` distinct keys such as a phone names its files ("IMG_000123.JPG" and the like).
inline std::vector<std::string> distinct_keys(size_t count) {
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string number = std::to_string(i);
    keys.push_back("IMG_" + std::string(number.size() < 6 ? 6 - number.size() : 0, '0') + number + ".JPG");
  }
  return keys;
}

// How much more time per item `run` takes on the input for `large` items than on the one for `small`:
// about 1 when the work grows linearly, about large / small when it grows with the square. Time is
// the processor time of this thread, so waiting for a busy machine's processors does not count. The
// two sizes take turns and the least time of each counts, for up to seven rounds, stopping once the
// growth is within `linear_bound` (the first rounds also pay for fresh memory). With a `baseline`, a
// plainly linear pass over the same input (copying it, say), the growth is measured against the
// baseline's own, which takes out what the memory and the allocator add on large inputs.
template <class Input>
double growth_per_item(size_t small, size_t large, const std::function<Input(size_t)>& make,
                       const std::function<void(const Input&)>& run, double linear_bound,
                       const std::function<void(const Input&)>& baseline = nullptr) {
  const Input small_input = make(small);
  const Input large_input = make(large);
  auto seconds = [](const std::function<void(const Input&)>& work, const Input& input) {
    timespec start{}, end{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    work(input);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  };
  constexpr double kNever = std::numeric_limits<double>::infinity();
  double run_small = kNever, run_large = kNever, base_small = kNever, base_large = kNever;
  double growth = kNever;
  for (int round = 0; round < 7 && growth >= linear_bound; ++round) {
    run_small = std::min(run_small, seconds(run, small_input));
    run_large = std::min(run_large, seconds(run, large_input));
    double scale = 1.0;
    if (baseline) {
      base_small = std::min(base_small, seconds(baseline, small_input));
      base_large = std::min(base_large, seconds(baseline, large_input));
      scale = (base_large / static_cast<double>(large)) / (base_small / static_cast<double>(small));
    }
    if (round >= 2)
      growth = (run_large / static_cast<double>(large)) / (run_small / static_cast<double>(small)) / scale;
  }
  return growth;
}

}  // namespace test_support
