// Records that cross components. Plain structs, fields named after the system's keys and in their
// order; std::optional marks keys that may be absent, so "absent" and "empty" stay different.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

// One selected device file: path under "/DCIM" and size in bytes.
struct MediaEntry {
  std::string path;
  int64_t size = 0;
  bool operator==(const MediaEntry&) const = default;
};

// Counts of the selected files ("total", "photos", "videos").
struct MediaCounts {
  int64_t total = 0;
  int64_t photos = 0;
  int64_t videos = 0;
  bool operator==(const MediaCounts&) const = default;
};

// The "storage" mapping of DeviceInfo; every key optional.
struct StorageInfo {
  std::optional<int64_t> total;
  std::optional<int64_t> avail;
  std::optional<int64_t> used;
  std::optional<double> percent_used;
  std::optional<int64_t> data_total;
  std::optional<int64_t> sys_total;
  bool operator==(const StorageInfo&) const = default;
};

// The device information of a scan: a field for each of its keys, declared in the order the scan adds
// them (a struct keeps no order of insertion; an optional field is a key the scan may leave out). Its
// texts are the device's own, whole and unchanged; what the window shows and the log writes of them
// goes through core::display_text, cut to the limits below (the device line shows fewer code points of
// the name).
inline constexpr std::size_t kShownDeviceNameLimit = 64;
inline constexpr std::size_t kShownVersionLimit = 32;
struct DeviceInfo {
  std::optional<std::string> DeviceName;
  std::optional<std::string> ProductVersion;
  std::optional<std::string> ProductType;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> UniqueDeviceID;
  std::string UDID;
  std::string Name = "iPhone";
  std::string iOS;
  std::optional<int64_t> BatteryPercent;
  std::optional<bool> BatteryCharging;
  std::string ConnectionType = "USB";
  std::optional<StorageInfo> storage;
  std::optional<int64_t> StorageTotalBytes;
  std::optional<int64_t> StorageUsedBytes;
  std::optional<int64_t> StorageFreeBytes;
  bool operator==(const DeviceInfo&) const = default;
};

// What a scan returns: (DeviceInfo, selected files in walk order, counts).
struct ScanResult {
  DeviceInfo device;
  std::vector<MediaEntry> files;
  MediaCounts counts;
};

// The window's settings snapshot for one transfer: a field for each of its keys, declared in their order.
struct TransferSettings {
  std::string dest_root;
  int num_workers = 3;
  bool flatten = false;
  bool convert_heic = false;
  bool keep_heic_original = true;
  std::string device_id;
  std::string connection_type = "USB";
  bool report = false;
};

// Outcome of copying one file: ok, or the error text of the last failed attempt.
struct PullResult {
  bool ok = false;
  std::optional<std::string> error;
};

// One output of a completed file as the checkpoint keeps it.
struct CheckpointOutput {
  std::string path;  // relative to the destination root
  int64_t size = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const CheckpointOutput&) const = default;
};

// One file outcome for the receipt writer.
struct ReceiptRow {
  std::string remote_path;
  std::string local_path;
  int64_t size = 0;
  bool ok = false;
  int64_t worker = 0;
  std::optional<std::string> error;
};

// The six statistics values, in order.
struct TransferStats {
  int64_t files_done = 0;
  int64_t files_total = 0;
  double files_per_second = 0;
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  double bytes_per_second = 0;
};

// What a transfer run returns: a field for each of its keys, declared in their order.
struct TransferSummary {
  int64_t copied = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  bool stopped = false;
  std::vector<std::string> errors;
  int64_t total = 0;
  bool operator==(const TransferSummary&) const = default;
};

// Why a running transfer is asked to stop: a person (the Stop button, closing the window), or the
// scanned device gone, as the window's presence monitor reports it. Both stop the run alike, but a
// file whose bytes were already read and verified is finished after the device went, as after the
// run's own lost connection, and dropped after a person's stop.
enum class StopCause { person, device_gone };

// The success callback's values for each copied or reused file.
struct SavedFile {
  int64_t worker_id = 0;
  std::string remote_path;
  std::string local_path;  // the primary output
  int64_t bytes = 0;
};

// The worker callback's mapping.
struct WorkerStatus {
  std::string status;  // "idle", "copying", "converting", "ok", "skipped", "failed", "stopped"
  std::string last_file;
  bool active = false;
  int64_t files = 0;
  std::optional<double> mbps;
};

// (generation, present): present is none when the listing failed or timed out.
struct PresenceReport {
  int64_t generation = 0;
  std::optional<bool> present;
};

}  // namespace core
