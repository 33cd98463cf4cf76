/*
 * Turns a device's lockdown answers into the records shown to the user: identity and battery,
 * storage figures, and media counts for a file list. Requests to the device run inside catch-all
 * handlers, so a failed one becomes a missing value and the remaining reads still happen. Raw
 * answers then pass through tolerant converters, and range checks decide whether a field is filled
 * or left unset. The functions keep no state between calls; the lockdown client passed in is what
 * the device reads share.
 */
#include "scan/device_info.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/text.h"
#include "scan/media.h"

namespace rollsift {
namespace {

// Real phones keep the battery values in this domain; some answer them in the default domain too.
constexpr const char* kBatteryDomain = "com.apple.mobile.battery";
constexpr const char* kDiskUsageDomain = "com.apple.disk_usage";

// One guarded request: nothing when the device fails to answer.
std::optional<core::Value> ask(core::LockdownConnection& lockdown, const std::optional<std::string>& domain,
                               const std::optional<std::string>& key) {
  try {
    return lockdown.get_value(domain, key);
  } catch (...) {
    return std::nullopt;
  }
}

// A battery value: the default domain first; when it withholds the value, the battery domain.
core::Value battery_value(core::LockdownConnection& lockdown, const char* key) {
  // A failed request and an answer of none are treated alike, and the second answer replaces the
  // first outright. When both domains fail, the caller gets a default-constructed Value rather
  // than an exception.
  std::optional<core::Value> value = ask(lockdown, std::nullopt, key);
  if (!value || value->is_none()) value = ask(lockdown, kBatteryDomain, key);
  return value ? std::move(*value) : core::Value();
}

// Shortest decimal text that reads back as the same double (how the device details show a real).
std::string real_text(double value) {
  char buf[32];
  // Seventeen significant digits identify any double, so the last pass needs no check. 0.5 stops
  // at 15 digits, while 0.1 + 0.2 prints as 0.3 at 15 and 16, reads back differently, and ends as
  // 0.30000000000000004.
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, value);
    if (std::strtod(buf, nullptr) == value) break;
  }
  return buf;
}

// The text form of an identity value; the device sends these as text.
std::string text_form(const core::Value& value) {
  switch (value.kind()) {
    case core::Value::Kind::Text: return value.as_text();
    case core::Value::Kind::Int: return std::to_string(value.as_int());
    case core::Value::Kind::UInt: return std::to_string(value.as_uint());
    case core::Value::Kind::Double: return real_text(value.as_double());
    default: return value.repr();
  }
}

// Text the device sent for a number reads as a person's whole number does (core::parse_whole_number).
std::optional<int64_t> whole_number_or(std::string_view text, std::optional<int64_t> fallback) {
  const std::optional<long long> parsed = core::parse_whole_number(text);
  return parsed ? std::optional<int64_t>(*parsed) : fallback;
}

}  // namespace

std::optional<int64_t> safe_int(const core::Value& value, std::optional<int64_t> fallback) {
  switch (value.kind()) {
    case core::Value::Kind::Int: return value.as_int();
    case core::Value::Kind::Bool: return value.as_bool() ? 1 : 0;
    case core::Value::Kind::Double: {
      const double truncated = std::trunc(value.as_double());
      // Casting a double that int64_t cannot hold is undefined, so the bound sits just inside 2^63
      // (about 9.223e18). NaN and infinities survive trunc and are stopped by isfinite.
      if (!std::isfinite(truncated) || truncated < -9.2e18 || truncated > 9.2e18) return fallback;
      return static_cast<int64_t>(truncated);
    }
    case core::Value::Kind::Text: return whole_number_or(value.as_text(), fallback);
    case core::Value::Kind::Bytes: return whole_number_or(value.as_bytes().data, fallback);
    default: return fallback;
  }
}

const core::Value* first_present(const core::Value& values, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const core::Value* found = values.get(key);
    // A key that holds none counts as absent, so the search moves on to the next key. Use the
    // returned pointer only while `values` is alive and unchanged.
    if (found != nullptr && !found->is_none()) return found;
  }
  return nullptr;
}

