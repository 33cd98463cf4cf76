/*
 * Converts between raw bytes, libplist nodes and the configuration's JSON. A Plist handle owns a
 * whole tree; a child is released from its handle when it goes into a container, which frees it
 * from then on. Text that libplist allocates is copied into a std::string and freed at once. The
 * look-ups return nullopt for a missing or wrongly typed value, while the JSON conversion throws.
 */
#include "plist_io.h"

#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace devsim {
namespace {

// Seconds between the Unix epoch and the property-list epoch (2001-01-01).
constexpr int64_t kPlistEpoch = 978307200;

// Collects six bits per character and emits a byte once eight are there. For "TWFu", T is 19 and W
// is 22, which gives 12 bits: the upper eight are 0x4D, "M", and four wait for the next character.
// Padding is skipped, and fewer than eight bits left at the end are dropped.
std::string decode_base64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\n' || c == '\r' || c == ' ') continue;
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) throw std::invalid_argument("bad base64 in $data");
    acc = (acc << 6) | static_cast<uint32_t>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay above the waiting ones in acc; the mask cuts them off here, and
      // later shifts push them out of the top.
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Plist make_date(const std::string& text) {
  struct tm tm {};
  // strptime returns null on a mismatch, else the first character it did not read, which may only
  // be the end of the text or a final Z.
  const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end || (*end != '\0' && std::string(end) != "Z"))
    throw std::invalid_argument("$date wants YYYY-MM-DDTHH:MM:SSZ: " + text);
  // timegm reads the fields as UTC; mktime would shift the date by the host's time zone.
  int64_t unix_seconds = timegm(&tm);
  // 2001-01-02T00:00:00Z becomes 86400, and dates before 2001 become negative.
  return Plist(plist_new_date(static_cast<int32_t>(unix_seconds - kPlistEpoch), 0));
}

}  // namespace

Plist parse_plist(const char* data, size_t size) {
  plist_t node = nullptr;
  // libplist takes a 32-bit size, so an empty or larger input is not parsed and yields a null
  // handle instead of being cut short.
  if (size > 0 && size < UINT32_MAX) plist_from_memory(data, static_cast<uint32_t>(size), &node);
  return Plist(node);
}

std::string to_xml(plist_t node) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(node, &xml, &length);
  std::string out(xml ? xml : "", xml ? length : 0);
  free(xml);
  return out;
}

// A null dict is accepted, so the result of one look-up can be passed straight into the next to
// reach a nested value. The item still belongs to the dictionary; only the text copied out of it
// is freed here.
std::optional<std::string> dict_string(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(item, &text);
  std::string out(text ? text : "");
  free(text);
  return out;
}

std::optional<uint64_t> dict_uint(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != PLIST_UINT) return std::nullopt;
  uint64_t value = 0;
  plist_get_uint_val(item, &value);
  return value;
}

Plist json_to_plist(const nlohmann::ordered_json& value) {
  using json = nlohmann::ordered_json;
  switch (value.type()) {
    case json::value_t::null:
      throw std::invalid_argument("null has no property-list form");
    case json::value_t::boolean:
      return Plist(plist_new_bool(value.get<bool>() ? 1 : 0));
    case json::value_t::number_integer:
      return Plist(plist_new_uint(static_cast<uint64_t>(value.get<int64_t>())));
    case json::value_t::number_unsigned:
      return Plist(plist_new_uint(value.get<uint64_t>()));
    case json::value_t::number_float:
      return Plist(plist_new_real(value.get<double>()));
    case json::value_t::string:
      return Plist(plist_new_string(value.get<std::string>().c_str()));
    case json::value_t::array: {
      Plist array(plist_new_array());
      // If a nested value throws, the handle frees the array along with the items already added.
      for (const auto& item : value) plist_array_append_item(array.get(), json_to_plist(item).release());
      return array;
    }
    case json::value_t::object: {
      // A special key counts only when it is alone: {"$uint": 5} is a number, but {"$uint": 5,
      // "a": 1} is an ordinary dictionary, as is an object whose single key is not a special one.
      if (value.size() == 1) {
        const std::string& key = value.begin().key();
        const auto& inner = value.begin().value();
        if (key == "$data") {
          std::string bytes = decode_base64(inner.get<std::string>());
          return Plist(plist_new_data(bytes.data(), bytes.size()));
        }
        // A string of exactly these bytes, which need not be UTF-8 (JSON text always is).
        if (key == "$raw_string") {
          const std::string bytes = decode_base64(inner.get<std::string>());
          // plist_new_string takes a C string and would silently end the value at the NUL.
          if (bytes.find('\0') != std::string::npos) throw std::invalid_argument("$raw_string holds a NUL byte");
          return Plist(plist_new_string(bytes.c_str()));
        }
        if (key == "$date") return make_date(inner.get<std::string>());
        if (key == "$real") return Plist(plist_new_real(inner.get<double>()));
        if (key == "$uint") return Plist(plist_new_uint(inner.get<uint64_t>()));
      }
      Plist dict(plist_new_dict());
      for (const auto& [key, inner] : value.items())
        plist_dict_set_item(dict.get(), key.c_str(), json_to_plist(inner).release());
      return dict;
    }
    default:
      throw std::invalid_argument("unsupported JSON value");
  }
}

}  // namespace devsim
