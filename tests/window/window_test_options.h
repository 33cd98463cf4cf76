// What a window test starts from: the options (the program's own parts from its composition root, the
// test's dialogs and the pictures the build folder holds a copy of), in which a test swaps its own
// fakes, such as the presence monitor below that reports only what the test posts; and a scan's
// outcome, given through the window's channel as the scan job reports it. Every test program that
// includes this defines VARNELO_BUILD_DIR.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/window_parts.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/presence_monitor.h"

namespace test_support {

inline gui::AppWindow::Options window_test_options(
    std::shared_ptr<tk::Dialogs> dialogs = std::make_shared<ScriptedDialogs>()) {
  gui::AppWindow::Options options = startup::window_parts();
  options.dialogs = given_dialogs(std::move(dialogs));
  options.resource_dir = VARNELO_BUILD_DIR;
  return options;
}

// A presence monitor that records what the window asks of it and never reports on its own: a test
// posts the reports it wants (event::Plugwatch) with the generation the monitor last returned.
struct FakePresence : gui::PresenceMonitor {
  // Window thread only, like the monitor's calls.
  struct Shared {
    std::int64_t generation = 0;  // the one the last watch or clear returned
    std::vector<std::pair<std::string, std::string>> watched;
    int clears = 0;
  };
  explicit FakePresence(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  std::int64_t watch(const std::string& serial, const std::string& transport) override {
    shared->watched.emplace_back(serial, transport);
    return ++shared->generation;
  }
  std::int64_t clear() override {
    ++shared->clears;
    return ++shared->generation;
  }
  void stop() override {}
  std::shared_ptr<Shared> shared;
};

inline gui::PresenceFactory fake_presence(std::shared_ptr<FakePresence::Shared> shared) {
  return [shared](gui::PresenceCallback) { return std::make_unique<FakePresence>(shared); };
}

// What a scan of `device` that found `files` reports: each file counted a video when it ends in .MOV,
// else a photo.
inline core::ScanResult scan_result(std::vector<core::MediaEntry> files, core::DeviceInfo device) {
  core::ScanResult r;
  r.device = std::move(device);
  for (const core::MediaEntry& f : files) {
    ++r.counts.total;
    (f.path.ends_with(".MOV") ? r.counts.videos : r.counts.photos)++;
  }
  r.files = std::move(files);
  return r;
}

// The end of a scan that found `result`, as the scan job reports it: posted through the window's
// channel and applied by its drain. As after any scan, the window lists the files, shows the device and
// has its presence monitor watch it.
inline void given_scan(gui::AppWindow& window, core::ScanResult result) {
  window.post(gui::event::ScanDone{std::move(result), std::nullopt, false});
  while (window.channel()->queued() > 0) window.pump_events();
}

}  // namespace test_support
