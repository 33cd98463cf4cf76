// Applying the control plan to the widgets.
#include "window/app_window.h"

namespace gui {

bool AppWindow::busy() const { return is_busy(state_); }

void AppWindow::refresh_controls_quietly() noexcept {
  try {
    refresh_controls();
  } catch (...) {
  }
}

void AppWindow::refresh_controls() {
  tk::Interp& tcl = *interp_;
  ControlInputs in;
  in.state = state_;
  in.closing = closing_;
  in.has_scan_items = !last_scan_items_.empty();
  in.has_failed_items = !failed_items_.empty();
  in.device_unavailable = device_unavailable_;
  in.has_manifest = manifest_path_.has_value();
  const ControlPlan plan = plan_controls(in);
  auto state_word = [](bool on) { return on ? "normal" : "disabled"; };
  for (const auto& [widget, idle] : inputs_) {
    tcl.call({widget, "configure", "-state", plan.inputs_enabled ? idle : std::string("disabled")});
  }
  tcl.call({w_.scan_btn, "configure", "-state", state_word(plan.scan)});
  tcl.call({w_.transfer_btn, "configure", "-state", state_word(plan.transfer)});
  tcl.call({w_.retry_btn, "configure", "-state", state_word(plan.retry)});
  tcl.call({w_.pause_btn, "configure", "-state", state_word(plan.pause), "-text", plan.pause_text});
  tcl.call({w_.stop_btn, "configure", "-state", state_word(plan.stop)});
  tcl.call({w_.report_btn, "configure", "-state", state_word(plan.report)});
  for (std::size_t i = 0; i < w_.step_labels.size(); ++i) {
    const bool active = static_cast<int>(i) == plan.active_step;
    tcl.call({w_.step_labels[i], "state", tk::List{active ? "selected" : "!selected"}});
  }
}

}  // namespace gui
