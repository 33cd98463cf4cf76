// The header banner: a debounced redraw on Tk's `after`, drawn only when the width changes.
#include <system_error>

#include "window/services/ambersheen.h"
#include "window/services/surfaces.h"

namespace ambersheen {

namespace {

constexpr int kRedrawDelayMs = 60;

}  // namespace

std::filesystem::path HeaderCanvas::default_source_path() {
  return resource_root() / "ui_assets" / "ruzivez-orave-header.png";
}

HeaderCanvas::HeaderCanvas(tk::Interp& tcl, std::string canvas_path, std::filesystem::path source)
    : interp(tcl), canvas(std::move(canvas_path)), source_path(std::move(source)) {}

HeaderCanvas::~HeaderCanvas() {
  if (ribbon_pending) {
    try {
      interp.cancel(*ribbon_pending);
    } catch (...) {
      // Off the window thread or with Tcl gone nothing can fire into this object any more.
    }
  }
}

void schedule_header(HeaderCanvas& header) {
  if (header.ribbon_pending) header.interp.cancel(*header.ribbon_pending);
  header.ribbon_pending = header.interp.after(kRedrawDelayMs, [&header] { draw_header(header); });
}

void draw_header(HeaderCanvas& header) {
  header.ribbon_pending.reset();
  tk::Interp& tcl = header.interp;
  const int width = header_width(static_cast<int>(tcl.call({"winfo", "width", header.canvas}).to_int()));
  if (header.ribbon_width == width) return;

  if (!header.ribbon_source) {
    std::error_code ec;
    header.ribbon_source = std::filesystem::is_regular_file(header.source_path, ec)
                               ? load_rgb(header.source_path.string())
                               : header_fallback_source();
  }
  tk::Photo photo = to_photo(tcl, header_banner(*header.ribbon_source, width));

  if (header.ribbon_item) {
    tcl.call({header.canvas, "itemconfigure", *header.ribbon_item, "-image", photo.name()});
  } else {
    header.ribbon_item =
        tcl.call({header.canvas, "create", "image", 0, 0, "-image", photo.name(), "-anchor", "nw"}).str();
    tcl.call({header.canvas, "create", "text", 20, 18, "-text", "Your photos. Safely on your PC.", "-anchor", "nw",
              "-fill", "#f0f7ff", "-font", font(20, Weight::Bold)});
    tcl.call({header.canvas, "create", "text", 21, 58, "-text", "A seamless journey from iPhone to PC.", "-anchor",
              "nw", "-fill", "#aac9e9", "-font", font(10)});
  }
  // The item shows the new picture now, so the old one can go.
  header.ribbon_image = std::move(photo);
  header.ribbon_width = width;
  ++header.draws;
}

}  // namespace ambersheen
