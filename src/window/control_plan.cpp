// The control rules as one pure function.
#include "window/control_plan.h"

namespace gui {

// Closing counts as busy here, so once it is set every enabling flag in the plan is false,
// whatever the state.
ControlPlan plan_controls(const ControlInputs& in) {
  const bool busy = is_busy(in.state) || in.closing;
  const bool running = is_running(in.state);
  ControlPlan plan;
  plan.inputs_enabled = !busy;
  plan.scan = !busy;
  plan.transfer = !busy && in.has_scan_items && !in.device_unavailable;
  plan.retry = !busy && in.has_failed_items && !in.device_unavailable;
  plan.pause = running && !in.closing;
  plan.pause_text = in.state == WindowState::paused ? "Resume" : "Pause";
  plan.stop = busy && in.state != WindowState::stopping && !in.closing;
  plan.report = in.has_manifest && !busy;
  // The state is tested before the items: copying with scanned items gives step 2, while idle with
  // the same items gives 1.
  if (in.state == WindowState::preparing || running || in.state == WindowState::complete) {
    plan.active_step = 2;
  } else if (in.has_scan_items || in.state == WindowState::scanning) {
    plan.active_step = 1;
  } else {
    plan.active_step = 0;
  }
  return plan;
}

}  // namespace gui
