// The control rules as one pure function.
#include "window/controls.h"

namespace gui {

// Names are matched exactly, so an unknown or empty state counts as not busy and leaves scan and
// the inputs enabled.
bool is_busy_state(std::string_view state) {
  return state == "scanning" || state == "preparing" || state == "copying" || state == "paused" ||
         state == "stopping";
}

ControlPlan plan_controls(const ControlInputs& in) {
  const bool busy = is_busy_state(in.state) || in.closing;
  const bool running = in.state == "copying" || in.state == "paused";
  ControlPlan plan;
  plan.inputs_enabled = !busy;
  plan.scan = !busy;
  plan.transfer = !busy && in.has_scan_items && !in.device_unavailable;
  plan.retry = !busy && in.has_failed_items && !in.device_unavailable;
  plan.pause = running && !in.closing;
  plan.pause_text = in.state == "paused" ? "Resume" : "Pause";
  // Closing alone makes busy true, so it is ruled out again here; a stop already under way cannot
  // be asked for twice.
  plan.stop = busy && in.state != "stopping" && !in.closing;
  plan.report = in.has_manifest && !busy;
  // Order matters: "paused" with scanned items must give 2, and would give 1 if the items were
  // tested first.
  if (in.state == "preparing" || running || in.state == "complete") {
    plan.active_step = 2;
  } else if (in.has_scan_items || in.state == "scanning") {
    plan.active_step = 1;
  } else {
    plan.active_step = 0;
  }
  return plan;
}

}  // namespace gui
