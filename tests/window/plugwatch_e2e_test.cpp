// The monitor with the program's own probe: device children running the real libimobiledevice
// against the simulated phone, on real time.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
};

TEST(PlugwatchE2E, TheListedPhoneIsPresentAndGoneOnceDetached) {
  devsim_test::TempDir dcim;
  devsim_test::SimulatedPhone phone(dcim.path());
  auto reports = std::make_shared<Reports>();
  // The monitor's threads hold the probe, and with it this token, until they end.
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> threads_alive = token;
  auto monitor = std::make_unique<plugwatch::PlugwatchMonitor>(
      [reports](int64_t generation, std::optional<bool> present) {
        {
          std::lock_guard<std::mutex> lock(reports->mutex);
          reports->seen.emplace_back(generation, present);
        }
        reports->changed.notify_all();
      },
      [token, probe = plugwatch::device_list_probe()] { return probe(); }, /*interval=*/0.05);
  token.reset();

  // The listing spells the identifier with capitals and a hyphen; the monitor compares without them.
  const int64_t generation = monitor->watch("00008110001a2b3c4d5e6f00", "USB");
  size_t connected_at = 0;
  ASSERT_TRUE(reports->wait_for(0, generation, true, &connected_at));

  phone.detach();
  // Reports of listings that began before the detach may still say true; then false must follow.
  ASSERT_TRUE(reports->wait_for(connected_at + 1, generation, false));
  // Let the last listing end while the phone still runs, so no thread of the monitor outlives the test.
  monitor.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!threads_alive.expired() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(threads_alive.expired());
}

}  // namespace
