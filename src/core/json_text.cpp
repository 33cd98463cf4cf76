/*
 * Escapes text one code point at a time into pure ASCII, so the output never depends on a reader's
 * encoding.
 */
#include "core/json_text.h"

#include <cstdio>

#include "core/text.h"

namespace core {
namespace {

void append_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xffffu);
  out += buf;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(s, i, cp);
    if (len == 0) {
      // The invalid byte 0xff becomes U+DCFF; stepping one byte lets decoding resume at the next.
      cp = 0xdc00 + static_cast<unsigned char>(s[i]);
      len = 1;
    }
    i += len;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out += static_cast<char>(cp);
    } else if (cp > 0xffff) {
      const char32_t v = cp - 0x10000;
      append_escape(out, 0xd800 + (v >> 10));
      append_escape(out, 0xdc00 + (v & 0x3ff));
    } else {
      append_escape(out, cp);
    }
  }
  out += '"';
}

}  // namespace core
