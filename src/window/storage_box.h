// The sidebar's "ON YOUR DEVICE" box, a panel of the window: the scanned device's storage as text and
// as a bar of up to four coloured quarters, and its system version and battery. It owns its widgets, its
// Tk variables and the used share the bar shows; the window tells it when a device was scanned, when a
// scan starts and when the device went away. Window thread only.
#pragma once

#include <string>

namespace core {
struct DeviceInfo;
}

namespace tk {
class Interp;
}

namespace gui {

class StorageBox {
 public:
  // The Tk variables (names in ::varnelo) of the storage text and of the line under the bar.
  static constexpr const char* kStorageVar = "storage";
  static constexpr const char* kDeviceDetailVar = "device_detail";

  // Builds the box's widgets in `box` (a frame of `tcl`'s window). A change of the bar's size runs the
  // command `resized_command`, which is to call draw(). `tcl` outlives the box.
  StorageBox(tk::Interp& tcl, const std::string& box, const std::string& resized_command);

  // The bar's canvas.
  const std::string& bar() const { return bar_; }
  // The used share of the device's storage the bar shows, 0 to 1.
  double fraction() const { return fraction_; }

  // The figures of a scanned device.
  void show_device(const core::DeviceInfo& info);
  // No device figures until a scan brings them.
  void show_waiting_for_scan();
  // The scanned device went away.
  void show_disconnected();
  // Draws the bar again at the canvas's width.
  void draw();
  // The window is going: the box's variables are unset.
  void release();

 private:
  tk::Interp& tcl_;
  std::string bar_;
  double fraction_ = 0;
};

}  // namespace gui
