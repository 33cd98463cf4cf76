// Applying the control plan: the window's own inputs and report button, and each panel's controls
// through the panel.
#include "window/app_window.h"
#include "window/applied_controls.h"
#include "window/control_plan.h"
#include "window/needs_attention_page.h"
#include "window/overview.h"
#include "window/status_card.h"
#include "window/transfer_session.h"

namespace gui {

bool AppWindow::busy() const { return is_busy(state_); }

// An exception leaving a noexcept function would end the program, so a failed refresh is dropped;
// the controls after the failing step keep their earlier look.
void AppWindow::refresh_controls_quietly() noexcept {
  try {
    refresh_controls();
  } catch (...) {
  }
}

// The inputs are read afresh on each call, so a caller changes state_ first and then calls this,
// as handle_event does when a transfer starts.
void AppWindow::refresh_controls() {
  ControlInputs in;
  in.state = state_;
  in.closing = closing_;
  in.has_scan_items = !last_scan_items_.empty();
  in.has_failed_items = !transfer_->failed_items().empty();
  in.device_unavailable = device_unavailable_;
  in.has_manifest = transfer_->manifest_path().has_value();
  const ControlPlan plan = plan_controls(in);
  // Each input carries its own idle state and gets that one back.
  for (const auto& [widget, idle] : inputs_) {
    controls_->apply(widget, {"configure", "-state", plan.inputs_enabled ? idle : std::string("disabled")});
  }
  status_->apply(plan);
  issues_->apply(plan);
  controls_->set_usable(w_.report_btn, plan.report);
  overview_->apply(plan);
}

}  // namespace gui
