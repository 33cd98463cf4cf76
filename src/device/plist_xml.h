// Strict parser of XML property lists (what libplist's plist_to_xml writes) into core::Value.
//
// dict -> ordered map (keys in document order; a repeated key keeps its first place and last value),
// array -> list, string -> text, integer -> int64 (uint64 above INT64_MAX), real -> double,
// true/false -> bool, data -> bytes (base64), date -> UTC date-time (an empty date: none).
// Entity declarations and references are refused, nesting is bounded; anything malformed throws
// core::NativeDeviceError("Invalid device details: <reason>").
#pragma once

#include <string_view>

#include "core/value.h"

namespace wirehand {

// Deepest nesting of arrays and dicts accepted (the device channel carries at most 64 levels).
inline constexpr int kPlistMaxDepth = 48;

core::Value parse_plist_xml(std::string_view xml);

}  // namespace wirehand
