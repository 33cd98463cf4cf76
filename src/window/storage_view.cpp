// The latest-saved picture fitted to its label with its name under it, and the sidebar's storage box
// with its bar.
#include "window/app_window.h"
#include "window/scan_view.h"
#include "window/texts.h"

namespace gui {

void AppWindow::render_thumbnail() {
  if (!preview_pixels_ || closing_) return;
  tk::Interp& tcl = *interp_;
  const PictureSize bounds = thumbnail_bounds(static_cast<int>(tcl.call({"winfo", "width", w_.thumbnail_label}).to_int()),
                                              static_cast<int>(tcl.call({"winfo", "height", w_.thumbnail_label}).to_int()));
  // Each render starts from the kept picture, so resizes never blur it further.
  const PreviewPixels& kept = *preview_pixels_;
  const PreviewPixels shown = shrink_pixels(kept, fit_within(kept.width, kept.height, bounds));
  tk::Photo next(*interp_);
  next.put({shown.rgb.data(), shown.width, shown.height, 3});
  tcl.call({w_.thumbnail_label, "configure", "-image", next.name(), "-text", ""});
  thumbnail_image_ = std::move(next);  // the old picture goes once the label shows the new one
}

void AppWindow::show_saved_name(const std::string& name) {
  tk::Interp& tcl = *interp_;
  const std::string& label = w_.thumbnail_name;
  // The label is a fixed number of lines high: a longer name would show cut lines.
  const tk::Obj font = tcl.call({label, "cget", "-font"});
  const int wrap = static_cast<int>(tcl.call({"winfo", "pixels", label, tcl.call({label, "cget", "-wraplength"})}).to_int());
  const long long lines = tcl.call({label, "cget", "-height"}).to_int();
  const std::string shown =
      elide_middle_to_fit(name, [&](const std::string& text) { return tk::text_lines(tcl, font, text, wrap) <= lines; });
  tcl.call({label, "configure", "-text", shown});
}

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
