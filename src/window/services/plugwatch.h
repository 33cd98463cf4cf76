// plugwatch: tells the window whether the device of its last scan is still connected.
//
// PlugwatchMonitor lists the devices over and over on its "plugwatch" thread while a device is
// watched, and reports each check as (generation, present) to a callback. present is three-valued and
// every user must spell the three cases out (`if (present)` reads "gone" as connected):
//   true          a listed device has the watched identifier and connection type
//   false         the listing succeeded without one (an empty listing included)
//   std::nullopt  the listing failed, or, as an extra early report, it has run for `timeout`
//                 without finishing (its real result still follows when it ends)
// Each watch() and clear() returns a new generation; a check reports with the generation it began
// under, and telling stale reports apart is the receiver's task.
//
// Threads: each check runs the probe on its own short-lived "plugwatch-query" thread; checks never
// overlap. Both kinds of thread are detached and hold only state shared with the monitor, so they may
// outlive it; a query thread that a stop abandoned ends when its probe returns, and its result is
// dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_api.h"
#include "core/event.h"

namespace plugwatch {

// Lists the connected devices; may take long and may throw anything. Called on a "plugwatch-query"
// thread, once per check.
using Probe = std::function<std::vector<core::DeviceEntry>()>;
// Receives every report on the "plugwatch" thread, never under the monitor's lock. It must only post
// the report into a channel that the receiver shares by shared_ptr (a report that had passed its stop
// test may still arrive once after stop() returns) and must not throw: an exception ends the thread
// for good (it reaches core's background-error hook) and nothing more is reported.
using Callback = std::function<void(int64_t generation, std::optional<bool> present)>;
// Every wait of the monitor thread: waits on `stop` for at most `seconds` and answers whether it is
// set. During the 0.05 s steps of a check `check_done` is that check's end event, otherwise null; the
// monitor itself only looks at it between steps. The default waits for real and ignores check_done;
// tests pass one that lets the steps pass without real time.
using Sleeper = std::function<bool(const core::Event& stop, const core::Event* check_done, double seconds)>;

// An identifier as the monitor compares it: every "-" removed, ASCII letters in lower case.
std::string normalise_identifier(std::string_view identifier);

class PlugwatchMonitor {
 public:
  // interval: the pause after each report and between looks while nothing is watched; timeout: how
  // long (counted in 0.05 s steps) a check may run before the early none report. The program's probe is
  // the device listing its start-up gives (startup::device_list_probe). Starts no thread.
  PlugwatchMonitor(Callback callback, Probe probe, double interval = 1.0,
                            double timeout = 3.0, Sleeper sleeper = {});
  // Stops the monitor; does not wait for its threads.
  ~PlugwatchMonitor();
  PlugwatchMonitor(const PlugwatchMonitor&) = delete;
  PlugwatchMonitor& operator=(const PlugwatchMonitor&) = delete;

  // Watches (normalised serial, transport exactly as given) from the next cycle on and returns the
  // new generation. The first call starts the "plugwatch" thread (core::ThreadStartError if it cannot).
  int64_t watch(const std::string& serial, const std::string& transport);
  // Watches nothing from the next cycle on and returns the new generation; starts no thread.
  int64_t clear();
  // Ends the monitor for good: every wait returns at once, a check under way is abandoned without a
  // report, no check starts. Returns at once. watch() and clear() still return generations afterwards.
  void stop();

 private:
  struct State;
  // The body of the "plugwatch" thread.
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace plugwatch
