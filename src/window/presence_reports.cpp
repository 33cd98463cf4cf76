// Presence reports of the scanned device: unconfirmed, connected again, or gone.
#include "window/app_window.h"
#include "window/library_page.h"
#include "window/overview.h"
#include "window/scan_view.h"
#include "window/transfer_session.h"
#include "window/status_card.h"
#include "window/storage_box.h"

namespace gui {

void AppWindow::plugwatch_changed(const core::PresenceReport& report) {
  if (closing_) return;
  if (report.generation != presence_generation_) return;
  if (last_device_info_ == core::DeviceInfo{}) return;

  if (!report.present.has_value()) {
    device_unavailable_ = true;
    overview_->show_device_line("\xe2\x97\x8f  Checking connection\xe2\x80\xa6", kUnconfirmedColour);
    refresh_controls();
    return;
  }
  if (*report.present) {
    device_unavailable_ = false;
    overview_->show_device_line(connected_line(last_device_info_), kConnectedColour);
    refresh_controls();
    return;
  }

  // Gone: the scan result goes with it.
  device_unavailable_ = true;
  presence_generation_ = presence_->clear();
  last_device_info_ = core::DeviceInfo{};
  last_scan_items_.clear();
  transfer_->forget_retry_settings();
  library_->show_no_files("Device disconnected \xc2\xb7 Scan again after reconnecting.");
  overview_->show_figures(core::MediaCounts{}, 0);
  storage_->show_disconnected();
  overview_->show_device_line("\xe2\x97\x8f  Device disconnected", kUnconfirmedColour);
  if (busy()) {
    // Stop's own path, with its cause: the run's outcome then says that the device went away.
    stop_job(core::StopCause::device_gone);
  } else {
    state_ = WindowState::idle;
    status_->set_status(kDeviceDisconnectedStatus);
    status_->set_detail(kDeviceDisconnectedDetail);
  }
  append_log("The scanned device connection was lost. Reconnect and scan again; saved files are kept.");
  refresh_controls();
}

}  // namespace gui
