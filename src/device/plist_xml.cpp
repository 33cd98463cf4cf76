/*
 * Turns an XML property list into a core::Value in one pass over expat's callbacks. Each start tag
 * pushes a Frame, text gathers in the top frame, and each end tag pops its frame, converts it and
 * delivers the value to the frame below, or to root when that is the plist element. The first
 * problem found is recorded and stops the parser, and later callbacks then do nothing.
 * parse_plist_xml looks at the outcome only after expat has returned, and reports format errors as
 * NativeDeviceError with a common prefix.
 */
#include "device/plist_xml.h"

#include <expat.h>

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/device_api.h"
#include "core/errors.h"
#include "core/text.h"

namespace wirehand {
namespace {

[[noreturn]] void fail(const std::string& reason) {
  throw core::NativeDeviceError(core::kInvalidDetailsText + reason);
}

// Gathers six bits per character and emits a byte whenever eight are pending. "QQ==" holds 16
// twice: acc becomes 16 * 64 + 16 = 1040 with 12 bits, 1040 >> 4 gives 65, "A", and the last 4
// bits are dropped. On false, out may already hold some bytes.
bool decode_base64(std::string_view in, std::string& out) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  uint32_t acc = 0;
  int bits = 0;
  int padding = 0;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding != 0) return false;  // data after padding
    const int v = value_of(c);
    if (v < 0) return false;
    // At most 12 bits are pending at once, so the older ones may fall off the top of the unsigned
    // accumulator.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return padding <= 2;
}

// A value that is not well formed. Its text is the reason alone: the parse reports it once, with the
// prefix of every parse failure.
[[noreturn]] void bad_value(const char* reason) { throw core::NativeDeviceError(reason); }

// Negative numbers go through the signed conversion and the rest through the unsigned one, so the
// range runs from -2^63 to 2^64 - 1.
core::Value parse_integer(const std::string& raw) {
  const std::string text = core::strip(raw);
  if (text.empty()) bad_value("empty integer");
  const bool negative = text[0] == '-';
  const size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (start == text.size()) bad_value("bad integer");
  // Checking every digit first lets the conversions below go without an end pointer, as they
  // cannot stop early.
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') bad_value("bad integer");
  // strtoll and strtoull set errno only on failure, so a leftover ERANGE would make a good number
  // look out of range.
  errno = 0;
  if (negative) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) bad_value("integer out of range");
    return core::Value(v);
  }
  const unsigned long long v = std::strtoull(text.c_str() + start, nullptr, 10);
  if (errno == ERANGE) bad_value("integer out of range");
  return core::Value(v);
}

core::Value parse_real(const std::string& raw) {
  const std::string text = core::strip(raw);
  if (text.empty()) bad_value("empty real");
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "1.5x" stops at the x and is refused.
  if (end != text.c_str() + text.size()) bad_value("bad real");
  return core::Value(v);
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t year, int month, int day) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  year -= month <= 2 ? 1 : 0;
  // An era is 400 years. The adjustment makes the division round down for negative years: -1 falls
  // in era -1 as year 399 of it, not in era 0.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Day 0 is 1 March. For 1 January the shifted month is 10, and (153 * 10 + 2) / 5 gives 306.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // 1970-01-01 has era 4, year 369 and day of year 306: 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

// A date as libplist writes it: "<year>-MM-DDThh:mm:ssZ", the year with as many digits as it has
// ("999", "2024", "12345", "-44"), or nothing at all for a date it cannot write, which is the value
// none. A date beyond what a DateTime holds (about 292,000 years either side of 1970) is none as well.
core::Value parse_date(const std::string& raw) {
  const std::string text = core::strip(raw);
  if (text.empty()) return core::Value();
  constexpr size_t kTimeChars = 16;  // "-MM-DDThh:mm:ssZ"
  // Nine digits keep the seconds computed below near 3.2e16 at most, well within 64 bits.
  constexpr size_t kMaxYearDigits = 9;
  if (text.size() <= kTimeChars) bad_value("bad date");
  // The year's length varies, so its end is found from the back: "-44-03-15T00:00:00Z" has 19
  // characters, so year_end is 3 and digits is 2.
  const size_t year_end = text.size() - kTimeChars;
  const bool negative = text[0] == '-';
  const size_t digits = year_end - (negative ? 1 : 0);
  if (digits == 0 || digits > kMaxYearDigits) bad_value("bad date");
  int64_t year = 0;
  for (size_t i = negative ? 1 : 0; i < year_end; ++i) {
    if (text[i] < '0' || text[i] > '9') bad_value("bad date");
    year = year * 10 + (text[i] - '0');
  }
  if (negative) year = -year;
  auto two_digits = [&](size_t at) {
    const char hi = text[year_end + at];
    const char lo = text[year_end + at + 1];
    if (hi < '0' || hi > '9' || lo < '0' || lo > '9') bad_value("bad date");
    return (hi - '0') * 10 + (lo - '0');
  };
  for (const auto& [at, mark] : {std::pair{0, '-'}, {3, '-'}, {6, 'T'}, {9, ':'}, {12, ':'}, {15, 'Z'}})
    if (text[year_end + at] != mark) bad_value("bad date");
  const int mon = two_digits(1), day = two_digits(4), hour = two_digits(7), min = two_digits(10),
            sec = two_digits(13);
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) bad_value("bad date");
  const int64_t seconds = days_from_civil(year, mon, day) * 86400 + hour * 3600 + min * 60 + sec;
  constexpr int64_t kMicros = 1000000;
  // Compared by division before multiplying, because the product itself could overflow.
  if (seconds > INT64_MAX / kMicros || seconds < INT64_MIN / kMicros) return core::Value();
  return core::Value(core::DateTime{seconds * kMicros});
}

