// The event channel's core: coalescing, the queue and the Activity back-pressure.
#include "window/events.h"

#include <utility>

namespace gui {

const char* kind_of(const WindowEvent& e) {
  // The order must match WindowEvent's alternatives, since index() picks the name; a kind added
  // without a name fails the assertion below.
  static constexpr const char* kNames[] = {"log",       "progress",         "stats",         "scan_stats", "scan_done",
                                           "thumbnail", "transfer_started", "transfer_done", "plugwatch",  "failed"};
  static_assert(std::size(kNames) == std::variant_size_v<WindowEvent>);
  return kNames[e.index()];
}

bool is_coalesced(const WindowEvent& e) {
  return std::holds_alternative<event::Progress>(e) || std::holds_alternative<event::Stats>(e) ||
         std::holds_alternative<event::ScanStats>(e) || std::holds_alternative<event::Thumbnail>(e);
}

// A coalesced event replaces the waiting one of its kind, whatever it holds: a thumbnail for one
// path displaces a thumbnail for another.
void EventChannel::post(WindowEvent e) {
  if (is_coalesced(e)) {
    std::lock_guard<std::mutex> lock(latest_mutex_);
    for (WindowEvent& stored : latest_) {
      if (stored.index() == e.index()) {
        stored = std::move(e);  // newer values, same place
        return;
      }
    }
    latest_.push_back(std::move(e));
    return;
  }
  std::lock_guard<std::mutex> lock(queue_mutex_);
  // Only Activity lines are dropped: with 1500 events waiting a log line is lost, while a scan's
  // or transfer's final event still gets in.
  if (std::holds_alternative<event::Log>(e) && queue_.size() >= kLogBackPressure) return;
  queue_.push_back(std::move(e));
}

std::vector<WindowEvent> EventChannel::take_latest() {
  std::lock_guard<std::mutex> lock(latest_mutex_);
  // The swap empties the list under the lock, so a value posted afterwards waits for the next
  // take.
  return std::exchange(latest_, {});
}

std::optional<WindowEvent> EventChannel::take_queued() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  // Moved out before the pop, which destroys the front element.
  WindowEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}

std::size_t EventChannel::queued() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

}  // namespace gui
