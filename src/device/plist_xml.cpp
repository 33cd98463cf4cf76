#include "device/plist_xml.h"

#include <expat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/text.h"

namespace wirehand {
namespace {

[[noreturn]] void fail(const std::string& reason) {
  throw core::NativeDeviceError("Invalid device details: " + reason);
}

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
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return padding <= 2;
}

core::Value parse_integer(const std::string& raw) {
  const std::string text = core::strip(raw);
  if (text.empty()) fail("empty integer");
  const bool negative = text[0] == '-';
  const size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (start == text.size()) fail("bad integer");
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') fail("bad integer");
  errno = 0;
  if (negative) {
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) fail("integer out of range");
    return core::Value(v);
  }
  const unsigned long long v = std::strtoull(text.c_str() + start, nullptr, 10);
  if (errno == ERANGE) fail("integer out of range");
  return core::Value(v);
}

core::Value parse_real(const std::string& raw) {
  const std::string text = core::strip(raw);
  if (text.empty()) fail("empty real");
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) fail("bad real");
  return core::Value(v);
}

core::Value parse_date(const std::string& raw) {
  const std::string text = core::strip(raw);
  struct tm tm {};
  int year, mon, day, hour, min, sec;
  char z = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &mon, &day, &hour, &min, &sec, &z) != 7 ||
      z != 'Z' || text.size() != 20)
    fail("bad date");
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) fail("bad date");
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  const time_t t = timegm(&tm);
  return core::Value(core::DateTime{static_cast<int64_t>(t) * 1000000});
}

// One open container or scalar element on the parse stack.
struct Frame {
  std::string element;
  core::Value value;            // list or map for containers
  std::string text;             // character data of scalars
  std::optional<std::string> pending_key;  // dict: the key waiting for its value
};

struct Parser {
  XML_Parser xml = nullptr;
  std::vector<Frame> stack;
  std::optional<core::Value> root;
  bool saw_plist = false;
  std::string error;

  std::exception_ptr failure;  // what a callback threw; the parse ended there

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
      parent.value.as_map().set(*parent.pending_key, std::move(v));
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
      stack.push_back({el, {}, {}, {}});
      return;
    }
    if (!saw_plist) return stop("missing plist element");
    if (!stack.empty()) {
      const std::string& parent = stack.back().element;
      if (parent != "plist" && parent != "array" && parent != "dict") return stop("element inside " + parent);
      if (parent == "dict" && el != "key" && !stack.back().pending_key) return stop("dict value without key");
      if (parent == "dict" && el == "key" && stack.back().pending_key) return stop("dict key without value");
      if (parent != "dict" && el == "key") return stop("key outside dict");
    }
    if (el == "array" || el == "dict") {
      if (container_depth() >= kPlistMaxDepth) return stop("nesting too deep");
      Frame f{el, el == "array" ? core::Value(core::ValueList{}) : core::Value(core::ValueMap{}), {}, {}};
      stack.push_back(std::move(f));
      return;
    }
    if (el == "key" || el == "string" || el == "integer" || el == "real" || el == "true" || el == "false" ||
        el == "data" || el == "date") {
      stack.push_back({el, {}, {}, {}});
      return;
    }
    stop("unknown element " + el);
  }

  void on_end(const char* name) {
    if (!error.empty()) return;
    if (stack.empty() || stack.back().element != name) return stop("mismatched element");
    Frame f = std::move(stack.back());
    stack.pop_back();
    const std::string& el = f.element;
    if (el == "plist") return;
    if (el == "dict") {
      if (f.pending_key) return stop("dict key without value");
      return deliver(std::move(f.value));
    }
    if (el == "array") return deliver(std::move(f.value));
    if (el == "key") {
      if (stack.empty() || stack.back().element != "dict") return stop("key outside dict");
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
      return stop(e.what());
    }
  }

  void on_text(const char* s, int len) {
    if (!error.empty() || stack.empty()) return;
    Frame& f = stack.back();
    if (f.element == "array" || f.element == "dict" || f.element == "plist") {
      for (int i = 0; i < len; ++i)
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return stop("text between elements");
      return;
    }
    f.text.append(s, static_cast<size_t>(len));
  }
};

}  // namespace

core::Value parse_plist_xml(std::string_view xml_text) {
  if (xml_text.size() > static_cast<size_t>(INT32_MAX)) fail("too large");
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> xml(XML_ParserCreate("UTF-8"), XML_ParserFree);
  if (!xml) fail("out of memory");
  Parser p;
  p.xml = xml.get();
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
  const XML_Status status = XML_Parse(p.xml, xml_text.data(), static_cast<int>(xml_text.size()), XML_TRUE);
  if (p.failure) std::rethrow_exception(p.failure);
  if (!p.error.empty()) fail(p.error);
  if (status != XML_STATUS_OK) fail(XML_ErrorString(XML_GetErrorCode(p.xml)));
  if (!p.saw_plist) fail("missing plist element");
  if (!p.root) fail("empty property list");
  return std::move(*p.root);
}

}  // namespace wirehand
