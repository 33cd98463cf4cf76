/*
 * Shows a device's storage as a line of text, a thin bar drawn on a canvas and a detail line. Each
 * show method stores the used fraction and writes both Tk variables, which the labels follow by
 * themselves; the canvas does not, so each ends with draw(), which rebuilds the bar from fraction_
 * and the canvas's current width.
 */
#include "window/storage_box.h"

#include "core/records.h"
#include "window/scan_view.h"
#include "window/theme_seam.h"

namespace gui {

namespace {

constexpr const char* kAfterScan = "Storage available after scan";

}  // namespace

StorageBox::StorageBox(tk::Interp& tcl, const std::string& box, const std::string& resized_command)
    : tcl_(tcl), bar_(box + ".bar") {
  tcl.call({"label", box + ".heading", "-text", "ON YOUR DEVICE", "-background", theme::SIDE, "-foreground",
            theme::MUTED, "-font", theme::font(8, true)});
  tcl.call({"pack", box + ".heading", "-anchor", "w"});
  tcl.set_var(kStorageVar, kAfterScan);
  tcl.call({"label", box + ".text", "-textvariable", tk::Interp::var_name(kStorageVar), "-background", theme::SIDE,
            "-foreground", theme::TEXT, "-justify", "left", "-font", theme::font(9), "-wraplength", 170});
  tcl.call({"pack", box + ".text", "-anchor", "w", "-pady", tk::List{8, 8}});
  tcl.call({"canvas", bar_, "-height", 8, "-background", theme::LINE, "-highlightthickness", 0});
  tcl.call({"pack", bar_, "-fill", "x"});
  // A canvas keeps its items' coordinates when its size changes, so the bar fits the new width
  // only if this command leads to draw(). The constructor draws nothing: the canvas has no real
  // width until it is laid out, which also raises this event.
  tcl.bind(bar_, "<Configure>", resized_command);
  tcl.set_var(kDeviceDetailVar, "");
  tcl.call({"label", box + ".detail", "-textvariable", tk::Interp::var_name(kDeviceDetailVar), "-background",
            theme::SIDE, "-foreground", theme::ACCENT, "-font", theme::font(8), "-wraplength", 170, "-justify", "left"});
  tcl.call({"pack", box + ".detail", "-anchor", "w", "-pady", tk::List{7, 0}});
}

void StorageBox::show_device(const core::DeviceInfo& info) {
  const StorageView view = storage_view(info);
  // Stored before draw(), which takes the fraction from the member; later redraws reuse it without
  // the device info.
  fraction_ = view.fraction;
  tcl_.set_var(kStorageVar, view.text);
  tcl_.set_var(kDeviceDetailVar, view.detail);
  draw();
}

void StorageBox::show_waiting_for_scan() {
  tcl_.set_var(kStorageVar, kAfterScan);
  tcl_.set_var(kDeviceDetailVar, "");
  fraction_ = 0;
  draw();
}

void StorageBox::show_disconnected() {
  fraction_ = 0;
  tcl_.set_var(kStorageVar, "Connect your device\nto see its storage");
  tcl_.set_var(kDeviceDetailVar, "Device disconnected");
  draw();
}

void StorageBox::draw() {
  // Canvas items pile up, so the old rectangles go before new ones are made.
  tcl_.call({bar_, "delete", "all"});
  const int width = static_cast<int>(tcl_.call({"winfo", "width", bar_}).to_int());
  for (const StorageBar& bar : storage_bars(width, fraction_)) {
    // The rectangles span 0 to 8, the canvas's full height; the empty outline leaves off the
    // border Tk would otherwise draw.
    tcl_.call({bar_, "create", "rectangle", bar.left, 0, bar.right, 8, "-fill", bar.colour, "-outline", ""});
  }
}

void StorageBox::release() {
  tcl_.unset_var(kStorageVar);
  tcl_.unset_var(kDeviceDetailVar);
}

}  // namespace gui
