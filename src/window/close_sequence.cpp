// How the window ends: the close request stops the job, a transfer is waited for (its checkpoint and
// receipt must be finished and its outcome shown), then destroy() releases everything in order.
#include "window/app_window.h"
#include "window/library_page.h"
#include "window/status_card.h"
#include "window/tk/tk.h"
#include "window/transfer_session.h"
#include "window/window_pictures.h"

namespace gui {

void AppWindow::on_close() {
  if (closing_) return;
  closing_ = true;
  library_->close();
  on_stop();
  refresh_controls();
  finish_close();
}

void AppWindow::finish_close() {
  // A transfer is waited for until its thread has ended and its outcome has been applied; a scan
  // has been told to stop and is not waited for.
  if (job_kind_ == JobKind::transfer && transfer_->pending()) {
    interp_->after(100, [this] { finish_close(); });
    return;
  }
  destroy();
}

void AppWindow::destroy() {
  tk::Interp& tcl = *interp_;
  closing_ = true;
  library_->close();
  if (presence_) presence_->stop();
  if (transfer_->stops_with(cancel_event_)) {
    transfer_->request_stop();  // under the handle's lock, like Stop; the controller itself is not stopped here
  } else if (cancel_event_) {
    cancel_event_->set();
  }
  if (thumbnail_loader_) thumbnail_loader_->stop();  // a picture still being made is discarded
  try {
    status_->stop_busy_bar();
  } catch (const tk::Error&) {
  }
  tcl.cancel_all();
  drain_timer_.reset();
  // The header banner's picture (its redraw timer went with the others).
  if (pictures_->header) {
    pictures_->header->ribbon_pending.reset();
    pictures_->header->ribbon_image = tk::Photo{};
  }
  pictures_->theme.clear();
  pictures_->steps.clear();
  pictures_->mark = tk::Photo{};
  library_->stop();
  for (const char* name : {kStorageVar, kDeviceDetailVar, kDestVar, kDetailVar, kTypeVar, kYearVar, kMonthVar,
                           kWorkersVar, kFlattenVar, kHeicVar, kManifestVar}) {
    try {
      tcl.call({"unset", "-nocomplain", tk::Interp::var_name(name)});
    } catch (const tk::Error&) {
    }
  }
  tcl.call({"destroy", "."});
}

}  // namespace gui
