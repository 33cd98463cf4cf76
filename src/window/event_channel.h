// The window's event channel: the one way from worker threads to the window.
//
// Any thread posts a WindowEvent; only the window thread takes them out, on its 50 ms drain. The
// high-rate kinds (progress, stats, scan_stats, thumbnail) are coalesced: only their latest values
// wait, in the order each kind was first stored since the last take. Every other kind is queued, so
// posting never waits for the window thread; an Activity line ("log") is dropped while
// kLogBackPressure or more events wait. A run's first kFailedQueued "failed" events (counted since the
// last "transfer_started" or "transfer_done") are queued one by one; every later one only adds to a
// single queued "more_failed" count, so a fatal error that fails tens of thousands of queued files
// keeps the queue short and "transfer_done" close behind. The channel knows nothing of Tk: a worker
// that outlives the window holds it by shared_ptr and keeps posting into it harmlessly.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/records.h"
#include "window/window_state.h"

namespace gui {

// A preview picture made off the window thread: RGB pixels, rows top to bottom.
struct PreviewPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

namespace event {
struct Log {
  std::string message;
  ActivityTag tag = ActivityTag::info;
};
struct Progress {
  double percent = 0;
};
struct Stats {
  core::TransferStats stats;
};
struct ScanStats {
  core::MediaCounts totals;
  std::int64_t bytes = 0;
};
struct ScanDone {
  std::optional<core::ScanResult> result;
  std::optional<std::string> error;
  bool cancelled = false;
};
struct Thumbnail {
  std::string path;
  std::shared_ptr<const PreviewPixels> preview;  // null: no preview
};
struct TransferStarted {};
struct TransferDone {
  std::optional<core::TransferSummary> summary;
  std::optional<std::string> error;
  std::vector<core::MediaEntry> failed;
  std::optional<std::string> manifest_path;
  bool cancelled = false;
};
struct Plugwatch {
  core::PresenceReport report;
};
struct Failed {
  std::string path;
  std::string reason;
};
// Failed files past the channel's per-run limit, counted without their names.
struct MoreFailed {
  std::int64_t count = 0;
};
}  // namespace event

using WindowEvent = std::variant<event::Log, event::Progress, event::Stats, event::ScanStats, event::ScanDone,
                                 event::Thumbnail, event::TransferStarted, event::TransferDone, event::Plugwatch,
                                 event::Failed, event::MoreFailed>;

// The kind's name: "log", "progress", "stats", "scan_stats", "scan_done", "thumbnail",
// "transfer_started", "transfer_done", "plugwatch", "failed", "more_failed".
const char* kind_of(const WindowEvent& e);
bool is_coalesced(const WindowEvent& e);

class EventChannel {
 public:
  static constexpr std::size_t kDrainLimit = 150;
  static constexpr std::size_t kLogBackPressure = 1500;
  static constexpr std::int64_t kFailedQueued = 1000;

  // Any thread. Never blocks beyond a short lock; never throws but for memory exhaustion.
  void post(WindowEvent e);
  // Window thread: the latest coalesced values, in first-store order, leaving none behind.
  std::vector<WindowEvent> take_latest();
  // Window thread: the oldest queued event, or nothing. A "more_failed" count taken here is final:
  // later failures of the run start a new one behind it.
  std::optional<WindowEvent> take_queued();
  std::size_t queued() const;

 private:
  void count_more_failed(std::int64_t n);  // under queue_mutex_

  mutable std::mutex queue_mutex_;
  // Guarded by queue_mutex_: the queue, the run's failures so far, where the open "more_failed" count
  // stands (as a position in the whole stream: events taken before it plus its index) and how many
  // events have been taken.
  std::deque<WindowEvent> queue_;
  std::int64_t run_failures_ = 0;
  std::optional<std::uint64_t> more_failed_at_;
  std::uint64_t taken_ = 0;

  std::mutex latest_mutex_;
  std::vector<WindowEvent> latest_;  // guarded by latest_mutex_; one entry per coalesced kind
};

}  // namespace gui
