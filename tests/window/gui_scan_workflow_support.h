// A window with a scripted scanner, presence monitor and transfer engine, for the scan workflow's tests.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "fake_transfer_engine.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/scan_job.h"
#include "window_support.h"
#include "window_test_options.h"
#include "window_probe.h"

namespace scan_workflow_test {

// What the fake scanner does once it is called; runs on the "device-scan" thread.
using Outcome = std::function<core::ScanResult(const gui::ScanLog&, const gui::ScanStats&,
                                               const core::EventPtr& stop)>;

// Shared with the scan threads, which may outlive a test's window.
struct FakeScanner {
  std::mutex mutex;
  std::condition_variable changed;
  Outcome outcome;
  int calls = 0;
  bool held = false;  // while true, a scan waits (for release() or its stop event) before its outcome
  std::optional<rollsift::FilterPred> last_filter;

  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      held = false;
    }
    changed.notify_all();
  }
};

inline core::ScanResult phone_result(std::vector<core::MediaEntry> files, std::string name = "Ada's iPhone") {
  core::DeviceInfo device;
  device.UDID = "00008110-001A2B3C4D5E6F00";
  device.Name = std::move(name);
  device.iOS = "17.4";
  device.BatteryPercent = 81;
  device.storage = core::StorageInfo{128'000'000'000, 82'400'000'000, 45'600'000'000, {}, {}, {}};
  return test_support::scan_result(std::move(files), std::move(device));
}

inline std::vector<core::MediaEntry> numbered_files(std::size_t n, const std::string& tag = "IMG") {
  std::vector<core::MediaEntry> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"/DCIM/100APPLE/" + tag + "_" + std::to_string(i) + ".JPG", 1000});
  return out;
}

struct Harness : test_support::WindowProbe {
  Harness()
      : dialogs(std::make_shared<test_support::ScriptedDialogs>()),
        scanner(std::make_shared<FakeScanner>()),
        monitor(std::make_shared<test_support::FakePresence::Shared>()) {
    gui::AppWindow::Options options = test_support::window_test_options(dialogs);
    std::shared_ptr<FakeScanner> s = scanner;
    options.scan = [s](const gui::ScanLog& log, const gui::ScanStats& stats, const gui::ScanFilter& filter,
                       const core::EventPtr& stop) {
      Outcome outcome;
      {
        std::unique_lock<std::mutex> lock(s->mutex);
        ++s->calls;
        s->last_filter = filter.pred;
        outcome = s->outcome;
        while (s->held && !stop->is_set()) s->changed.wait_for(lock, std::chrono::milliseconds(20));
      }
      if (!outcome) return core::ScanResult{};
      return outcome(log, stats, stop);
    };
    options.presence = test_support::fake_presence(monitor);
    options.engine = engine;
    window = std::make_unique<gui::AppWindow>(options);
    probe(*window);
  }
  ~Harness() { scanner->release(); }

  void set_outcome(Outcome o) {
    std::lock_guard<std::mutex> lock(scanner->mutex);
    scanner->outcome = std::move(o);
  }
  void returns(core::ScanResult r) {
    set_outcome([r](const auto&, const auto&, const auto&) { return r; });
  }
  int scan_calls() {
    std::lock_guard<std::mutex> lock(scanner->mutex);
    return scanner->calls;
  }

  std::string var(const char* name) { return tcl().get_string(name); }
  std::vector<std::string> rows(const std::string& tree) { return tcl().call({tree, "children", ""}).to_strings(); }
  std::vector<std::string> row_values(const std::string& tree, const std::string& item) {
    return tcl().call({tree, "item", item, "-values"}).to_strings();
  }
  std::string activity() { return tcl().call({w().log, "get", "1.0", "end-1c"}).str(); }
  // The window's state by its name.
  std::string state() { return std::string(gui::name_of(window->state())); }
  std::string selected_tab() { return tcl().call({w().tabs, "select"}).str(); }

  // Presses Scan and waits for its outcome to be applied.
  void scan_and_wait() {
    tcl().call({w().scan_btn, "invoke"});
    ASSERT_TRUE(test_support::pump_until(tcl(), [&] { return state() == "idle"; }));
  }
  bool wait_for(const std::function<bool()>& done) { return test_support::pump_until(tcl(), done); }
  // Posts a queued event and waits until the window's drain has applied it.
  void apply(gui::WindowEvent e) {
    window->post(std::move(e));
    ASSERT_TRUE(wait_for([&] { return window->channel()->queued() == 0; }));
  }
  // Lets every pending timer (list batches included) run.
  void settle() {
    const std::size_t drain = 1;  // the 50 ms drain is always pending
    ASSERT_TRUE(wait_for([&] { return tcl().pending_timers() <= drain; }));
  }

  std::shared_ptr<test_support::ScriptedDialogs> dialogs;
  std::shared_ptr<FakeScanner> scanner;
  std::shared_ptr<test_support::FakePresence::Shared> monitor;
  std::shared_ptr<test_support::FakeEngine> engine = std::make_shared<test_support::FakeEngine>();
  std::unique_ptr<gui::AppWindow> window;
};

}  // namespace scan_workflow_test
