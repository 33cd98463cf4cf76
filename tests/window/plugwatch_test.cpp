// PlugwatchMonitor on a scripted probe and a scripted sleeper: the 0.05 s steps of a check pass in
// virtual time, so the 3 s time-out takes milliseconds, and every report is checked against the step
// at which it came.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/threads.h"
#include "window/services/plugwatch.h"

namespace {

using plugwatch::PlugwatchMonitor;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(30);
constexpr int kNever = INT_MAX;

std::string present_text(std::optional<bool> present) {
  if (!present.has_value()) return "none";
  return *present ? "true" : "false";
}

// Polls an event that is not ours to wait on together with the stop event.
bool wait_for_either(const core::Event& stop, const core::Event& other) {
  const auto until = Clock::now() + kDeadline;
  while (!stop.is_set() && !other.is_set() && Clock::now() < until) other.wait_for(0.005);
  return stop.is_set();
}

// The probe, the sleeper and the callback of one monitor, with everything they saw.
struct Rig {
  std::mutex mutex;
  std::condition_variable changed;

  // Script.
  std::vector<core::DeviceEntry> listing;
  bool probe_throws = false;
  int finish_at_step = 0;      // the probe returns in this step of its check (0: at once, kNever: not before release_probes)
  int stall_at_step = kNever;  // this step of a check lasts until stop
  int quick_pauses = kNever;   // pauses that pass quickly; the next one lasts until stop
  std::function<void(int call)> on_probe;  // runs inside the probe, outside the rig's lock
  bool throw_in_callback = false;          // the callback throws after recording its report

  // Records.
  int probe_calls = 0;
  int releases = 0;  // the n-th probe call may return once releases >= n
  int step = 0;      // steps of the current check
  int checks = 0;    // checks that took at least one step
  int pauses = 0;
  std::vector<std::string> timeline;
  struct Report {
    int64_t generation;
    std::optional<bool> present;
    int step;
  };
  std::vector<Report> reports;
  std::vector<std::string> probe_threads, callback_threads;

  template <class Predicate>
  bool wait_until(Predicate&& predicate) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, Clock::now() + kDeadline, [&] { return predicate(); });
  }
  void release_probes() {
    std::lock_guard<std::mutex> lock(mutex);
    releases = kNever;
    changed.notify_all();
  }

  std::vector<core::DeviceEntry> probe() {
    int call = 0;
    std::function<void(int)> hook;
    {
      std::unique_lock<std::mutex> lock(mutex);
      call = ++probe_calls;
      timeline.push_back("probe");
      probe_threads.push_back(core::current_thread_name());
      hook = on_probe;
      changed.notify_all();
    }
    if (hook) hook(call);
    std::unique_lock<std::mutex> lock(mutex);
    if (finish_at_step > 0) changed.wait_until(lock, Clock::now() + kDeadline, [&] { return releases >= call; });
    if (probe_throws) throw core::NativeDeviceError("Device discovery failed");
    return listing;
  }

  bool sleep(const core::Event& stop, const core::Event* check_done, double seconds) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!check_done) {  // a pause
      step = 0;
      timeline.push_back("pause " + std::to_string(seconds).substr(0, 4));
      const bool quick = ++pauses <= quick_pauses;
      changed.notify_all();
      lock.unlock();
      if (quick) return stop.wait_for(0.002);
      const auto until = Clock::now() + kDeadline;
      while (!stop.wait_for(0.05) && Clock::now() < until) {
      }
      return stop.is_set();
    }
    EXPECT_EQ(seconds, 0.05);
    const int now = ++step;
    if (now == 1) ++checks;  // checks never overlap: the n-th check runs the n-th probe call
    changed.notify_all();
    if (now == stall_at_step) {
      lock.unlock();
      const auto until = Clock::now() + kDeadline;
      while (!stop.wait_for(0.01) && Clock::now() < until) {
      }
      return stop.is_set();
    }
    if (now >= finish_at_step) {
      releases = std::max(releases, checks);  // the probe ends during this step, called yet or not
      changed.notify_all();
      lock.unlock();
      return wait_for_either(stop, *check_done);
    }
    return stop.is_set();  // a step in virtual time
  }

  void report(int64_t generation, std::optional<bool> present) {
    std::lock_guard<std::mutex> lock(mutex);
    reports.push_back({generation, present, step});
    timeline.push_back("report " + std::to_string(generation) + " " + present_text(present));
    callback_threads.push_back(core::current_thread_name());
    changed.notify_all();
    if (throw_in_callback) throw std::runtime_error("the receiver failed");
  }
};

