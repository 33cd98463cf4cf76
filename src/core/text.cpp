/*
 * Formats numbers, decodes and encodes UTF-8, cleans text for display and takes paths and typed
 * text apart. The UTF-8 readers all step through decode_utf8_at, so counting, cutting and decoding
 * agree on where a code point ends. Nothing here keeps state between calls.
 */
#include "core/text.h"

#include <charconv>
#include <cstdio>

namespace core {

std::string group_thousands(int64_t n) {
  const bool negative = n < 0;
  // Work in unsigned so INT64_MIN has a magnitude.
  uint64_t magnitude = negative ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(magnitude);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left, this one included, are a multiple of three: 12345
    // gets one at i = 2, with 3 left.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

std::string fixed(double value, int decimals) {
  char buf[512];
  // The largest double has 309 digits before the point, so the buffer holds any value with up to
  // 200 decimals; snprintf cuts off what is longer.
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Needs i < s.size(). When 0 comes back, cp may be unset or half built and must not be used.
size_t decode_utf8_at(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2; cp = b0 & 0x1F; min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3; cp = b0 & 0x0F; min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
  // refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = decode_utf8_at(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = decode_utf8_at(s, i, cp);
    if (len == 0) {
      out += U'\uFFFD';
      // One byte is skipped, not the length the lead byte claimed, so a good character after it
      // survives: E2 41 gives U+FFFD and then "A".
      ++i;
    } else {
      out += cp;
      i += len;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

size_t codepoint_count(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t cp;
    const size_t len = decode_utf8_at(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return count;
}

std::string truncate_codepoints(std::string_view s, size_t max_codepoints) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < max_codepoints; ++count) {
    char32_t cp;
    const size_t len = decode_utf8_at(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  // Bytes are copied as they stand, invalid ones too, so a result as long as s means nothing was
  // cut; display_text relies on this.
  return std::string(s.substr(0, i));
}

namespace {

// What a code point of outside text shows as: itself, or a visible stand-in for one that would act on
// the layout of the line around it.
char32_t displayed_codepoint(char32_t cp) {
  if (cp < 0x20) return 0x2400 + cp;  // control pictures
  // DEL's picture does not lie at 0x2400 + 0x7F, so it needs its own case.
  if (cp == 0x7F) return 0x2421;
  const bool c1_control = cp >= 0x80 && cp <= 0x9F;
  const bool line_break = cp == 0x2028 || cp == 0x2029;
  const bool bidi_control = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                            (cp >= 0x2066 && cp <= 0x2069);
  return c1_control || line_break || bidi_control ? U'\uFFFD' : cp;
}

}  // namespace

std::string display_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    const size_t len = decode_utf8_at(text, i, cp);
    append_utf8(out, len == 0 ? U'\uFFFD' : displayed_codepoint(cp));
    i += len == 0 ? 1 : len;
  }
  return out;
}

std::string display_text(std::string_view text, size_t max_codepoints) {
  // A limit of 0 counts as 1, or keep - 1 would wrap around to a huge value.
  const size_t keep = max_codepoints > 0 ? max_codepoints : 1;
  if (truncate_codepoints(text, keep).size() == text.size()) return display_line(text);
  // Cleaning turns each code point or bad byte into exactly one code point, so cutting first keeps
  // the count: "abcdef" with a limit of 4 shows "abc" and the ellipsis.
  return display_line(truncate_codepoints(text, keep - 1)) + "\xe2\x80\xa6";
}

std::pair<std::string, std::string> splitext(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder, so "a.b/c" has no extension.
  if (dot == std::string_view::npos || dot < name_start)
    return {std::string(path), ""};
  // Leading dots of the name belong to the stem.
  size_t first_non_dot = name_start;
  while (first_non_dot < dot && path[first_non_dot] == '.') ++first_non_dot;
  if (first_non_dot == dot) return {std::string(path), ""};
  // The dot stays with the extension: "a.tar.gz" gives "a.tar" and ".gz", and "name." gives "name"
  // and ".".
  return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string strip(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string display_path(std::string_view path) { return display_text(path, kShownFilePathLimit); }

std::optional<long long> parse_whole_number(std::string_view text) {
  const std::string t = strip(text);
  const bool negative = !t.empty() && t[0] == '-';
  const std::size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (digits == t.size()) return std::nullopt;
  // This also refuses "+-5", whose minus from_chars would accept once the plus is skipped.
  for (std::size_t i = digits; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  }
  // The sign is read with the digits, so the most negative long long is held too.
  long long value = 0;
  // from_chars reads a minus but not a plus, so only the plus is stepped over.
  const char* first = t.data() + (negative ? 0 : digits);
  const char* last = t.data() + t.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  // The characters were checked above, so what fails here is a number out of range:
  // 9223372036854775808 is refused, yet fits with a minus in front.
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      // The rest is added even when empty, so "a," split at the comma gives "a" and "", and empty
      // text gives one empty part.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string to_hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned, a byte from 0x80 up cannot give a negative index: 0xAF gives 10 and 15,
  // written "af".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The result points into the caller's text and must not outlive it; a path that ends in a
// separator gives an empty name.
std::string_view file_name_of(std::string_view path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace core
