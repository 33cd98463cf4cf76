// The workflow's entry points, wired to the window's controls. Their bodies come with the workflow;
// the error report is complete.
#include "window/app_window.h"

namespace gui {

namespace {

std::string error_text(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') return e.what();
    return "Error";
  } catch (...) {
  }
  return "Error";
}

}  // namespace

void AppWindow::report_callback_exception(std::exception_ptr error) {
  try {
    logger_.log(diagnostics::Level::error, "Interface callback failed", error);
    if (closing_) return;
    const std::string text = error_text(error);
    append_log("Interface error: " + text, "err");
    dialogs_->show_message({tk::MessageKind::error, "Something went wrong",
                            text + "\n\nDetails were added to the Activity tab and diagnostic log.", ""});
  } catch (...) {
    // Reporting must never fail its caller (the trampoline or the drain).
  }
}

void AppWindow::on_browse() {}
void AppWindow::on_transfer() {}
// Asks the running job to stop: its own stop event is set and the job posts its end.
void AppWindow::on_stop() {
  if (!busy()) return;
  cancel_event_->set();
  state_ = "stopping";
  interp_->call({w_.status_label, "configure", "-text", "Stopping safely\xe2\x80\xa6"});
  interp_->set_var(kDetailVar, "Waiting for active device work and recovery records to finish.");
  refresh_controls();
}
void AppWindow::on_pause() {}
void AppWindow::on_retry_failed() {}
void AppWindow::open_destination() {}
void AppWindow::open_manifest() {}
void AppWindow::open_log() {}
void AppWindow::show_help() {}
void AppWindow::show_library_help() {}
void AppWindow::show_issue_details() {}
// Until the close sequence (stop the job, wait for the transfer, stop the services) comes with the
// workflow, closing ends the window at once.
void AppWindow::on_close() {
  if (closing_) return;
  closing_ = true;
  refresh_controls();
  interp_->cancel_all();
  interp_->call({"destroy", "."});
}
void AppWindow::transfer_finished(const event::TransferDone&) {}

}  // namespace gui
