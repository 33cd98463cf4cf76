/*
 * Fills the file list in batches and draws the last saved picture to fit its label. A scan's rows
 * are copied once and shared by a chain of timer callbacks; each checks the fill generation, so a
 * newer fill or an emptying ends the older chain without cancelling its timer. The picture is
 * always scaled from the kept preview, both when a file is saved and when the label changes size.
 * Once closing_ is set, neither path touches the widgets.
 */
#include "window/library_page.h"

#include <algorithm>

#include "core/text.h"
#include "window/list_view.h"
#include "window/scan_view.h"
#include "window/texts.h"
#include "window/theme_seam.h"

namespace gui {

using theme::font;

// The stored paths are composed before any widget exists, so the names of the frames created in
// the body must match them: head, body and preview.
LibraryPage::LibraryPage(tk::Interp& tcl, const std::string& page, const std::string& list_name,
                         const std::string& help_command)
    : tcl_(tcl),
      caption_(page + ".head.caption"),
      picture_(page + ".body.preview.picture"),
      saved_name_(page + ".body.preview.name") {
  const std::string head = page + ".head";
  tcl.call({"ttk::frame", head, "-style", "Card.TFrame"});
  tcl.call({"pack", head, "-fill", "x", "-pady", tk::List{0, 6}});
  tcl.call({"ttk::label", caption_, "-text", "Your photos and videos will appear here after a scan.", "-style",
            "CardMuted.TLabel", "-font", font(9), "-wraplength", 480});
  tcl.call({"pack", caption_, "-side", "left", "-fill", "x", "-expand", 1});
  const std::string missing = head + ".missing";
  tcl.call({"ttk::button", missing, "-text", "Missing files?", "-style", "Quiet.TButton", "-command",
            tcl.script(help_command)});
  tcl.call({"pack", missing, "-side", "right"});
  const std::string body = page + ".body";
  tcl.call({"ttk::frame", body, "-style", "Card.TFrame"});
  tcl.call({"pack", body, "-fill", "both", "-expand", 1});
  const std::string panel = body + ".preview";
  tcl.call({"frame", panel, "-background", theme::BG, "-width", 180});
  tcl.call({"pack", panel, "-side", "right", "-fill", "y", "-padx", tk::List{12, 0}});
  // The panel keeps its width of 180 whatever picture it holds. Otherwise a new image could resize
  // the label, and the resize would ask for another drawing.
  tcl.call({"pack", "propagate", panel, 0});
  tcl.call({"label", panel + ".heading", "-text", "LATEST SAVED", "-background", theme::BG, "-foreground",
            theme::ACCENT, "-font", font(8, true)});
  tcl.call({"pack", panel + ".heading", "-pady", tk::List{10, 6}});
  tcl.call({"label", picture_, "-text", "\xe2\x96\xa7", "-background", theme::BG, "-foreground", "#397bc8", "-font",
            font(28)});
  tcl.call({"label", saved_name_, "-text", "Your latest saved photo", "-background", theme::BG, "-foreground",
            theme::MUTED, "-font", font(8), "-wraplength", 162, "-height", 2});
  // Packed before the picture so that the name keeps its lines at the bottom and the picture gets
  // the height that is left.
  tcl.call({"pack", saved_name_, "-side", "bottom", "-padx", 6, "-pady", tk::List{2, 4}});
  tcl.call({"pack", picture_, "-fill", "both", "-expand", 1, "-padx", 6});
  tcl.bind(picture_, "<Configure>",
           tcl.add_command("thumbnail_resized", [this](const tk::Args&) { redraw_picture(); }));
  list_ = build_list_view(tcl, body + "." + list_name,
                          {{"name", "FILE", 200}, {"folder", "FOLDER", 105}, {"size", "SIZE", 70}});
}

// Raising the generation first makes waiting batches of the previous fill stale. The rows are
// copied because later batches run after this call has returned, when the caller's vector may be
// gone.
void LibraryPage::show_files(const std::vector<core::MediaEntry>& files) {
  const std::int64_t generation = ++generation_;
  // The children of the empty item are all the rows, and delete takes them as one list.
  tcl_.call({list_, "delete", tcl_.call({list_, "children", ""})});
  auto rows = std::make_shared<const std::vector<core::MediaEntry>>(
      files.begin(), files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), kPreviewRowLimit)));
  tcl_.call({caption_, "configure", "-text", preview_caption(files.size())});
  add_batch(generation, std::move(rows), 0);
}

