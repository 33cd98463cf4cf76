/*
 * Polls the pause flag to hold the calling thread, then turns a stop into a thrown
 * TransferCancelled that unwinds the caller's work.
 */
#include "transfer/foundations.h"

#include <thread>

namespace copyloom {

namespace {

constexpr double kPauseStep = 0.05;

}  // namespace

void control_point(const core::EventPtr& stop_event, const core::EventPtr& pause_event) {
  while (pause_event && pause_event->is_set()) {
    if (stop_event) {
      if (stop_event->wait_for(kPauseStep)) throw TransferCancelled();
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(kPauseStep));
    }
  }
  if (stop_event && stop_event->is_set()) throw TransferCancelled();
}

void finishing_point(const core::EventPtr& stop_event, const core::EventPtr& pause_event, const std::atomic<bool>& user_stop) {
  // The timed wait is also the sleep between pause checks; a set stop_event only ends the loop,
  // leaving user_stop to decide.
  while (pause_event->is_set() && !stop_event->wait_for(kPauseStep)) {
  }
  if (user_stop.load()) throw TransferCancelled();
}

}  // namespace copyloom
