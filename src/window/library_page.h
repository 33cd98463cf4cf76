// The Library page, a panel of the window: its caption, the "Missing files?" button, the list of a
// scan's files (the first kPreviewRowLimit, added kPreviewBatchRows at a time on the window's timer so
// the window stays responsive) and the LATEST SAVED picture with the saved file's name under it. It
// owns its widgets, the list's fill generation and the picture with the preview it is drawn from; the
// window decides when a scan's files show, when they go and which file was saved last. Window thread
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "window/event_channel.h"
#include "window/tk/tk.h"

namespace gui {

class LibraryPage {
 public:
  // Builds the page's widgets in `page` (a frame of `tcl`'s window), the list in a frame named
  // `list_name` in the page's body; "Missing files?" runs the command `help_command`. `tcl` outlives
  // the page.
  LibraryPage(tk::Interp& tcl, const std::string& page, const std::string& list_name, const std::string& help_command);

  // The widget paths.
  const std::string& caption() const { return caption_; }
  const std::string& picture() const { return picture_; }
  const std::string& saved_name() const { return saved_name_; }
  const std::string& list() const { return list_; }

  // Shows a scan's `files`: the caption counts them all, the list gets the first kPreviewRowLimit, the
  // first batch at once and the others on the window's timer. Rows of an earlier fill still waiting are
  // not added.
  void show_files(const std::vector<core::MediaEntry>& files);
  // Empties the list, `caption` saying why; rows of a fill still waiting are not added.
  void show_no_files(const std::string& caption);
  // The file saved last, at its local `path`: its preview fitted to the picture, or without one the
  // glyph of its kind; its name under the picture, shortened to the lines of its label.
  void show_saved(const std::string& path, std::shared_ptr<const PreviewPixels> preview);
  // Draws the kept preview again, fitted to the picture's label as it is now (its <Configure> does
  // this); each drawing starts from the kept preview, so resizes never blur it further.
  void redraw_picture();
  // The preview the picture is drawn from (null: none).
  std::shared_ptr<const PreviewPixels> preview() const { return preview_; }

  // The window is closing: from now on no batch adds a row and the picture is not drawn again; what
  // shows stays.
  void close();
  // Lets the picture go (before the interpreter that holds it) and the preview with it; as close().
  void stop();

 private:
  void add_batch(std::int64_t generation, std::shared_ptr<const std::vector<core::MediaEntry>> rows,
                 std::size_t offset);
  void show_saved_name(const std::string& name);

  tk::Interp& tcl_;
  std::string caption_;
  std::string picture_;
  std::string saved_name_;
  std::string list_;
  bool closing_ = false;
  std::int64_t generation_ = 0;  // of the latest fill or emptying; a batch of an older fill adds nothing
  std::optional<tk::Photo> image_;                // the picture shown
  std::shared_ptr<const PreviewPixels> preview_;  // what it is drawn from
};

}  // namespace gui