void LibraryPage::show_no_files(const std::string& caption) {
  ++generation_;
  tcl_.call({list_, "delete", tcl_.call({list_, "children", ""})});
  tcl_.call({caption_, "configure", "-text", caption});
}

void LibraryPage::add_batch(std::int64_t generation, std::shared_ptr<const std::vector<core::MediaEntry>> rows,
                            std::size_t offset) {
  // A stale batch returns before it schedules the next one, so its whole chain ends here.
  if (closing_ || generation != generation_) return;
  const std::size_t end = std::min(offset + kPreviewBatchRows, rows->size());
  for (std::size_t i = offset; i < end; ++i) {
    PreviewRow row = preview_row((*rows)[i]);
    tcl_.call({list_, "insert", "", "end", "-values", tk::List{row.name, row.folder, row.size}});
  }
  // With batches of, say, 50 and 120 rows, the offsets are 0, 50 and 100, and the last stops
  // because 150 is not below 120. With exactly 100 rows the second batch stops too, so no empty
  // batch is scheduled.
  if (offset + kPreviewBatchRows < rows->size()) {
    tcl_.after(kPreviewBatchDelayMs, [this, generation, rows = std::move(rows), next = offset + kPreviewBatchRows] {
      add_batch(generation, rows, next);
    });
  }
}

// A null preview is a normal case: the label then falls back to a glyph chosen from the path. The
// image is cleared too, since a label with an image would not show its text.
void LibraryPage::show_saved(const std::string& path, std::shared_ptr<const PreviewPixels> preview) {
  preview_ = std::move(preview);
  if (!preview_) {
    image_.reset();
    tcl_.call({picture_, "configure", "-image", "", "-text", thumbnail_glyph(path)});
  } else {
    redraw_picture();
  }
  // The saved name keeps the phone's characters: whatever would reverse or break the label shows as a mark.
  show_saved_name(core::display_path(core::file_name_of(path)));
}

// The label's <Configure> can arrive before any file was saved, so a missing preview just means
// there is nothing to draw.
void LibraryPage::redraw_picture() {
  if (!preview_ || closing_) return;
  const PictureSize bounds = thumbnail_bounds(static_cast<int>(tcl_.call({"winfo", "width", picture_}).to_int()),
                                              static_cast<int>(tcl_.call({"winfo", "height", picture_}).to_int()));
  const PreviewPixels& kept = *preview_;
  const PreviewPixels shown = shrink_pixels(kept, fit_within(kept.width, kept.height, bounds));
  // The new photo is filled before the label is pointed at it, so the label never shows an empty
  // picture. The 3 is the number of bytes per pixel.
  tk::Photo next(tcl_);
  next.put({shown.rgb.data(), shown.width, shown.height, 3});
  tcl_.call({picture_, "configure", "-image", next.name(), "-text", ""});
  image_ = std::move(next);  // the old picture goes once the label shows the new one
}

// Font, wrap width and line count are read from the label itself, so a change to its options in
// the constructor is followed here. The name is shortened in the middle, which keeps its start and
// its extension.
void LibraryPage::show_saved_name(const std::string& name) {
  // The label is a fixed number of lines high: a longer name would show cut lines.
  const tk::Obj name_font = tcl_.call({saved_name_, "cget", "-font"});
  const tk::Obj wraplength = tcl_.call({saved_name_, "cget", "-wraplength"});
  // Tk may hold the wrap width as a screen distance with a unit; winfo pixels turns it into whole
  // pixels for measuring.
  const int wrap = static_cast<int>(tcl_.call({"winfo", "pixels", saved_name_, wraplength}).to_int());
  const long long lines = tcl_.call({saved_name_, "cget", "-height"}).to_int();
  const std::string shown = elide_middle_to_fit(
      name, [&](const std::string& text) { return tk::text_lines(tcl_, name_font, text, wrap) <= lines; });
  tcl_.call({saved_name_, "configure", "-text", shown});
}

// Timers already set still fire, but add_batch() sees the flag and returns.
void LibraryPage::close() { closing_ = true; }

void LibraryPage::stop() {
  // Set before the picture is dropped, so that a late resize cannot create a new one.
  closing_ = true;
  image_.reset();
  preview_.reset();
}

}  // namespace gui
