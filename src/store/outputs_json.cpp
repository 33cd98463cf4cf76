// The JSON form of the checkpoint's outputs column. Writing is byte-exact and our own; reading takes
// any valid JSON (nlohmann) and keeps only what a proof needs.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "store/internal.h"

namespace ledgermoss::detail {
namespace {

void append_escape(std::string& out, unsigned unit) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", unit & 0xffffu);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes are not valid UTF-8.
size_t decode_one(std::string_view s, size_t i, char32_t& cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t len;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    len = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

// A JSON string as Python's json.dumps writes it with ensure_ascii. A byte that is not part of valid
// UTF-8 is written as the lone surrogate U+DC80..U+DCFF, as Python names such bytes in file names.
void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = decode_one(s, i, cp);
    if (len == 0) {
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

}  // namespace

std::string outputs_json(const std::vector<core::CheckpointOutput>& outputs) {
  std::string out = "[";
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"path\": ";
    append_json_string(out, outputs[i].path);
    out += ", \"size\": " + std::to_string(outputs[i].size) + ", \"sha256\": ";
    append_json_string(out, outputs[i].sha256);
    out += "}";
  }
  return out + "]";
}

std::optional<std::vector<core::CheckpointOutput>> parse_outputs_json(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_array() || doc.empty()) return std::nullopt;
  std::vector<core::CheckpointOutput> outputs;
  for (const auto& element : doc) {
    if (!element.is_object()) return std::nullopt;
    const auto path = element.find("path");
    const auto size = element.find("size");
    const auto sha256 = element.find("sha256");
    if (path == element.end() || size == element.end() || sha256 == element.end()) return std::nullopt;
    if (!path->is_string() || !sha256->is_string() || !size->is_number_integer()) return std::nullopt;
    core::CheckpointOutput out;
    out.path = path->get<std::string>();
    if (size->is_number_unsigned()) {
      const auto u = size->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      out.size = static_cast<int64_t>(u);
    } else {
      out.size = size->get<int64_t>();
    }
    out.sha256 = sha256->get<std::string>();
    outputs.push_back(std::move(out));
  }
  return outputs;
}

}  // namespace ledgermoss::detail