// One open container or scalar element on the parse stack.
struct Frame {
  std::string element;
  core::Value value;            // the list of an array
  std::vector<core::ValueMap::Item> entries;  // the keys and values of a dict, in document order
  std::string text;             // character data of scalars
  std::optional<std::string> pending_key;  // dict: the key waiting for its value
};

struct Parser {
  XML_Parser xml = nullptr;
  std::vector<Frame> stack;
  // Optional because a root can itself be the value none, as an empty date is; that must differ
  // from having no root.
  std::optional<core::Value> root;
  bool saw_plist = false;
  std::string error;

  std::exception_ptr failure;  // what a callback threw; the parse ended there

  // Keeps the first reason only. Expat may still make some callbacks after XML_StopParser, so the
  // handlers test error before doing anything.
  void stop(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(xml, XML_FALSE);
  }

  // Runs one callback's work. Nothing may unwind through expat's C frames: whatever the work throws
  // (a bad_alloc included) is kept and stops the parser, and the parse then throws it.
  template <class Work>
  static void guarded(void* user, Work&& work) noexcept {
    Parser& parser = *static_cast<Parser*>(user);
    try {
      work(parser);
    } catch (...) {
      if (!parser.failure) parser.failure = std::current_exception();
      XML_StopParser(parser.xml, XML_FALSE);
    }
  }

  int container_depth() const {
    int depth = 0;
    for (const auto& f : stack)
      if (f.element == "array" || f.element == "dict") ++depth;
    return depth;
  }

  // Hands a finished value to the enclosing container (or makes it the root).
  void deliver(core::Value v) {
    // on_end has already popped the finished element, so the top of the stack is its parent.
    if (stack.empty() || stack.back().element == "plist") {
      if (root) return stop("more than one root value");
      root = std::move(v);
      return;
    }
    Frame& parent = stack.back();
    if (parent.element == "array") {
      parent.value.as_list().push_back(std::move(v));
    } else if (parent.element == "dict") {
      if (!parent.pending_key) return stop("dict value without key");
      parent.entries.emplace_back(std::move(*parent.pending_key), std::move(v));
      parent.pending_key.reset();
    } else {
      stop("value inside " + parent.element);
    }
  }

  void on_start(const char* name) {
    if (!error.empty()) return;
    const std::string el = name;
    if (el == "plist") {
      if (saw_plist || !stack.empty()) return stop("nested plist");
      saw_plist = true;
      stack.push_back({el, {}, {}, {}, {}});
      return;
    }
    if (!saw_plist) return stop("missing plist element");
    if (!stack.empty()) {
      // This refers into the stack, so it must not be used after a push_back, which may move the
      // frames.
      const std::string& parent = stack.back().element;
      if (parent != "plist" && parent != "array" && parent != "dict") return stop("element inside " + parent);
      // These two checks make keys and values alternate: a value needs a waiting key, and a second
      // key may not replace one still waiting.
      if (parent == "dict" && el != "key" && !stack.back().pending_key) return stop("dict value without key");
      if (parent == "dict" && el == "key" && stack.back().pending_key) return stop("dict key without value");
      if (parent != "dict" && el == "key") return stop("key outside dict");
    }
    if (el == "array" || el == "dict") {
      // Counts the containers already open, before this one is pushed, so exactly kPlistMaxDepth
      // levels are accepted. Scalars do not count.
      if (container_depth() >= kPlistMaxDepth) return stop("nesting too deep");
      Frame f{el, el == "array" ? core::Value(core::ValueList{}) : core::Value(), {}, {}, {}};
      stack.push_back(std::move(f));
      return;
    }
    if (el == "key" || el == "string" || el == "integer" || el == "real" || el == "true" || el == "false" ||
        el == "data" || el == "date") {
      stack.push_back({el, {}, {}, {}, {}});
      return;
    }
    stop("unknown element " + el);
  }

