// Small helpers the controller's files share. Internal to copyloom.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/value.h"

namespace copyloom::controller_util {

// The last component of a device path (the device's file name).
std::string basename_of(const std::string& remote);

// "st_size" of an AfcStat as an integer (the adapter gives integers; a text of digits is read too);
// none when the value is missing or unusable.
std::optional<int64_t> stat_size(const core::Value& metadata);

}  // namespace copyloom::controller_util
