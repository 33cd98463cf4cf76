// The folder chooser and the open actions: the destination, the transfer report and the diagnostic
// log, each opened with the person's default application after open_refusal's checks.
#include <filesystem>
#include <system_error>

#include "core/errors.h"
#include "core/text.h"
#include "diagnostics/diagnostics.h"
#include "window/app_window.h"
#include "window/tk/dialogs.h"
#include "window/transfer_session.h"

namespace gui {

void AppWindow::on_browse() {
  if (busy() || closing_) return;
  std::optional<std::string> chosen = dialogs_->choose_folder({"Choose where your memories will live", "", false});
  if (closing_) return;  // the window may have been closed under the chooser
  if (chosen && !chosen->empty()) interp_->set_var(kDestVar, *chosen);
}

void AppWindow::open_path(const std::string& path, OpenKind kind) {
  std::optional<std::string> refusal = open_refusal(path, kind);
  if (!refusal) {
    try {
      std::error_code ec;
      std::filesystem::path absolute = std::filesystem::absolute(path, ec);
      options_.opener->open(ec ? path : absolute.string());
      return;
    } catch (const core::OsError& e) {
      refusal = e.message();
    }
  }
  dialogs_->show_message({tk::MessageKind::error, "Couldn\xe2\x80\x99t open this location", *refusal, ""});
}

void AppWindow::open_destination() {
  open_path(core::strip(interp_->get_string(kDestVar)), OpenKind::folder);
}

void AppWindow::open_manifest() { open_path(transfer_->manifest_path().value_or(""), OpenKind::regular_file); }

void AppWindow::open_log() {
  std::optional<std::filesystem::path> log = diagnostics::get_log_path();
  if (!log) {
    dialogs_->show_message({tk::MessageKind::info, "Diagnostic log",
                            "A log file is not available. You can review this session in the Activity tab.", ""});
    return;
  }
  open_path(log->string(), OpenKind::regular_file);
}

}  // namespace gui
