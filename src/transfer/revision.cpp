/*
 * Builds a comparable text from a device file's timestamps. source_revision_of takes the usable
 * times out of a stat mapping and collects them in a small map; revision_json then lets
 * append_json walk that value recursively, appending to one string. Tokens are compared as text,
 * so a different separator, key order or number form would make an unchanged file look changed.
 */
#include "transfer/revision.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "core/json_text.h"
#include "core/text.h"
#include "core/timeutil.h"

namespace copyloom {
namespace {

// Null stands for a missing key, so callers can pass the result of get straight in. Text is only
// compared whole: "0" is refused, while "0.0" passes.
bool usable(const core::Value* v) {
  if (v == nullptr) return false;
  switch (v->kind()) {
    case core::Value::Kind::None: return false;
    case core::Value::Kind::Bool: return v->as_bool();
    case core::Value::Kind::Int: return v->as_int() != 0;
    case core::Value::Kind::Double: return v->as_double() != 0.0;
    case core::Value::Kind::Text: return !v->as_text().empty() && v->as_text() != "0";
    default: return true;
  }
}

// A real number as the token's writer has always shown it: the shortest text that reads back the
// same, in plain notation for decimal exponents -4 to 15 (with ".0" for whole numbers), else as
// d.ddde+XX.
std::string real_text(double d) {
  // These must leave first: to_chars writes them without an exponent, so the split at 'e' below
  // would give stoi nothing to parse.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char sci[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double. The
  // longest form, such as -1.2345678901234567e-308, has 24 characters, so the buffer is large
  // enough.
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string s(sci, res.ptr);
  const auto e_pos = s.find('e');
  const int exponent = std::stoi(s.substr(e_pos + 1));
  std::string mantissa = s.substr(0, e_pos);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  std::string out = negative ? "-" : "";
  // The exponent gets at least two digits: 1e16 gives "1e+16" and 0.00001 gives "1e-05".
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char buf[16];
    std::snprintf(buf, sizeof buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + buf;
  }
  // 0.00123 arrives as digits "123" with exponent -3, so two zeros follow the point: "0.00123".
  if (exponent < 0) return out + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  const size_t int_len = static_cast<size_t>(exponent) + 1;
  // 1700000000.0 has digits "17" and exponent 9, so int_len is 10 and eight zeros are added before
  // ".0". With 1234.5 the digits "12345" outrun int_len 4, and the last line puts the point after
  // the fourth.
  if (digits.size() <= int_len) return out + digits + std::string(int_len - digits.size(), '0') + ".0";
  return out + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

void append_json(std::string& out, const core::Value& v) {
  switch (v.kind()) {
    case core::Value::Kind::None: out += "null"; return;
    case core::Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case core::Value::Kind::Int: out += std::to_string(v.as_int()); return;
    case core::Value::Kind::UInt: out += std::to_string(v.as_uint()); return;
    case core::Value::Kind::Double: out += real_text(v.as_double()); return;
    case core::Value::Kind::Text: core::append_json_string(out, v.as_text()); return;
    case core::Value::Kind::Date: core::append_json_string(out, core::utc_iso(v.as_date().micros)); return;
    case core::Value::Kind::Bytes: core::append_json_string(out, v.repr()); return;
    case core::Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const core::Value& item : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case core::Value::Kind::Map: {
      std::vector<const core::ValueMap::Item*> items;
      for (const auto& item : v.as_map()) items.push_back(&item);
      // Sorting pointers leaves the map as it is and copies no values. The text then doesn't
      // depend on the order in which the keys were set.
      std::sort(items.begin(), items.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* item : items) {
        if (!first) out += ", ";
        first = false;
        core::append_json_string(out, item->first);
        out += ": ";
        append_json(out, item->second);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string revision_json(const core::Value& value) {
  std::string out;
  append_json(out, value);
  return out;
}

std::optional<std::string> source_revision_of(const core::Value& metadata) {
  const core::Value* mtime = metadata.get("st_mtime");
  // The modification time is required: a birth time alone gives no token. With st_mtime 1700000000
  // and st_birthtime 0 the result is {"mtime": 1700000000}.
  if (!usable(mtime)) return std::nullopt;
  core::ValueMap token;
  const core::Value* birthtime = metadata.get("st_birthtime");
  if (usable(birthtime)) token.set("birthtime", *birthtime);
  token.set("mtime", *mtime);
  return revision_json(core::Value(std::move(token)));
}

}  // namespace copyloom
