/*
 * Drives one scan from the first stop test to the closing report. The session body fills a result
 * and counters that live outside it: device details and storage come first, then the walk hands
 * over one media file at a time, which is tested, counted and moved into the result. The closing
 * lines and the final 100.0 are sent after the session call has returned, so an error or a stop
 * inside it skips them and no partial result is returned.
 */
#include "scan/rollsift.h"

#include <utility>

#include "core/safe_call.h"
#include "core/text.h"
#include "scan/device_info.h"
#include "scan/walk.h"

namespace rollsift {
namespace {

constexpr const char* kUnidentified = "Could not identify the connected iPhone. Unlock it, reconnect it, and scan again.";

bool select(const FilterPred& filter, const WalkItem& item) {
  if (const auto* media = std::get_if<MediaFilter>(&filter)) return media->matches(item.path, &item.stat);
  // A predicate without a target selects the file, because calling an empty std::function would
  // throw.
  if (const auto* predicate = std::get_if<PathPredicate>(&filter)) return !*predicate || (*predicate)(item.path);
  return true;
}

void add_storage(core::DeviceInfo& info, const core::StorageInfo& storage) {
  // A reading equal to the default one carries nothing, so the details already gathered stay as
  // they are.
  if (storage == core::StorageInfo{}) return;
  info.storage = storage;
  if (storage.total) info.StorageTotalBytes = storage.total;
  if (storage.used) info.StorageUsedBytes = storage.used;
  if (storage.avail) info.StorageFreeBytes = storage.avail;
}

}  // namespace

core::ScanResult scan_media_afc(const core::Cradlebay& cradlebay, const ProgressCallback& progress_callback,
                                const LogCallback& log_callback, const StatsCallback& stats_callback,
                                const FilterPred& filter_pred, const core::EventPtr& cancel_event,
                                const SessionTiming& timing) {
  check_cancel(cancel_event);
  core::safe_call(progress_callback, 0.0);

  core::ScanResult result;
  int64_t total_bytes = 0;
  int64_t total_seen = 0;
  int64_t unknown_dates = 0;
  // Null for no filter and for a plain predicate, so neither gets the date notice or counts
  // undated files.
  const auto* media_filter = std::get_if<MediaFilter>(&filter_pred);
  const bool dated = media_filter != nullptr && media_filter->has_date_filter();

  afc_session(cradlebay, cancel_event, timing, [&](const SessionConnections& session) {
    check_cancel(cancel_event);
    core::DeviceInfo& info = result.device;
    // This replaces the whole record, so the connection type and the storage figures have to be
    // added after it.
    info = get_device_info(*session.lockdown);
    info.ConnectionType = core::connection_type_name(session.connection_type);
    if (info.UDID.empty()) throw core::ScanError(kUnidentified);
    const bool usb = session.connection_type == core::ConnectionType::usb;
    // The device's texts are outside input: cut, and shown on this one line whatever they hold.
    core::safe_call(log_callback, "Connected by " + std::string(usb ? "USB" : "Wi-Fi") + ": " +
                                      core::display_text(info.Name, core::kShownDeviceNameLimit) + " (iOS " +
                                      core::display_text(info.iOS, core::kShownVersionLimit) + ")");
    if (!usb)
      core::safe_call(log_callback, std::string("Wi-Fi connection selected. A USB cable is recommended for large transfers."));
    check_cancel(cancel_event);

    add_storage(info, read_storage_from_lockdown(*session.lockdown));
    if (dated) {
      core::safe_call(log_callback, std::string("Date filter uses full dates in filenames, then file modification dates. "
                                     "Capture dates may differ."));
    }

    DcimWalk walk(*session.afc, "/DCIM", cancel_event);
    core::MediaCounts& counts = result.counts;
    while (std::optional<WalkItem> item = walk.next()) {
      ++total_seen;
      // Fixed before the file is tested: if the first 100 files are all selected, the line below
      // reports 100 found and 99 selected, and the stats call after the test reports 100.
      const bool milestone = total_seen % 100 == 0;
      if (milestone) {
        core::safe_call(log_callback, "Scanning: " + core::group_thousands(total_seen) + " media files found, " +
                               core::group_thousands(static_cast<int64_t>(result.files.size())) +
                               " selected so far.");
      }
      if (dated) {
        // The name is tried first, then the file information; a file is undated when both give
        // nothing.
        if (!guess_ym_from_name(file_name_of(item->path)) && !file_date(&item->stat)) ++unknown_dates;
      }
      if (select(filter_pred, *item)) {
        total_bytes += item->size;
        ++counts.total;
        // One of the two counts grows with each step of the total, so together they equal it.
        if (is_photo(item->path)) ++counts.photos;
        else ++counts.videos;
        // The path is moved out here, so the selection and the photo test have to come before this
        // line.
        result.files.push_back(core::MediaEntry{std::move(item->path), item->size});
      }
      if (milestone) core::safe_call(stats_callback, core::MediaCounts(counts), total_bytes);
    }
    // A stop set after the last file was inspected still ends the scan as cancelled instead of
    // returning a result.
    check_cancel(cancel_event);
  });

  if (unknown_dates > 0) {
    core::safe_call(log_callback, core::group_thousands(unknown_dates) +
                           " media files had no usable date and were excluded by the date filter.");
  }
  core::safe_call(log_callback, "Scan finished: " + core::group_thousands(result.counts.total) + " selected from " +
                         core::group_thousands(total_seen) + " media files.");
  core::safe_call(stats_callback, result.counts, total_bytes);
  core::safe_call(progress_callback, 100.0);
  return result;
}

}  // namespace rollsift