  void on_end(const char* name) {
    if (!error.empty()) return;
    if (stack.empty() || stack.back().element != name) return stop("mismatched element");
    // Moved out before the pop, which would destroy it; el then refers to this local frame.
    Frame f = std::move(stack.back());
    stack.pop_back();
    const std::string& el = f.element;
    if (el == "plist") return;
    if (el == "dict") {
      // The map is built only once the dict closes, from all its entries, and from_items settles
      // repeated keys.
      if (f.pending_key) return stop("dict key without value");
      return deliver(core::Value(
          std::move(*core::ValueMap::from_items(std::move(f.entries), core::RepeatedKeys::KeepLastValue))));
    }
    if (el == "array") return deliver(std::move(f.value));
    if (el == "key") {
      if (stack.empty() || stack.back().element != "dict") return stop("key outside dict");
      // Taken without stripping. An empty key element still sets pending_key, so the empty text is
      // a valid key, distinct from no key.
      stack.back().pending_key = std::move(f.text);
      return;
    }
    try {
      if (el == "string") return deliver(core::Value(std::move(f.text)));
      if (el == "integer") return deliver(parse_integer(f.text));
      if (el == "real") return deliver(parse_real(f.text));
      if (el == "true" || el == "false") {
        if (!core::strip(f.text).empty()) return stop("text inside boolean");
        return deliver(core::Value(el == "true"));
      }
      if (el == "date") return deliver(parse_date(f.text));
      if (el == "data") {
        std::string bytes;
        if (!decode_base64(f.text, bytes)) return stop("bad data");
        return deliver(core::Value(core::Bytes{std::move(bytes)}));
      }
    } catch (const core::NativeDeviceError& e) {
      // Caught here so that the bare reason gets its prefix from fail; guarded would pass the
      // exception on without it. Other exceptions, such as bad_alloc, do go to guarded.
      return stop(e.what());
    }
  }

  void on_text(const char* s, int len) {
    if (!error.empty() || stack.empty()) return;
    Frame& f = stack.back();
    if (f.element == "array" || f.element == "dict" || f.element == "plist") {
      // Indentation between elements arrives as text too, so whitespace is ignored here and
      // anything else is an error.
      for (int i = 0; i < len; ++i)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return stop("text between elements");
      return;
    }
    // Expat may deliver one element's text in several pieces, none of them zero-terminated, so
    // each is appended by length.
    f.text.append(s, static_cast<size_t>(len));
  }
};

}  // namespace

core::Value parse_plist_xml(std::string_view xml_text) {
  // XML_Parse takes its length as an int, so a larger size would not survive the cast below.
  if (xml_text.size() > static_cast<size_t>(INT32_MAX)) fail("too large");
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> xml(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!xml) fail("out of memory");
  Parser p;
  p.xml = xml.get();
  // The handlers are lambdas without captures and reach p only through this pointer, so p must
  // stay in place until XML_Parse returns.
  XML_SetUserData(p.xml, &p);
  XML_SetParamEntityParsing(p.xml, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(
      p.xml,
      [](void* u, const XML_Char* name, const XML_Char**) {
        Parser::guarded(u, [name](Parser& parser) { parser.on_start(name); });
      },
      [](void* u, const XML_Char* name) { Parser::guarded(u, [name](Parser& parser) { parser.on_end(name); }); });
  XML_SetCharacterDataHandler(p.xml, [](void* u, const XML_Char* s, int len) {
    Parser::guarded(u, [s, len](Parser& parser) { parser.on_text(s, len); });
  });
  // Entities are never needed by a property list: declaring or referring to one ends the parse.
  XML_SetEntityDeclHandler(p.xml, [](void* u, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
    Parser::guarded(u, [](Parser& parser) { parser.stop("entity declaration"); });
  });
  XML_SetSkippedEntityHandler(p.xml, [](void* u, const XML_Char*, int) {
    Parser::guarded(u, [](Parser& parser) { parser.stop("entity reference"); });
  });
  // XML_TRUE marks this as the whole input, so a document cut off midway is an error instead of a
  // wait for more.
  const XML_Status status = XML_Parse(p.xml, xml_text.data(), static_cast<int>(xml_text.size()), XML_TRUE);
  // The order matters: a stopped parser also returns an error status, and expat's text for it
  // would only say that parsing was aborted, hiding the exception or reason that caused the stop.
  if (p.failure) std::rethrow_exception(p.failure);
  if (!p.error.empty()) fail(p.error);
  if (status != XML_STATUS_OK) fail(XML_ErrorString(XML_GetErrorCode(p.xml)));
  if (!p.saw_plist) fail("missing plist element");
  if (!p.root) fail("empty property list");
  return std::move(*p.root);
}

}  // namespace wirehand
