// The window's report of an error raised in one of its callbacks or drains: the diagnostic log, an
// err Activity line and one error box at a time.
#include "core/errors.h"
#include "core/scope_exit.h"
#include "window/app_window.h"
#include "window/tk/dialogs.h"

namespace gui {

void AppWindow::report_callback_exception(std::exception_ptr error) {
  try {
    logger_.log(diagnostics::Level::error, "Interface callback failed", error);
    if (closing_) return;
    const std::string text = core::error_message(error);  // an empty message stays empty
    append_log("Interface error: " + text, ActivityTag::err);
    // A box runs a nested event loop in which the drain goes on: a handler that fails on every drain
    // would stack boxes without end. While one is open, later errors reach the log and Activity only.
    if (error_box_open_) return;
    error_box_open_ = true;
    const core::ScopeExit reopen([this] { error_box_open_ = false; });
    dialogs_->show_message({tk::MessageKind::error, "Something went wrong",
                            text + "\n\nDetails were added to the Activity tab and diagnostic log.", ""});
  } catch (...) {
    // Reporting must never fail its caller (the trampoline or the drain).
  }
}


}  // namespace gui
