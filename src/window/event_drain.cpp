// The window's side of the event channel: posting Activity lines, the 50 ms drain and the direct
// effect of each event kind, applied in the states the drain's rule (drain_rule.h) gives it.
#include <type_traits>
#include <utility>
#include <vector>

#include "core/text.h"
#include "window/activity_page.h"
#include "window/app_window.h"
#include "window/drain_rule.h"
#include "window/library_page.h"
#include "window/needs_attention_page.h"
#include "window/overview.h"
#include "window/scan_job.h"
#include "window/status_card.h"
#include "window/texts.h"
#include "window/tk/tk.h"

namespace gui {

void AppWindow::append_log(const std::string& message, ActivityTag tag) const {
  post_activity(*events_, logger_, message, tag);
}

void AppWindow::pump_events() {
  std::exception_ptr failure;
  try {
    for (const WindowEvent& e : events_->take_latest()) handle_event(e);
    // The drain's Activity lines go into the text together; any other event is applied once the
    // lines queued before it are shown, so what a person sees keeps the order of posting.
    std::vector<event::Log> lines;
    for (std::size_t i = 0; i < EventChannel::kDrainLimit; ++i) {
      std::optional<WindowEvent> e = events_->take_queued();
      if (!e) break;
      if (auto* line = std::get_if<event::Log>(&*e)) {
        lines.push_back(std::move(*line));
        continue;
      }
      activity_->show(std::exchange(lines, {}));
      handle_event(*e);
    }
    activity_->show(lines);
  } catch (...) {
    failure = std::current_exception();
  }
  // The next drain is armed before the error is shown: the box's own loop keeps draining. One drain
  // timer at a time: a drain run by hand takes the place of the pending one (the timer that runs this
  // drain has already fired, and cancelling it does nothing).
  if (drain_timer_) interp_->cancel(*drain_timer_);
  drain_timer_ = interp_->after(kDrainIntervalMs, [this] { pump_events(); });
  if (failure) report_callback_exception(failure);
}

void AppWindow::handle_event(const WindowEvent& e) {
  if (!applies_in(e, state_)) return;
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, event::Log>) {
          activity_->show(std::vector<event::Log>{ev});
        } else if constexpr (std::is_same_v<T, event::Progress>) {
          status_->show_progress(ev.percent);
        } else if constexpr (std::is_same_v<T, event::Stats>) {
          status_->show_figures(stats_detail(ev.stats));
        } else if constexpr (std::is_same_v<T, event::ScanStats>) {
          overview_->show_figures(ev.totals, ev.bytes);
          status_->show_figures(scan_progress_detail(ev.totals));
        } else if constexpr (std::is_same_v<T, event::ScanDone>) {
          scan_finished(ev);
        } else if constexpr (std::is_same_v<T, event::Thumbnail>) {
          library_->show_saved(ev.path, ev.preview);
        } else if constexpr (std::is_same_v<T, event::TransferStarted>) {
          state_ = WindowState::copying;
          status_->set_status("Saving your memories\xe2\x80\xa6");
          refresh_controls();
        } else if constexpr (std::is_same_v<T, event::TransferDone>) {
          transfer_finished(ev);
        } else if constexpr (std::is_same_v<T, event::Plugwatch>) {
          plugwatch_changed(ev.report);
        } else if constexpr (std::is_same_v<T, event::Failed>) {
          issues_->add_failed_row(ev);
        } else if constexpr (std::is_same_v<T, event::MoreFailed>) {
          issues_->add_more_failed(ev);
        }
      },
      e);
}

}  // namespace gui
