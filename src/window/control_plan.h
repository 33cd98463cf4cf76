// Which controls the person may use, as a pure plan from the window's state; the window applies it
// to its widgets (AppWindow::refresh_controls). No Tk here.
#pragma once

#include <string>
#include <string_view>

#include "window/window_state.h"

namespace gui {

struct ControlInputs {
  WindowState state = WindowState::idle;
  bool closing = false;
  bool has_scan_items = false;
  bool has_failed_items = false;
  bool device_unavailable = false;
  bool has_manifest = false;
};

struct ControlPlan {
  bool inputs_enabled = true;  // each input at its idle state, else "disabled"
  bool scan = true;
  bool transfer = false;
  bool retry = false;
  bool pause = false;
  std::string pause_text = "Pause";
  bool stop = false;
  bool report = false;
  int active_step = 0;  // 0 Connect, 1 Discover, 2 Save
};

ControlPlan plan_controls(const ControlInputs& in);

}  // namespace gui
