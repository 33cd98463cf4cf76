// A window brought into each of its states by the paths a person takes, for tests that check what the
// window does in a state: a scan that runs until it is stopped (scanning), a transfer whose engine
// waits before it builds the run (preparing) or before the run ends (copying), Pause (paused), Stop
// (stopping) and a run that ended well (complete). The scanner, the engine and the presence monitor
// are fakes; everything else is the window's own. Every included test program defines
// VARNELO_BUILD_DIR.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/event.h"
#include "fake_transfer_engine.h"
#include "scratch.h"
#include "scripted_dialogs.h"
#include "window/app_window.h"
#include "window/scan_job.h"
#include "window/transfer_session.h"
#include "window_probe.h"
#include "window_support.h"
#include "window_test_options.h"

namespace test_support {

class PosedWindow : public WindowProbe {
 public:
  // A window of `options` with the fakes put in.
  explicit PosedWindow(gui::AppWindow::Options options = window_test_options()) {
    options.scan = [](const gui::ScanLog&, const gui::ScanStats&, const gui::ScanFilter&,
                      const core::EventPtr& stop) {
      stop->wait();
      return core::ScanResult{};
    };
    options.engine = engine;
    options.presence = fake_presence(presence);
    engine->on_build = [gate = build_gate] { gate->wait(); };
    engine->next->script = [gate = run_gate](FakeRun&) {
      gate->wait();
      return core::TransferSummary{};
    };
    build_gate->set();  // only preparing holds the build
    window = std::make_unique<gui::AppWindow>(options);
    probe(*window);
    tcl().set_var(gui::AppWindow::kDestVar, scratch / "Varnelo");
  }
  // Every held job may end: a scan is stopped by the window's own release, a run is let go.
  ~PosedWindow() {
    build_gate->set();
    run_gate->set();
  }
  PosedWindow(const PosedWindow&) = delete;
  PosedWindow& operator=(const PosedWindow&) = delete;

  // Brings the window from idle into `state`, by the way a person gets there.
  void reach(gui::WindowState state) {
    using gui::WindowState;
    switch (state) {
      case WindowState::idle:
        break;
      case WindowState::scanning:
        window->on_scan();
        break;
      case WindowState::preparing:
        build_gate->clear();
        start_transfer();
        // The run waits in its build from now on: nothing it does can end it before the test lets it.
        ASSERT_TRUE(until([&] { return engine->builds.load() == 1; }));
        break;
      case WindowState::copying:
        start_transfer();
        ASSERT_TRUE(until([&] { return window->state() == WindowState::copying; }));
        break;
      case WindowState::paused:
        reach(WindowState::copying);
        ASSERT_TRUE(until([&] { return window->transfer().has_controller(); }));
        window->on_pause();
        break;
      case WindowState::stopping:
        reach(WindowState::copying);
        window->on_stop();
        break;
      case WindowState::complete:
        run_gate->set();
        start_transfer();
        ASSERT_TRUE(until([&] { return window->state() == WindowState::complete; }));
        break;
    }
    ASSERT_EQ(window->state(), state);
  }

  bool until(const std::function<bool()>& done) { return pump_until(tcl(), done); }

  ScratchDir scratch{"varnelo-posed"};
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakePresence::Shared> presence = std::make_shared<FakePresence::Shared>();
  core::EventPtr build_gate = core::make_event();
  core::EventPtr run_gate = core::make_event();
  std::unique_ptr<gui::AppWindow> window;

 private:
  // A scan found one photo; Start transfer copies it.
  void start_transfer() {
    core::DeviceInfo device;
    device.UDID = "00008030-0001";
    given_scan(*window, scan_result({{"/DCIM/100APPLE/IMG_0001.JPG", 10}}, device));
    window->on_transfer();
  }
};

}  // namespace test_support
