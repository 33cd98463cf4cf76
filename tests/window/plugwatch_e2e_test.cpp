// The monitor with the program's own probe: device children running the real libimobiledevice
// against the simulated phone, on real time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/window_parts.h"
#include "../support/unix_socket.h"
#include "devsim_fixture.h"
#include "window/services/plugwatch.h"

namespace {

struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int64_t, std::optional<bool>>> seen;

  // Waits for a report of `generation` with exactly `present`, after the first `skip` reports.
  bool wait_for(size_t skip, int64_t generation, std::optional<bool> present, size_t* at = nullptr) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] {
      for (size_t i = skip; i < seen.size(); ++i)
        if (seen[i].first == generation && seen[i].second == present) {
          if (at) *at = i;
          return true;
        }
      return false;
    });
  }

  size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }

  // Waits for `count` reports of `generation` after the first `skip` and returns their present values.
  std::vector<std::optional<bool>> wait_for_count(size_t skip, int64_t generation, size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    std::vector<std::optional<bool>> out;
    changed.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(60), [&] {
      out.clear();
      for (size_t i = skip; i < seen.size(); ++i)
        if (seen[i].first == generation) out.push_back(seen[i].second);
      return out.size() >= count;
    });
    return out;
  }
};

// A monitor with the program's probe, reporting into `reports`. Its threads hold the probe, and with
// it a token, until they end: end() stops the monitor and waits until none of them is left.
struct ProgramMonitor {
  ProgramMonitor() {
    auto token = std::make_shared<int>(0);
    threads_alive = token;
    monitor = std::make_unique<plugwatch::PlugwatchMonitor>(
        [reports = reports](int64_t generation, std::optional<bool> present) {
          {
            std::lock_guard<std::mutex> lock(reports->mutex);
            reports->seen.emplace_back(generation, present);
          }
          reports->changed.notify_all();
        },
        [token, probe = startup::device_list_probe()] { return probe(); }, /*interval=*/0.05);
  }

  void end() {
    monitor.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!threads_alive.expired() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(threads_alive.expired());
  }

  std::shared_ptr<Reports> reports = std::make_shared<Reports>();
  std::weak_ptr<int> threads_alive;
  std::unique_ptr<plugwatch::PlugwatchMonitor> monitor;
};

TEST(PlugwatchE2E, TheListedPhoneIsPresentAndGoneOnceDetached) {
  test_support::ScratchDir dcim;
  devsim_test::SimulatedPhone phone(dcim.path());
  ProgramMonitor watcher;

  // The listing spells the identifier with capitals and a hyphen; the monitor compares without them.
  const int64_t generation = watcher.monitor->watch("00008110001a2b3c4d5e6f00", "USB");
  size_t connected_at = 0;
  ASSERT_TRUE(watcher.reports->wait_for(0, generation, true, &connected_at));

  phone.detach();
  // Reports of listings that began before the detach may still say true; then false must follow.
  ASSERT_TRUE(watcher.reports->wait_for(connected_at + 1, generation, false));
  // Let the last listing end while the phone still runs, so no thread of the monitor outlives the test.
  watcher.end();
}

// usbmuxd exits when the last phone is removed and removes its socket: a listing that finds no phone
// service at all means the phone is gone. A socket left behind that does not answer is a broken
// service, not a missing phone: presence stays unconfirmed.
TEST(PlugwatchE2E, ThePhoneServiceGoneMeansThePhoneIsGone) {
  struct Case {
    const char* name;
    bool dead_socket_left;
    std::optional<bool> present;
  };
  for (const Case& c : {Case{"socket removed", false, false}, Case{"dead socket left", true, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDir dcim;
    devsim_test::SimulatedPhone phone(dcim.path());
    ProgramMonitor watcher;
    const int64_t generation = watcher.monitor->watch(devsim_test::kDefaultUdid, "USB");
    ASSERT_TRUE(watcher.reports->wait_for(0, generation, true));

    phone.stop();
    std::error_code ignored;
    std::filesystem::remove(phone.socket_path(), ignored);
    if (c.dead_socket_left) {
      test_support::BoundSocket gone(phone.socket_path().string());  // closed at once, its file left
    }
    // The one check that may have begun before the service's end was in place is skipped; the next
    // ones tell what the monitor makes of it.
    const std::vector<std::optional<bool>> after =
        watcher.reports->wait_for_count(watcher.reports->size() + 1, generation, 3);
    ASSERT_EQ(after.size(), 3u);
    for (const std::optional<bool>& present : after) EXPECT_EQ(present, c.present);
    watcher.end();
  }
}

}  // namespace
