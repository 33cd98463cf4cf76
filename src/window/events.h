// The window's event channel: the one way from worker threads to the window.
//
// Any thread posts a WindowEvent; only the window thread takes them out, on its 50 ms drain. The
// high-rate kinds (progress, stats, scan_stats, thumbnail) are coalesced: only their latest values
// wait, in the order each kind was first stored since the last take. Every other kind is queued
// without bound, so posting never waits for the window thread; an Activity line ("log") is dropped
// while kLogBackPressure or more events wait. The channel knows nothing of Tk: a worker that
// outlives the window holds it by shared_ptr and keeps posting into it harmlessly.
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
  std::string tag = "info";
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
}  // namespace event

using WindowEvent = std::variant<event::Log, event::Progress, event::Stats, event::ScanStats, event::ScanDone,
                                 event::Thumbnail, event::TransferStarted, event::TransferDone, event::Plugwatch,
                                 event::Failed>;

// The kind's name: "log", "progress", "stats", "scan_stats", "scan_done", "thumbnail",
// "transfer_started", "transfer_done", "plugwatch", "failed".
const char* kind_of(const WindowEvent& e);
bool is_coalesced(const WindowEvent& e);

class EventChannel {
 public:
  static constexpr std::size_t kDrainLimit = 150;
  static constexpr std::size_t kLogBackPressure = 1500;

  // Any thread. Never blocks beyond a short lock; never throws but for memory exhaustion.
  void post(WindowEvent e);
  // Window thread: the latest coalesced values, in first-store order, leaving none behind.
  std::vector<WindowEvent> take_latest();
  // Window thread: the oldest queued event, or nothing.
  std::optional<WindowEvent> take_queued();
  std::size_t queued() const;

 private:
  mutable std::mutex queue_mutex_;
  std::deque<WindowEvent> queue_;  // guarded by queue_mutex_

  std::mutex latest_mutex_;
  std::vector<WindowEvent> latest_;  // guarded by latest_mutex_; one entry per coalesced kind
};

}  // namespace gui
