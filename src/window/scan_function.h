// The scan function the window is given (AppWindow::Options::scan): one device scan on the calling
// thread. A light header: the window's own header includes it, so it names the scanner's filter only by
// a declaration (ScanFilter, defined in scan_job.h beside the job that hands it on).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/event.h"
#include "core/records.h"

namespace gui {

// The filter of one scan: the scanner's filter predicate.
struct ScanFilter;

// The scanner's line and statistics callbacks (the same types as rollsift's LogCallback and
// StatsCallback).
using ScanLog = std::function<void(const std::string& line)>;
using ScanStats = std::function<void(const core::MediaCounts& counts, std::int64_t selected_bytes)>;

// One scan with the log and stats callbacks, the job's filter and its stop event. Throws
// core::ScanCancelled for a honoured stop and anything else for a failed scan.
using ScanFunction = std::function<core::ScanResult(const ScanLog& log, const ScanStats& stats,
                                                    const ScanFilter& filter, const core::EventPtr& stop)>;

}  // namespace gui
