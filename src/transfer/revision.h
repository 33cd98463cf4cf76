// The source revision token of a device file: the text that tells, within one copy and across runs,
// whether a device file has changed. The checkpoint stores it, so its form must never change.
#pragma once

#include <optional>
#include <string>

#include "core/value.h"

namespace copyloom {

// From an AfcStat mapping: none when "st_mtime" is unusable (missing, none, "", zero of any number
// kind or false, or "0"); else the JSON text {"birthtime": B, "mtime": M}, or {"mtime": M} when
// "st_birthtime" is unusable by the same rule. Keys sorted, ": " and ", " as separators, non-ASCII
// escaped as \uXXXX; integers in plain decimal, text as a JSON string, a date-time as its ISO 8601
// text. Values are taken as the device reports them (no unit change). Throws nothing for AfcStat
// values. A non-map reads as a map without keys.
std::optional<std::string> source_revision_of(const core::Value& metadata);

// The JSON text of a value in the same form (exposed for tests and for the checkpoint's outputs).
std::string revision_json(const core::Value& value);

}  // namespace copyloom
