// The drain's rule: whether the window applies an event of each kind in each of its states. Pure, no
// Tk; the drain (AppWindow::handle_event) asks it before it applies an event.
#pragma once

#include "window/event_channel.h"
#include "window/window_state.h"

namespace gui {

// Whether `e` is applied while the window is in `state`: a transfer's progress and figures only while
// it copies or is paused, and a scan's live figures only while it scans, so a late value of these kinds
// never overwrites what the job's final event showed; a transfer's start unless a stop is under way
// (the run's end comes on its own); every other kind in every state.
bool applies_in(const WindowEvent& e, WindowState state);

}  // namespace gui
