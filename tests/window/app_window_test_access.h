// What a window test cannot bring about through the window itself: a state set without the workflow
// that leads to it. The tests use it for situations no real path reaches (paused while closing, a
// close under way on an idle window) or reaches only with a whole job around it when what they check is
// one step: the drain's rule for each event kind in each state, what a refresh touches when the state
// changed since the last one, a pose for a screenshot. Everything else a test reads or sets through the
// window's own interface, its widgets and its channel.
#pragma once

#include "window/app_window.h"

namespace gui {

struct AppWindowTestAccess {
  static void set_state(AppWindow& w, WindowState state) { w.state_ = state; }
  static void set_closing(AppWindow& w, bool closing) { w.closing_ = closing; }
};

}  // namespace gui