core::DeviceInfo get_device_info(core::LockdownConnection& lockdown) {
  core::DeviceInfo info;
  core::Value cached;
  try {
    cached = lockdown.all_values();
  } catch (...) {
  }
  // With an empty map every lookup below misses, so a failed or malformed bulk answer leads to one
  // request per key.
  if (!cached.is_map()) cached = core::ValueMap();

  const std::pair<const char*, std::optional<std::string> core::DeviceInfo::*> identity[] = {
      {"DeviceName", &core::DeviceInfo::DeviceName},
      {"ProductVersion", &core::DeviceInfo::ProductVersion},
      {"ProductType", &core::DeviceInfo::ProductType},
      {"SerialNumber", &core::DeviceInfo::SerialNumber},
      {"UniqueDeviceID", &core::DeviceInfo::UniqueDeviceID},
  };
  for (const auto& [key, field] : identity) {
    const core::Value* known = cached.get(key);
    std::optional<core::Value> value;
    if (known != nullptr && !known->is_none()) value = *known;
    else value = ask(lockdown, std::nullopt, key);
    // The field stays unset here, which is what lets the value_or defaults further down apply.
    if (!value || value->is_none()) continue;
    info.*field = text_form(*value);
  }

  auto attribute = [](auto getter) -> std::optional<std::string> {
    try {
      return getter();
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<std::string> chosen = info.UniqueDeviceID;
  // Empty text counts as no identifier. If UniqueDeviceID is "" and udid() gives "abc", both
  // UniqueDeviceID and UDID end up as "abc".
  if (!chosen || chosen->empty()) {
    chosen = attribute([&] { return lockdown.udid(); });
    if (!chosen || chosen->empty()) chosen = attribute([&] { return lockdown.identifier(); });
  }
  if (chosen && !chosen->empty()) info.UniqueDeviceID = *chosen;
  info.UDID = chosen.value_or("");
  info.Name = info.DeviceName.value_or("iPhone");
  info.iOS = info.ProductVersion.value_or("");

  const std::optional<int64_t> capacity = safe_int(battery_value(lockdown, "BatteryCurrentCapacity"));
  // A level outside 0 to 100 is dropped, not clamped: 87.9 is stored as 87, but 101 leaves the
  // field unset.
  if (capacity && *capacity >= 0 && *capacity <= 100) info.BatteryPercent = *capacity;

  const core::Value charging = battery_value(lockdown, "BatteryIsCharging");
  // Only an exact yes or no is accepted. safe_int would truncate 0.5 to 0 and report a definite
  // "not charging"; here such a value leaves the state unknown.
  if (charging.is_bool()) {
    info.BatteryCharging = charging.as_bool();
  } else if (charging.is_int() && (charging.as_int() == 0 || charging.as_int() == 1)) {
    info.BatteryCharging = charging.as_int() == 1;
  } else if (charging.is_double() && (charging.as_double() == 0.0 || charging.as_double() == 1.0)) {
    info.BatteryCharging = charging.as_double() == 1.0;
  }
  return info;
}

core::StorageInfo read_storage_from_lockdown(core::LockdownConnection& lockdown) {
  core::Value disk = ask(lockdown, kDiskUsageDomain, std::nullopt).value_or(core::Value());
  // An empty mapping also triggers the second request, since it carries no figures.
  if (!disk.is_map() || disk.as_map().empty()) disk = ask(lockdown, std::nullopt, "DiskUsage").value_or(core::Value());
  core::StorageInfo out;
  if (!disk.is_map()) return out;

  auto as_int = [](const core::Value* v) { return v ? safe_int(*v) : std::nullopt; };
  // The preferred key decides before conversion: an unusable value there is not replaced by a later key.
  const auto total = as_int(first_present(disk, {"TotalDiskCapacity", "TotalDataCapacity"}));
  const auto avail =
      as_int(first_present(disk, {"AmountDataAvailable", "TotalDataAvailable", "FreeDiskCapacity"}));
  if (total && *total > 0) out.total = total;
  // Zero free space is a real reading and is kept, whereas a total of zero is discarded above.
  if (avail && *avail >= 0) out.avail = avail;
  // This keeps `used` from going negative, and the total is already known to be positive, so the
  // division is sound. A total of 128 and 32 available give 96 used and 75.0 percent.
  if (out.total && out.avail && *out.avail <= *out.total) {
    out.used = *out.total - *out.avail;
    out.percent_used = static_cast<double>(*out.used) / static_cast<double>(*out.total) * 100.0;
  }
  // Read on its own, whichever key supplied the total; without TotalDiskCapacity the same figure
  // can appear as both total and data_total.
  const auto data_total = as_int(disk.get("TotalDataCapacity"));
  if (data_total && *data_total > 0) out.data_total = data_total;
  const auto sys_total = as_int(disk.get("TotalSystemCapacity"));
  if (sys_total && *sys_total > 0) out.sys_total = sys_total;
  return out;
}

core::MediaCounts summarize_counts(const std::vector<core::MediaEntry>& paths_sizes) {
  core::MediaCounts counts;
  counts.total = static_cast<int64_t>(paths_sizes.size());
  for (const auto& entry : paths_sizes) {
    // The extension is compared in lower case, so "IMG_1.JPG" is tested as ".jpg". A file named
    // just ".jpg" has no extension and adds to the total alone.
    if (is_photo(entry.path)) ++counts.photos;
    if (is_video(entry.path)) ++counts.videos;
  }
  return counts;
}

}  // namespace rollsift
