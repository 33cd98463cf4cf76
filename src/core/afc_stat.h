// Readers of the AfcStat mapping (one device path's file information) that several modules share.
#pragma once

#include <cstdint>
#include <optional>

#include "core/value.h"

namespace core {

// The "st_size" entry of an AfcStat as a byte count: a non-negative integer, or a text of one or more
// ASCII digits and nothing else (leading zeros allowed), within the 64-bit range. Anything else (a
// missing entry, a negative or real number, a boolean, a sign, blanks, a decimal point) is none.
std::optional<int64_t> stat_size(const Value& afc_stat);

}  // namespace core
