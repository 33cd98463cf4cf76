// Applying the control plan to the widgets.
#include "window/app_window.h"
#include "window/control_plan.h"
#include "window/tk/tk.h"
#include "window/transfer_session.h"

namespace gui {

bool AppWindow::busy() const { return is_busy(state_); }

void AppWindow::refresh_controls_quietly() noexcept {
  try {
    refresh_controls();
  } catch (...) {
  }
}

void AppWindow::refresh_controls() {
  ControlInputs in;
  in.state = state_;
  in.closing = closing_;
  in.has_scan_items = !last_scan_items_.empty();
  in.has_failed_items = !transfer_->failed_items().empty();
  in.device_unavailable = device_unavailable_;
  in.has_manifest = transfer_->manifest_path().has_value();
  const ControlPlan plan = plan_controls(in);
  auto state_word = [](bool on) -> std::string { return on ? "normal" : "disabled"; };
  for (const auto& [widget, idle] : inputs_) {
    apply_control(widget, {"configure", "-state", plan.inputs_enabled ? idle : std::string("disabled")});
  }
  apply_control(w_.scan_btn, {"configure", "-state", state_word(plan.scan)});
  apply_control(w_.transfer_btn, {"configure", "-state", state_word(plan.transfer)});
  apply_control(w_.retry_btn, {"configure", "-state", state_word(plan.retry)});
  apply_control(w_.pause_btn, {"configure", "-state", state_word(plan.pause), "-text", plan.pause_text});
  apply_control(w_.stop_btn, {"configure", "-state", state_word(plan.stop)});
  apply_control(w_.report_btn, {"configure", "-state", state_word(plan.report)});
  for (std::size_t i = 0; i < w_.step_labels.size(); ++i) {
    const bool active = static_cast<int>(i) == plan.active_step;
    apply_control(w_.step_labels[i], {"state", active ? "selected" : "!selected"});
  }
}

void AppWindow::apply_control(const std::string& widget, std::vector<std::string> words) {
  std::vector<std::string>& applied = applied_controls_[widget];
  if (applied == words) return;
  // Unknown until the call succeeds: a widget that refused it is set again by the next refresh.
  applied.clear();
  std::vector<tk::Word> call{widget};
  for (const std::string& word : words) call.emplace_back(word);
  interp_->call(call);
  applied = std::move(words);
}

}  // namespace gui
