// The transfer workflow, top to bottom: taking the settings, starting a run on its coordinator thread,
// showing its outcome and its failed files, Pause, Stop and Retry.
#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "window/app_window.h"
#include "window/needs_attention_page.h"
#include "window/scan_job.h"
#include "window/status_card.h"
#include "window/texts.h"
#include "window/tk/dialogs.h"
#include "window/transfer_session.h"
#include "window/transfer_settings.h"

namespace gui {

// ---- Settings and start ----------------------------------------------------------------------------

core::TransferSettings AppWindow::settings_snapshot() {
  tk::Interp& tcl = *interp_;
  SettingsInputs in;
  in.dest = tcl.get_string(kDestVar);
  in.workers = tcl.get_string(kWorkersVar);
  in.flatten = tcl.get_bool(kFlattenVar);
  in.convert_heic = tcl.get_bool(kHeicVar);
  in.report = tcl.get_bool(kManifestVar);
  in.device = last_device_info_;
  return gui::settings_snapshot(in);
}

void AppWindow::on_transfer() {
  if (busy() || closing_ || device_unavailable_ || last_scan_items_.empty()) return;
  core::TransferSettings settings;
  try {
    settings = settings_snapshot();
  } catch (const core::ValueError& e) {
    dialogs_->show_message({tk::MessageKind::error, "Check transfer options", e.message(), ""});
    return;
  } catch (const tk::Error& e) {
    dialogs_->show_message({tk::MessageKind::error, "Check transfer options", e.what(), ""});
    return;
  }
  start_transfer(last_scan_items_, std::move(settings));
}

void AppWindow::start_transfer(std::vector<core::MediaEntry> items, core::TransferSettings settings) {
  transfer_->begin(settings);
  issues_->clear();
  issues_->set_caption("Any files that need another attempt will appear here.");
  // What the status card shows now comes back when no run can be started.
  const StatusCard::Shown shown_before = status_->shown();
  try {
    start_coordinator(std::move(items), std::move(settings));
  } catch (...) {
    // No run started, so none will report its end: the window must neither stay busy nor wait for one.
    transfer_->abandon();
    state_ = WindowState::idle;
    try {
      status_->show(shown_before);
      refresh_controls();
    } catch (...) {
    }
    throw;
  }
}

void AppWindow::start_coordinator(std::vector<core::MediaEntry> items, core::TransferSettings settings) {
  tk::Interp& tcl = *interp_;
  state_ = WindowState::preparing;
  job_kind_ = JobKind::transfer;
  status_->set_status("Preparing a safe transfer\xe2\x80\xa6");
  status_->set_detail("Checking the destination and recovery records.");
  status_->reset_bar();
  status_->set_percent("0%");
  tcl.call({w_.tabs, "select", w_.files_tab});
  refresh_controls();

  CoordinatorSink sink;
  std::shared_ptr<EventChannel> channel = events_;
  sink.post = [channel](WindowEvent e) { channel->post(std::move(e)); };
  sink.log = [channel, logger = logger_](const std::string& message, ActivityTag tag) {
    post_activity(*channel, logger, message, tag);
  };
  // The loader answers none for files that get no preview, and the window then shows a glyph.
  // A preview that cannot be asked for (no thread to be had) never costs the saved file its success.
  sink.thumbnail = [loader = thumbnail_loader_](const std::string& local_path) {
    try {
      loader->request(local_path);
    } catch (const core::ThreadStartError&) {
    }
  };
  transfer_->start(std::move(items), std::move(settings), core::make_event(), options_.engine, std::move(sink));
}

// ---- Outcome ---------------------------------------------------------------------------------------

void AppWindow::transfer_finished(const event::TransferDone& done) {
  tk::Interp& tcl = *interp_;
  const TransferOutcome out = transfer_->finish(done);
  state_ = out.state;
  // The controls follow the end state however the widget updates below go.
  const core::ScopeExit refresh([this] { refresh_controls_quietly(); });

  status_->set_status(out.status);
  status_->set_detail(out.detail);
  status_->set_percent(out.percent);
  switch (out.kind) {
    case TransferOutcome::Kind::needs_attention:
      for (const std::string& text : out.errors) {
        issues_->add_row("Transfer / recovery", text);
        append_log(text, ActivityTag::err);
      }
      issues_->set_caption("Fix the issue, then retry. Completed copies are kept.");
      tcl.call({w_.tabs, "select", w_.issues_tab});
      break;
    case TransferOutcome::Kind::stopped:
      break;
    case TransferOutcome::Kind::success:
      status_->fill_bar();
      issues_->set_caption("All selected files were saved successfully.");
      append_log("Transfer finished successfully.", ActivityTag::good);
      break;
  }
}

// ---- Controls --------------------------------------------------------------------------------------

void AppWindow::on_pause() {
  if (!transfer_->has_controller() || !is_running(state_)) return;
  if (state_ == WindowState::paused) {
    transfer_->resume();
    state_ = WindowState::copying;
    status_->set_status("Saving your memories\xe2\x80\xa6");
  } else {
    transfer_->pause();
    state_ = WindowState::paused;
    status_->set_status("Paused. Take your time.");
  }
  refresh_controls();
}

void AppWindow::on_stop() { stop_job(core::StopCause::person); }

void AppWindow::stop_job(core::StopCause cause) {
  if (!busy()) return;
  // For a transfer the event is set under the handle's lock, so a controller published at the same
  // moment is either seen here or finds the event set.
  if (std::shared_ptr<TransferRun> run = request_job_stop(cause)) run->stop(cause);
  state_ = WindowState::stopping;
  status_->set_status("Stopping safely\xe2\x80\xa6");
  status_->set_detail("Waiting for active device work and recovery records to finish.");
  refresh_controls();
}

void AppWindow::on_retry_failed() {
  if (busy() || closing_ || device_unavailable_ || transfer_->failed_items().empty() || !transfer_->retry_settings()) {
    return;
  }
  start_transfer(transfer_->failed_items(), *transfer_->retry_settings());
}

}  // namespace gui
