#include "window/services/plugwatch.h"

#include <mutex>
#include <utility>

#include "core/text.h"
#include "core/threads.h"

namespace plugwatch {
namespace {

// Starts a detached thread of the monitor.
void start_detached(const std::string& name, std::function<void()> body) {
  core::start_thread(name, std::move(body)).detach();
}

struct Target {
  std::string identifier;  // normalised
  std::string transport;   // exactly as given
};

// One check: written by its "plugwatch-query" thread, read by the monitor thread once `done` is set.
struct Check {
  core::Event done;
  std::optional<bool> result;  // written before done is set
};

std::optional<bool> look_for(const Probe& probe, const Target& target) {
  try {
    for (const core::DeviceEntry& entry : probe()) {
      // A missing serial or connection type matches no target.
      if (entry.serial && entry.connection_type && normalise_identifier(*entry.serial) == target.identifier &&
          *entry.connection_type == target.transport)
        return true;
    }
    return false;
  } catch (...) {
    return std::nullopt;  // the listing failed: presence cannot be confirmed
  }
}

}  // namespace

struct PlugwatchMonitor::State {
  State(Callback callback_in, Probe probe_in, double interval_in, double timeout_in, Sleeper sleeper_in)
      : callback(std::move(callback_in)),
        probe(std::move(probe_in)),
        interval(interval_in),
        timeout(timeout_in),
        sleeper(std::move(sleeper_in)) {}

  const Callback callback;
  const Probe probe;
  const double interval;
  const double timeout;
  const Sleeper sleeper;

  core::Event stop;  // set by stop(), never cleared; every wait of the monitor thread is on it

  // Guarded by mutex, which is never held during a probe, a wait or a callback.
  std::mutex mutex;
  std::optional<Target> target;
  int64_t generation = 0;
  bool thread_started = false;  // the thread is started once and never replaced

  bool sleep(const core::Event* check_done, double seconds) const {
    if (sleeper) return sleeper(stop, check_done, seconds);
    return stop.wait_for(seconds);
  }
};

void PlugwatchMonitor::run(const std::shared_ptr<State>& state) {
  while (!state->stop.is_set()) {
    std::optional<Target> target;
    int64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      target = state->target;
      generation = state->generation;
    }
    if (!target) {
      state->sleep(nullptr, state->interval);
      continue;
    }

    auto check = std::make_shared<Check>();
    try {
      start_detached("plugwatch-query", [check, probe = state->probe, target = *target] {
        check->result = look_for(probe, target);
        check->done.set();
      });
    } catch (...) {
      check->result = std::nullopt;  // no thread for the listing: presence cannot be confirmed
      check->done.set();
    }

    // elapsed counts finished 0.05 s steps by adding 0.05 each time, so with a time-out of 3.0 the
    // early report comes after the 61st step (sixty additions give 2.9999999999999973).
    double elapsed = 0.0;
    bool reported_timeout = false;
    while (!check->done.is_set()) {
      if (state->sleep(&check->done, 0.05)) break;
      elapsed += 0.05;
      if (elapsed >= state->timeout && !reported_timeout) {
        state->callback(generation, std::nullopt);
        reported_timeout = true;
      }
    }
    if (state->stop.is_set()) return;  // a stopped monitor sends no final report
    state->callback(generation, check->result);
    state->sleep(nullptr, state->interval);
  }
}

std::string normalise_identifier(std::string_view identifier) {
  std::string out;
  out.reserve(identifier.size());
  for (char c : identifier)
    if (c != '-') out += c;
  return core::ascii_lower(out);
}

PlugwatchMonitor::PlugwatchMonitor(Callback callback, Probe probe, double interval, double timeout, Sleeper sleeper)
    : state_(std::make_shared<State>(std::move(callback), std::move(probe), interval, timeout, std::move(sleeper))) {}

PlugwatchMonitor::~PlugwatchMonitor() { stop(); }

int64_t PlugwatchMonitor::watch(const std::string& serial, const std::string& transport) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const int64_t generation = ++state_->generation;
  state_->target = Target{normalise_identifier(serial), transport};
  if (!state_->thread_started) {
    start_detached("plugwatch", [state = state_] { run(state); });
    state_->thread_started = true;
  }
  return generation;
}

int64_t PlugwatchMonitor::clear() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->target.reset();
  return ++state_->generation;
}

void PlugwatchMonitor::stop() { state_->stop.set(); }

}  // namespace plugwatch
