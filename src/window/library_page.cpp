// The Library page: its list, the first 1,500 selected files, added 100 rows at a time on the window's
// timer so the window stays responsive (each fill has its generation; a batch of an older one adds
// nothing), and the latest-saved picture fitted to its label with its name under it.
#include "window/app_window.h"
#include "window/scan_view.h"
#include "window/texts.h"

namespace gui {

void AppWindow::fill_preview(const std::vector<core::MediaEntry>& items) {
  tk::Interp& tcl = *interp_;
  const std::int64_t generation = ++preview_generation_;
  tcl.call({w_.files_tv, "delete", tcl.call({w_.files_tv, "children", ""})});
  auto rows = std::make_shared<const std::vector<core::MediaEntry>>(
      items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), kPreviewRowLimit)));
  tcl.call({w_.preview_caption, "configure", "-text", preview_caption(items.size())});
  add_batch(generation, std::move(rows), 0);
}

void AppWindow::add_batch(std::int64_t generation, std::shared_ptr<const std::vector<core::MediaEntry>> rows,
                          std::size_t offset) {
  if (closing_ || generation != preview_generation_) return;
  tk::Interp& tcl = *interp_;
  const std::size_t end = std::min(offset + kPreviewBatchRows, rows->size());
  for (std::size_t i = offset; i < end; ++i) {
    PreviewRow row = preview_row((*rows)[i]);
    tcl.call({w_.files_tv, "insert", "", "end", "-values", tk::List{row.name, row.folder, row.size}});
  }
  if (offset + kPreviewBatchRows < rows->size()) {
    interp_->after(kPreviewBatchDelayMs, [this, generation, rows = std::move(rows), next = offset + kPreviewBatchRows] {
      add_batch(generation, rows, next);
    });
  }
}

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

}  // namespace gui
