// copyloom foundations: what the file pipeline and the controller share at the bottom of the engine.
//
//  - TransferCancelled: the stop that travels through the engine ("Transfer stopped."); it stands
//    outside the error tree, so no handler of ordinary errors swallows it.
//  - safe_call (core's): the guard through which the engine calls every optional callback; what a
//    callback raises is dropped and handed to core's dropped-error hook.
//  - control_point: the cooperative point where the engine waits while paused and stops when asked,
//    and finishing_point, its form for a file whose bytes are all read.
//
// Everything here is safe to use from any thread.
#pragma once

#include <atomic>

#include <functional>
#include <string>

#include "core/errors.h"
#include "core/event.h"
#include "core/safe_call.h"

namespace copyloom {

using TransferCancelled = core::TransferCancelled;
using PersistenceError = core::PersistenceError;

// The log callback of the pipeline: receives one sentence.
using LogCallback = std::function<void(const std::string&)>;

using core::safe_call;

// Waits while `pause_event` is set (in 0.05 s steps; a stop while paused ends the wait at once), then
// throws TransferCancelled when `stop_event` is set. Either event may be null. With both clear it
// only tests the two flags. Throws nothing else.
void control_point(const core::EventPtr& stop_event = nullptr, const core::EventPtr& pause_event = nullptr);

// The control point of a file whose bytes are all read: waits like control_point while `pause_event`
// is set and `stop_event` is not, then throws TransferCancelled only when `user_stop` is true. A run
// that stops for any other reason (the phone gone, say) lets such a file be finished: that needs no
// device. Both events must be given.
void finishing_point(const core::EventPtr& stop_event, const core::EventPtr& pause_event, const std::atomic<bool>& user_stop);

}  // namespace copyloom