// A monitor wired to a rig. Its threads hold `token` through the probe, the sleeper and the callback,
// so once the monitor object is gone the token expires exactly when its last thread has ended.
struct Watched {
  std::shared_ptr<Rig> rig = std::make_shared<Rig>();
  std::weak_ptr<int> token;
  std::unique_ptr<PlugwatchMonitor> monitor;

  explicit Watched(double timeout = 3.0, double interval = 1.0, std::function<void(Rig&)> script = {}) {
    if (script) script(*rig);
    auto held = std::make_shared<int>(0);
    token = held;
    monitor = std::make_unique<PlugwatchMonitor>(
        [rig = rig, held](int64_t generation, std::optional<bool> present) { rig->report(generation, present); },
        [rig = rig, held] { return rig->probe(); }, interval, timeout,
        [rig = rig, held](const core::Event& stop, const core::Event* done, double seconds) {
          return rig->sleep(stop, done, seconds);
        });
  }
  // Stops and drops the monitor, then waits until every thread it started has ended. An expired
  // token orders nothing (its count is read relaxed), so the rig's lock is taken once more: what the
  // threads recorded under it is then seen by the test's reads without the lock.
  bool end() {
    if (monitor) monitor->stop();
    monitor.reset();
    rig->release_probes();
    const auto until = Clock::now() + kDeadline;
    while (!token.expired() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool ended = token.expired();
    std::lock_guard<std::mutex> lock(rig->mutex);
    return ended;
  }
  ~Watched() { end(); }
};

core::DeviceEntry entry(std::optional<std::string> serial, std::optional<std::string> connection_type) {
  return core::DeviceEntry{std::move(serial), std::move(connection_type), std::nullopt, std::nullopt};
}

TEST(PlugwatchMonitor, EachWatchAndClearReturnsTheNextGeneration) {
  {
    Watched never;
    EXPECT_EQ(never.monitor->clear(), 1);  // starts no thread
    ASSERT_TRUE(never.end());
    EXPECT_EQ(never.rig->probe_calls, 0);
  }
  Watched w(3.0, 1.0, [](Rig& rig) { rig.quick_pauses = 0; });
  EXPECT_EQ(w.monitor->watch("00AB-cd12", "USB"), 1);
  EXPECT_EQ(w.monitor->clear(), 2);
  EXPECT_EQ(w.monitor->watch("00AB-cd12", "USB"), 3);
  w.monitor->stop();
  EXPECT_EQ(w.monitor->watch("00AB-cd12", "USB"), 4);
  EXPECT_EQ(w.monitor->clear(), 5);
  ASSERT_TRUE(w.end());
}

TEST(PlugwatchMonitor, ReportsWhetherTheWatchedDeviceIsListed) {
  const struct {
    const char* name;
    std::vector<core::DeviceEntry> listing;
    bool probe_throws;
    std::optional<bool> expected;
  } cases[] = {
      {"same device, other spelling", {entry("00abCD12", "USB")}, false, true},
      {"found behind another device", {entry("ffff0000", "USB"), entry("00-ab-cd-12", "USB")}, false, true},
      {"same device over the network", {entry("00abCD12", "Network")}, false, false},
      {"connection type compared exactly", {entry("00abCD12", "usb")}, false, false},
      {"entry without a connection type", {entry("00abCD12", std::nullopt)}, false, false},
      {"entry without a serial", {entry(std::nullopt, "USB")}, false, false},
      {"empty listing", {}, false, false},
      {"listing failed", {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Watched w(3.0, 1.0, [&](Rig& rig) {
      rig.listing = c.listing;
      rig.probe_throws = c.probe_throws;
      rig.quick_pauses = 0;  // one check, then the monitor pauses until stop
    });
    ASSERT_EQ(w.monitor->watch("00AB-cd12", "USB"), 1);
    ASSERT_TRUE(w.rig->wait_until([&] { return w.rig->pauses == 1; })) << c.name;
    ASSERT_TRUE(w.end()) << c.name;
    ASSERT_EQ(w.rig->reports.size(), 1u) << c.name;
    EXPECT_EQ(w.rig->reports[0].generation, 1) << c.name;
    EXPECT_EQ(present_text(w.rig->reports[0].present), present_text(c.expected)) << c.name;
    EXPECT_EQ(w.rig->timeline, (std::vector<std::string>{"probe", "report 1 " + present_text(c.expected), "pause 1.00"}))
        << c.name;
    EXPECT_EQ(w.rig->probe_threads, std::vector<std::string>{"plugwatch-query"}) << c.name;
    EXPECT_EQ(w.rig->callback_threads, std::vector<std::string>{"plugwatch"}) << c.name;
  }
}

// elapsed adds 0.05 per step, so a 3.0 s time-out is reached at the 61st step, not the 60th.
TEST(PlugwatchMonitor, ASlowListingIsReportedAsNoneOnceAfterTheTimeOutThenWithItsResult) {
  const struct {
    double timeout;
    int finish_at_step;
    bool probe_throws;
    std::vector<std::pair<std::string, int>> expected;  // (present, step) of each report
  } cases[] = {
      {3.0, 100, false, {{"none", 61}, {"true", 100}}},  // a 5 s listing
      {3.0, 61, false, {{"none", 61}, {"true", 61}}},    // ends during the 61st step
      {3.0, 60, false, {{"true", 60}}},
      {3.0, 50, false, {{"true", 50}}},  // a 2.5 s listing
      {3.0, 100, true, {{"none", 61}, {"none", 100}}},
      {0.05, 5, false, {{"none", 1}, {"true", 5}}},
  };
  for (const auto& c : cases) {
    const std::string name = "time-out " + std::to_string(c.timeout) + ", ends at step " + std::to_string(c.finish_at_step);
    Watched w(c.timeout, 1.0, [&](Rig& rig) {
      rig.listing = {entry("00008110-001A2B3C4D5E6F00", "USB")};
      rig.probe_throws = c.probe_throws;
      rig.finish_at_step = c.finish_at_step;
      rig.quick_pauses = 0;
    });
    w.monitor->watch("00008110-001A2B3C4D5E6F00", "USB");
    ASSERT_TRUE(w.rig->wait_until([&] { return w.rig->pauses == 1; })) << name;
    ASSERT_TRUE(w.end()) << name;
    std::vector<std::pair<std::string, int>> seen;
    for (const auto& r : w.rig->reports) seen.emplace_back(present_text(r.present), r.step);
    EXPECT_EQ(seen, c.expected) << name;
    EXPECT_EQ(w.rig->timeline.back(), "pause 1.00") << name;
  }
}

TEST(PlugwatchMonitor, ACheckUnderWayKeepsItsGenerationAndTheNewTargetFollowsAfterAPause) {
  Watched w(3.0, 1.0, [](Rig& rig) {
    rig.listing = {entry("BBBB", "USB")};
    rig.quick_pauses = 1;
  });
  w.rig->on_probe = [monitor = w.monitor.get()](int call) {
    if (call == 1) monitor->watch("bbbb", "USB");  // while the first check runs
  };
  EXPECT_EQ(w.monitor->watch("AAAA", "USB"), 1);
  ASSERT_TRUE(w.rig->wait_until([&] { return w.rig->pauses == 2; }));
  ASSERT_TRUE(w.end());
  EXPECT_EQ(w.rig->timeline, (std::vector<std::string>{"probe", "report 1 false", "pause 1.00", "probe",
                                                        "report 2 true", "pause 1.00"}));
}

TEST(PlugwatchMonitor, AfterClearTheMonitorIdlesWithoutListing) {
  Watched w(3.0, 0.25, [](Rig& rig) {
    rig.listing = {entry("AAAA", "USB")};
    rig.quick_pauses = 3;
  });
  w.rig->on_probe = [monitor = w.monitor.get()](int) { monitor->clear(); };
  EXPECT_EQ(w.monitor->watch("AAAA", "USB"), 1);
  ASSERT_TRUE(w.rig->wait_until([&] { return w.rig->pauses == 4; }));
  ASSERT_TRUE(w.end());
  EXPECT_EQ(w.rig->timeline, (std::vector<std::string>{"probe", "report 1 true", "pause 0.25", "pause 0.25",
                                                        "pause 0.25", "pause 0.25"}));
}

TEST(PlugwatchMonitor, StopDuringACheckReturnsAtOnceAndNothingIsReported) {
  Watched w(3.0, 1.0, [](Rig& rig) {
    rig.listing = {entry("AAAA", "USB")};
    rig.finish_at_step = kNever;  // the listing hangs until the test lets it go
    rig.stall_at_step = 3;
  });
  w.monitor->watch("AAAA", "USB");
  ASSERT_TRUE(w.rig->wait_until([&] { return w.rig->step == 3; }));
  w.monitor->stop();  // returns although the listing still hangs
  w.monitor->watch("BBBB", "USB");
  ASSERT_TRUE(w.end()) << "a thread of the stopped monitor did not end";
  EXPECT_TRUE(w.rig->reports.empty());
  EXPECT_EQ(w.rig->probe_calls, 1);
}

TEST(PlugwatchMonitor, AWatchAfterStopStartsAThreadThatEndsWithoutListing) {
  Watched w;
  w.monitor->stop();
  EXPECT_EQ(w.monitor->watch("AAAA", "USB"), 1);
  ASSERT_TRUE(w.end());
  EXPECT_EQ(w.rig->probe_calls, 0);
  EXPECT_TRUE(w.rig->reports.empty());
}

// The real waits: a stop ends a long pause at once.
TEST(PlugwatchMonitor, StopEndsARealPauseAtOnce) {
  auto rig = std::make_shared<Rig>();
  rig->listing = {entry("AAAA", "Network")};
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch_token = token;
  auto monitor = std::make_unique<PlugwatchMonitor>(
      [rig, token](int64_t generation, std::optional<bool> present) { rig->report(generation, present); },
      [rig, token] { return rig->probe(); }, /*interval=*/1000.0);
  token.reset();
  monitor->watch("aaaa", "Network");
  ASSERT_TRUE(rig->wait_until([&] { return rig->reports.size() == 1; }));
  monitor->stop();
  monitor.reset();
  const auto until = Clock::now() + kDeadline;
  while (!watch_token.expired() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(watch_token.expired()) << "the plugwatch thread still waits out its 1000 s pause";
  EXPECT_EQ(present_text(rig->reports[0].present), "true");
}

// A callback that throws ends the thread for good; the error reaches the background-error hook.
TEST(PlugwatchMonitor, ACallbackThatThrowsEndsTheMonitorThread) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> threads;
  };
  auto seen = std::make_shared<Seen>();
  const auto previous = core::set_background_error_hook([seen](const std::string& thread, std::exception_ptr) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->threads.push_back(thread);
  });
  {
    Watched w(3.0, 0.001, [](Rig& rig) { rig.throw_in_callback = true; });
    EXPECT_EQ(w.monitor->watch("AAAA", "USB"), 1);
    ASSERT_TRUE(w.rig->wait_until([&] { return !w.rig->reports.empty(); }));
    const auto until = Clock::now() + kDeadline;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(seen->mutex);
        if (!seen->threads.empty() || Clock::now() > until) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(w.monitor->clear(), 2);  // the monitor still hands out generations
    ASSERT_TRUE(w.end());
    // With a 1 ms pause, a live thread would have listed again and again.
    EXPECT_EQ(w.rig->timeline, (std::vector<std::string>{"probe", "report 1 false"}));
  }
  core::set_background_error_hook(previous);
  EXPECT_EQ(seen->threads, std::vector<std::string>{"plugwatch"});
}

}  // namespace
