// Property lists as the simulator reads and writes them: an owning handle over libplist nodes,
// typed look-ups that never throw, and the conversion from the configuration's JSON values.
#pragma once

#include <plist/plist.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace devsim {

struct PlistFree {
  void operator()(void* node) const {
    if (node) plist_free(static_cast<plist_t>(node));
  }
};
using Plist = std::unique_ptr<void, PlistFree>;

// Parses an XML or binary property list; null when the text is not one.
Plist parse_plist(const char* data, size_t size);
// XML text of a node.
std::string to_xml(plist_t node);

std::optional<std::string> dict_string(plist_t dict, const char* key);
std::optional<uint64_t> dict_uint(plist_t dict, const char* key);

// Turns a JSON value of the configuration into a plist node. Objects with one special key give the
// kinds JSON lacks: {"$data": "<base64>"}, {"$date": "2024-05-01T12:00:00Z"}, {"$real": 1.0},
// {"$uint": 18446744073709551615}, and {"$raw_string": "<base64>"}, a string of those bytes (not
// necessarily UTF-8; no NUL). Integers become integers, other numbers reals. Throws
// std::invalid_argument on a malformed special value.
Plist json_to_plist(const nlohmann::ordered_json& value);

}  // namespace devsim
