// rollsift, the device scanner: one call, scan_media_afc, is one complete scan of the connected iPhone.
// It opens its own device session through the device-backend facade, reads the device's identity,
// battery and storage, walks "/DCIM" depth first and returns the media files that the filter selects,
// with progress, activity lines, running counts and a stop that takes effect at once.
//
// Errors: core::ScanError (a complete sentence for the user; no device, connection failure or time-out,
// an unidentified device, a listing, file information, type or size the scan cannot trust) and
// core::ScanCancelled ("Scan cancelled.") once the stop event is set; a stop wins over any error. An
// error thrown by the filter passes through unchanged (unless the stop is set by then).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "core/device_api.h"
#include "core/errors.h"
#include "core/event.h"
#include "core/records.h"
#include "scan/media.h"
#include "scan/session.h"

namespace rollsift {

using ProgressCallback = std::function<void(double percent)>;
using LogCallback = std::function<void(const std::string& line)>;
using StatsCallback = std::function<void(const core::MediaCounts& counts, int64_t selected_bytes)>;
// Any predicate on a device path; a MediaFilter is passed as itself so that it sees the file
// information and the date notice applies.
using PathPredicate = std::function<bool(const std::string& path)>;
// No filter (every media file), a media filter from make_filter, or a plain predicate.
using FilterPred = std::variant<std::monostate, MediaFilter, PathPredicate>;

// Runs one scan on the calling thread and blocks it until the end. Callbacks may be empty; each is
// called on this thread, and anything it throws is swallowed. In order: progress 0.0; after connecting
// "Connected by USB|Wi-Fi: <Name> (iOS <iOS>)" (plus the Wi-Fi notice over "Network" and the date-filter
// notice for a media filter with a date); every 100th media file found "Scanning: N media files found,
// M selected so far." then stats with the counts so far; at the end the undated notice when some files
// had no usable date, "Scan finished: N selected from M media files.", stats with the final counts, and
// progress 100.0. Counts are written with thousands separators.
//
// cancel_event may be set from any thread; it is tested before connecting, after connecting, before
// reading storage, during the walk and after it, and a device read blocked at that moment is woken.
// The facade is copied; timing exists so that tests can shorten the session's limits.
core::ScanResult scan_media_afc(const core::Cradlebay& cradlebay, const ProgressCallback& progress_callback,
                                const LogCallback& log_callback, const StatsCallback& stats_callback = {},
                                const FilterPred& filter_pred = {}, const core::EventPtr& cancel_event = nullptr,
                                const SessionTiming& timing = {});

}  // namespace rollsift
