// The Library list: the first 1,500 selected files, added 100 rows at a time on the window's timer so
// the window stays responsive. Each fill has its generation; a batch of an older one adds nothing.
#include "window/app_window.h"
#include "window/scan_view.h"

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

}  // namespace gui
