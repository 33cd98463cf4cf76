// The "device-scan" job: one scan run on a background thread that reports to the window only through
// its event channel. Tk-free, so its outcomes are tested without a window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "diagnostics/diagnostics.h"
#include "core/event.h"
#include "core/records.h"
#include "scan/rollsift.h"
#include "window/event_channel.h"
#include "window/scan_function.h"
#include "window/window_state.h"

namespace gui {

// The filter of one scan, as the scanner takes it.
struct ScanFilter {
  rollsift::FilterPred pred;
};

// The light header's callbacks are the scanner's own.
static_assert(std::is_same_v<ScanLog, rollsift::LogCallback>);
static_assert(std::is_same_v<ScanStats, rollsift::StatsCallback>);

// An Activity line from any thread: written to the log at the tag's level (level_of) and posted as a
// "log" event.
void post_activity(EventChannel& channel, const diagnostics::Logger& logger, const std::string& message,
                   ActivityTag tag = ActivityTag::info);

// The body of the "device-scan" thread. Scanner lines become "info" Activity lines, every stats call a
// "scan_stats" event, and exactly one "scan_done" event ends the job whatever happens:
//   result          (result, none, stop set now)
//   ScanCancelled   (none, none, true)
//   any other error (none, its message or its kind's name when empty, stop set now), logged as
//                   "Device scan failed" with the error under `logger`.
// It holds nothing of the window: only the channel, the stop event and its own copies.
void run_scan_job(const ScanFunction& scan, const ScanFilter& filter, const core::EventPtr& stop,
                  const std::shared_ptr<EventChannel>& channel, const diagnostics::Logger& logger);

}  // namespace gui
