// How the window ends: the close request stops the job, a transfer is waited for (its checkpoint and
// receipt must be finished and its outcome shown), then destroy() releases everything in order. The
// release is one sequence, run once: by destroy(), or by the destructor of a window never destroyed.
#include <exception>

#include "window/app_window.h"
#include "window/library_page.h"
#include "window/status_card.h"
#include "window/storage_box.h"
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

std::shared_ptr<TransferRun> AppWindow::request_job_stop(core::StopCause cause) {
  if (job_kind_ == JobKind::transfer) return transfer_->request_stop(cause);
  if (scan_stop_) scan_stop_->set();
  return nullptr;
}

void AppWindow::destroy() {
  release();
  interp_->call({"destroy", "."});
}

void AppWindow::release() {
  if (released_) return;
  released_ = true;
  // Every step runs; the first that failed is reported once all have run.
  std::exception_ptr failure;
  auto step = [&failure](auto&& run) {
    try {
      run();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  tk::Interp& tcl = *interp_;
  closing_ = true;
  step([&] { library_->close(); });
  step([&] { presence_->stop(); });
  // The controller itself is not stopped here: a close stops it through Stop first.
  step([&] { request_job_stop(); });
  step([&] { thumbnail_loader_->stop(); });  // a picture still being made is discarded
  try {
    status_->stop_busy_bar();
  } catch (const tk::Error&) {
    // The bar may be gone with the window.
  }
  step([&] { tcl.cancel_all(); });
  drain_timer_.reset();
  // The header banner's picture (its redraw timer went with the others).
  if (pictures_->header) {
    pictures_->header->ribbon_pending.reset();
    pictures_->header->ribbon_image = tk::Photo{};
  }
  pictures_->theme.clear();
  pictures_->steps.clear();
  pictures_->mark = tk::Photo{};
  step([&] { library_->stop(); });
  step([&] {
    for (const char* name : kVariables) tcl.unset_var(name);
    status_->release();
    storage_->release();
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace gui
