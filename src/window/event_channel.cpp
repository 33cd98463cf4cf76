// The event channel's core: coalescing, the queue, the Activity back-pressure and the limit on a run's
// queued failures.
#include "window/event_channel.h"

#include <utility>

namespace gui {

const char* kind_of(const WindowEvent& e) {
  // Indexed by the variant's position, so the names must follow the order of WindowEvent's
  // alternatives; the assertion below checks their number, not their order.
  static constexpr const char* kNames[] = {"log",       "progress",         "stats",         "scan_stats", "scan_done",
                                           "thumbnail", "transfer_started", "transfer_done", "plugwatch",  "failed",
                                           "more_failed"};
  static_assert(std::size(kNames) == std::variant_size_v<WindowEvent>);
  return kNames[e.index()];
}

bool is_coalesced(const WindowEvent& e) {
  return std::holds_alternative<event::Progress>(e) || std::holds_alternative<event::Stats>(e) ||
         std::holds_alternative<event::ScanStats>(e) || std::holds_alternative<event::Thumbnail>(e);
}

// Coalesced and queued events sit under separate locks, so no order is kept between the two
// groups.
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
  if (std::holds_alternative<event::Log>(e) && queue_.size() >= kLogBackPressure) return;
  if (std::holds_alternative<event::TransferStarted>(e) || std::holds_alternative<event::TransferDone>(e)) {
    // A run's bounds: its failures are counted afresh, and none of them joins an earlier count.
    run_failures_ = 0;
    // A count already queued stays there as it is; the new run's overflow opens another entry
    // behind it.
    more_failed_at_.reset();
  } else if (std::holds_alternative<event::Failed>(e)) {
    // Failures 1 to 1000 of a run are queued by name; from the 1001st on, each adds one to the
    // count and run_failures_ stays at 1000.
    if (run_failures_ >= kFailedQueued) {
      count_more_failed(1);
      return;
    }
    ++run_failures_;
  } else if (const auto* more = std::get_if<event::MoreFailed>(&e)) {
    count_more_failed(more->count);
    return;
  }
  queue_.push_back(std::move(e));
}

void EventChannel::count_more_failed(std::int64_t n) {
  if (more_failed_at_) {
    // The stored position counts from the start of the stream, so taking events does not spoil it.
    // Opened with 200 taken and 1000 waiting, it is 1200; after 50 more are taken, the index is
    // 1200 - 250 = 950.
    std::get<event::MoreFailed>(queue_[static_cast<std::size_t>(*more_failed_at_ - taken_)]).count += n;
    return;
  }
  more_failed_at_ = taken_ + queue_.size();
  queue_.push_back(event::MoreFailed{n});
}

std::vector<WindowEvent> EventChannel::take_latest() {
  std::lock_guard<std::mutex> lock(latest_mutex_);
  return std::exchange(latest_, {});
}

std::optional<WindowEvent> EventChannel::take_queued() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (queue_.empty()) return std::nullopt;
  // The front event's position equals taken_, so this closes the count that is about to leave. It
  // must run before the pop and the increment, or a later failure would index an entry no longer
  // in the queue.
  if (more_failed_at_ == taken_) more_failed_at_.reset();
  WindowEvent e = std::move(queue_.front());
  queue_.pop_front();
  ++taken_;
  return e;
}

std::size_t EventChannel::queued() const {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return queue_.size();
}

}  // namespace gui
