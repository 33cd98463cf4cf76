// scan [--kind all|photos|videos] [--year Y] [--month M] [--list] [--log]: one whole scan of a running
// phone (normally varnelo-devsim, found through USBMUXD_SOCKET_ADDRESS) with rollsift::scan_media_afc
// over the device adapter (cradlebay::facade()), the filter built as the window builds it.
// Prints {"device", "counts", "selected_bytes", "seconds"} and, with --list, "items" as [path, size]
// pairs in scan order; "seconds" is the time of the scan call. --log copies the activity lines to
// standard error. Compare "seconds" with `walk --raw` (the same stat walk straight on libimobiledevice).

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "bench.h"
#include "core/errors.h"
#include "device/adapter.h"
#include "scan/rollsift.h"

namespace {

using Json = nlohmann::ordered_json;

template <typename T>
void put(Json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

Json storage_json(const core::StorageInfo& s) {
  Json out = Json::object();
  put(out, "total", s.total);
  put(out, "avail", s.avail);
  put(out, "used", s.used);
  put(out, "percent_used", s.percent_used);
  put(out, "data_total", s.data_total);
  put(out, "sys_total", s.sys_total);
  return out;
}

// The DeviceInfo with its keys in their order; absent keys are left out.
Json device_json(const core::DeviceInfo& d) {
  Json out = Json::object();
  put(out, "DeviceName", d.DeviceName);
  put(out, "ProductVersion", d.ProductVersion);
  put(out, "ProductType", d.ProductType);
  put(out, "SerialNumber", d.SerialNumber);
  put(out, "UniqueDeviceID", d.UniqueDeviceID);
  out["UDID"] = d.UDID;
  out["Name"] = d.Name;
  out["iOS"] = d.iOS;
  put(out, "BatteryPercent", d.BatteryPercent);
  put(out, "BatteryCharging", d.BatteryCharging);
  out["ConnectionType"] = d.ConnectionType;
  if (d.storage) out["storage"] = storage_json(*d.storage);
  put(out, "StorageTotalBytes", d.StorageTotalBytes);
  put(out, "StorageUsedBytes", d.StorageUsedBytes);
  put(out, "StorageFreeBytes", d.StorageFreeBytes);
  return out;
}

// The option as an integer value, or none when it is not given.
core::Value int_option(const bench::Args& args, const std::string& name) {
  const std::string text = bench::option(args, name);
  if (text.empty()) return core::Value();
  return core::Value(static_cast<int64_t>(std::strtoll(text.c_str(), nullptr, 10)));
}

int run_scan(const bench::Args& args) {
  const bool log = bench::flag(args, "--log");
  try {
    const rollsift::MediaFilter filter = rollsift::make_filter(
        int_option(args, "--year"), int_option(args, "--month"), core::Value(bench::option(args, "--kind", "all")));
    int64_t selected_bytes = 0;
    const double start = bench::now_seconds();
    const core::ScanResult result = rollsift::scan_media_afc(
        cradlebay::facade(), {},
        [&](const std::string& line) {
          if (log) std::fprintf(stderr, "%s\n", line.c_str());
        },
        [&](const core::MediaCounts&, int64_t bytes) { selected_bytes = bytes; }, filter);
    const double seconds = bench::now_seconds() - start;

    Json out;
    out["device"] = device_json(result.device);
    out["counts"] = {{"total", result.counts.total}, {"photos", result.counts.photos}, {"videos", result.counts.videos}};
    out["selected_bytes"] = selected_bytes;
    out["seconds"] = seconds;
    if (bench::flag(args, "--list")) {
      Json items = Json::array();
      for (const auto& file : result.files) items.push_back(Json::array({file.path, file.size}));
      out["items"] = std::move(items);
    }
    // A name that is not UTF-8 is printed with replacement characters rather than failing the run.
    std::printf("%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scan: %s\n", e.what());
    return 1;
  }
}

bench::Registrar reg("scan", &run_scan);

}  // namespace

