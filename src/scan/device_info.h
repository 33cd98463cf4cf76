// What the scan reads about the connected device for display: identity, battery and storage figures.
// Every device read is guarded: a value the device withholds or fails to give is left out, never an
// error. Runs on the scan's thread, one request at a time over the lockdown client.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/device_api.h"
#include "core/records.h"
#include "core/value.h"

namespace rollsift {

// The device information of a lockdown client: the five identity values (from all_values, else asked
// one by one), the identifier ("UniqueDeviceID", else the client's udid, else its identifier) as
// "UDID" (empty when none), "Name" (default "iPhone"), "iOS" (default empty), and the battery level
// and charging state when the device reports them. ConnectionType and the storage keys are the scan
// entry's. Never throws because of a device read.
core::DeviceInfo get_device_info(core::LockdownConnection& lockdown);

// Storage figures from the disk-usage domain, else the "DiskUsage" value; empty when neither gives a
// mapping. Never throws because of a device read.
core::StorageInfo read_storage_from_lockdown(core::LockdownConnection& lockdown);

// The value as a whole number: integers as they are, booleans 0/1, reals truncated toward zero, text or
// bytes as core::parse_whole_number reads them (an optionally signed decimal integer with surrounding
// white space); anything else (and numbers outside the 64-bit range) gives `fallback`.
std::optional<int64_t> safe_int(const core::Value& value, std::optional<int64_t> fallback = std::nullopt);

// The value under the first key that is present and not none, or none (a null pointer).
const core::Value* first_present(const core::Value& values, std::initializer_list<const char*> keys);

// Counts of a file list: "total" all pairs, "photos"/"videos" by extension (a path that is neither
// counts in "total" only).
core::MediaCounts summarize_counts(const std::vector<core::MediaEntry>& paths_sizes);

}  // namespace rollsift
