// How a finished transfer is shown: a pure decision from the run's TransferDone, applied to the
// widgets by AppWindow::transfer_finished, and the limit on the Needs attention list's file rows.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "window/event_channel.h"
#include "window/window_state.h"

namespace gui {

struct TransferOutcome {
  enum class Kind { needs_attention, stopped, success };
  Kind kind = Kind::success;
  WindowState state = WindowState::idle;  // idle or complete
  std::string status;   // the status heading
  std::string detail;   // the detail line
  std::string percent;  // the percent label
  // Needs attention: one "Transfer / recovery" row and one "err" Activity line each, in order.
  std::vector<std::string> errors;
  // The receipt to offer, only when it names an existing regular file.
  std::optional<std::string> manifest_path;
};

// The status card's texts while the scanned device is gone, after a run or without one.
inline constexpr const char* kDeviceDisconnectedStatus = "Your device was disconnected.";
inline constexpr const char* kDeviceDisconnectedDetail =
    "Reconnect, unlock your device, and scan again. Saved files and recovery records are safe.";

// The outcome of `done`. When a summary exists its own stopped flag decides (a Stop pressed after the
// run returned does not turn a complete run into a stopped one); without one, the cancelled flag.
// `device_gone`: the run was stopped because its device went away. The status card then says so and
// the state is idle, whatever the run reports; the rest (list, tab, percent) is shown as reported, so
// that it reads the same as when the run ended on its own lost connection before the device was seen
// gone.
TransferOutcome decide_outcome(const event::TransferDone& done,
                               const std::function<bool(const std::string& path)>& is_regular_file,
                               bool device_gone = false);

// Counts a run's failed-file rows: the first kShown get a row of their own, the rest share one row
// that says how many more failed (the run's failed list and Retry keep every one). The event channel
// queues as many failures one by one and counts the rest for it (EventChannel::kFailedQueued).
class FailedRowLimit {
 public:
  static constexpr std::int64_t kShown = EventChannel::kFailedQueued;
  enum class Action { add_row, add_more_row, update_more_row };
  // One failed file, named.
  Action count_one();
  // `n` (at least 1) failed files counted without their names.
  Action count_hidden(std::int64_t n);
  std::int64_t hidden() const { return hidden_; }
  void reset() { shown_ = hidden_ = 0; }

 private:
  std::int64_t shown_ = 0;
  std::int64_t hidden_ = 0;
};

// The two values of the row for `hidden` failed files beyond the shown ones.
std::pair<std::string, std::string> more_failed_row(std::int64_t hidden);

}  // namespace gui
