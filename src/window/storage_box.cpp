// The sidebar's device storage box: its bar and its text from the scanned device's figures.
#include "window/app_window.h"
#include "window/scan_view.h"
#include "window/texts.h"

namespace gui {

void AppWindow::draw_storage() {
  tk::Interp& tcl = *interp_;
  tcl.call({w_.storage_canvas, "delete", "all"});
  const int width = static_cast<int>(tcl.call({"winfo", "width", w_.storage_canvas}).to_int());
  for (const StorageBar& bar : storage_bars(width, storage_fraction_)) {
    tcl.call({w_.storage_canvas, "create", "rectangle", bar.left, 0, bar.right, 8, "-fill", bar.colour, "-outline", ""});
  }
}

void AppWindow::update_device_storage(const core::DeviceInfo& info) {
  const StorageView view = storage_view(info);
  storage_fraction_ = view.fraction;
  interp_->set_var(kStorageVar, view.text);
  interp_->set_var(kDeviceDetailVar, view.detail);
  draw_storage();
}

}  // namespace gui
