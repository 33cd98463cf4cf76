// The scan job's body and the Activity line's way to the log and the window.
#include "window/scan_job.h"

#include "core/errors.h"

namespace gui {

// Good news is logged at the info level too. The return after the switch also covers a value
// outside the listed tags.
diagnostics::Level level_of(ActivityTag tag) {
  switch (tag) {
    case ActivityTag::err:
      return diagnostics::Level::error;
    case ActivityTag::warn:
      return diagnostics::Level::warning;
    case ActivityTag::info:
    case ActivityTag::good:
      break;
  }
  return diagnostics::Level::info;
}

void post_activity(EventChannel& channel, const diagnostics::Logger& logger, const std::string& message,
                   ActivityTag tag) {
  logger.log(level_of(tag), message);  // taken as it is, never as a format
  channel.post(event::Log{message, tag});
}

void run_scan_job(const ScanFunction& scan, const ScanFilter& filter, const core::EventPtr& stop,
                  const std::shared_ptr<EventChannel>& channel, const diagnostics::Logger& logger) {
  event::ScanDone done;
  try {
    // Captured by value, so the callbacks stay valid even if the scanner copies them.
    ScanLog log = [channel, logger](const std::string& line) { post_activity(*channel, logger, line); };
    ScanStats stats = [channel](const core::MediaCounts& totals, std::int64_t size) {
      channel->post(event::ScanStats{totals, size});
    };
    core::ScanResult result = scan(log, stats, filter, stop);
    // Read after the scan returns: a stop set too late to interrupt it still marks the result
    // cancelled.
    done.cancelled = stop->is_set();
    done.result = std::move(result);
  } catch (const core::ScanCancelled&) {
    // This handler must stay ahead of the catch-all, or a stop would be reported as a failure.
    done = event::ScanDone{std::nullopt, std::nullopt, true};
  } catch (...) {
    // Holds the exception so its text can still be read after the logging attempt.
    std::exception_ptr error = std::current_exception();
    try {
      logger.log(diagnostics::Level::error, "Device scan failed", error);
    } catch (...) {
      // The outcome below still reaches the window.
    }
    done = event::ScanDone{std::nullopt, core::error_text(error), stop->is_set()};
  }
  // Success, stop and failure all meet here, which keeps the outcome to one event.
  channel->post(std::move(done));
}

}  // namespace gui
