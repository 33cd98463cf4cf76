// ambersheen: the window's theme. The palette (palette.h) and font families (fonts.h); apply_theme,
// which fills Tk's style database with every named style the window uses and builds the rounded
// picture elements of cards, navigation entries, buttons and tabs; the header banner; the sidebar's
// step icons; and the Windows title-bar colours.
//
// Everything here runs on the window thread (the tk::Interp's owner) and throws what Tk or libvips
// throw (tk::Error, core::RuntimeError); nothing is caught. The module keeps no state of its own:
// the pictures belong to whoever holds the returned photos.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window/services/fonts.h"
#include "window/services/palette.h"
#include "window/services/resample.h"
#include "window/tk/tk.h"

namespace ambersheen {

// Configures every named style of the window in the style database of `interp`, in the theme in use
// (the window selects "clam" first: the layouts use clam's elements and border colours), with a colour
// of the theme for every state of every element, applies the named fonts (apply_named_fonts), gives
// the list of Tk's folder chooser the lists' colours (a class binding and two commands registered in
// `interp`), and returns the 25 pictures of the image elements in the order they were made, read from their PNG
// files in `pictures` (surfaces.h: theme_picture_path; normally theme_folder()). The element
// definitions refer to these photos: keep them for as long as a widget may use the styles. A missing
// or unreadable file throws tk::Error.
std::vector<tk::Photo> apply_theme(tk::Interp& interp, const std::filesystem::path& pictures);

// Gives Tk's named fonts of `interp` the window's families (fonts.h: named_fonts), keeping their
// sizes and weights.
void apply_named_fonts(tk::Interp& interp);

// The folder of the window's ready-drawn pictures under a resource root: root / "ui_assets" / "theme".
std::filesystem::path theme_folder(const std::filesystem::path& root);

// A new photo holding the PNG file at `path`, read by the toolkit itself; throws tk::Error when the
// file cannot be read.
tk::Photo read_photo(tk::Interp& interp, const std::filesystem::path& path);

// A Tk font description in the window's family (fonts.h), e.g. font(8, Weight::Bold).
tk::Word font(int size, Weight weight = Weight::Normal);
// The Activity log's fixed-pitch font.
tk::Word mono_font_word(int size);

// A new photo holding the RGBA picture.
tk::Photo to_photo(tk::Interp& interp, const Picture& picture);

// The Windows colour value of "#rrggbb": red + green · 256 + blue · 65536.
std::uint32_t color(std::string_view value);

// On Windows, turns on the dark title bar of the top-level frame that holds `window` (a Tk path,
// normally ".") and colours its caption BG, caption text TEXT and border LINE through dwmapi. A library
// or function that cannot be loaded, or an attribute Windows refuses, is passed over quietly. Elsewhere
// it returns at once without touching the window.
void style_title_bar(tk::Interp& interp, const std::string& window);

// The folder that holds the program's "ui_assets": beside the program (a packaged build, or the build
// folder, which gets a copy), else share/varnelo next to the program's bin folder (an installed
// program), else the program's own folder.
std::filesystem::path resource_root();
std::filesystem::path resource_root_for(const std::filesystem::path& program);

// The state of one header canvas: the banner picture at the top of the window's main column. Held by
// the window for as long as the canvas lives; destroying it cancels a pending redraw.
class HeaderCanvas {
 public:
  // `canvas` is the Tk path of the header canvas; `source_path` the banner's source picture
  // (resource_root() / "ui_assets" / "ruzivez-orave-header.png" by default).
  HeaderCanvas(tk::Interp& interp, std::string canvas,
               std::filesystem::path source_path = default_source_path());
  ~HeaderCanvas();
  HeaderCanvas(const HeaderCanvas&) = delete;
  HeaderCanvas& operator=(const HeaderCanvas&) = delete;

  static std::filesystem::path default_source_path();

  tk::Interp& interp;
  const std::string canvas;
  const std::filesystem::path source_path;

  std::optional<tk::TimerId> ribbon_pending;  // the scheduled redraw
  std::optional<RgbPicture> ribbon_source;    // the source picture, read once
  tk::Photo ribbon_image;                     // the banner shown now
  std::optional<std::string> ribbon_item;     // the canvas item showing the banner
  std::optional<int> ribbon_width;            // the width of the last banner drawn
  int draws = 0;                              // banners drawn so far
};

// Cancels the canvas's pending redraw and schedules draw_header 60 ms from now on Tk's `after`, so a
// burst of size changes ends in one redraw. The window calls it on every <Configure> of the canvas.
void schedule_header(HeaderCanvas& header);

// Draws the banner at the larger of the canvas's width and 500 pixels, 104 high, unless a banner of
// that width is shown already: the source fitted around its centre with rounded transparent corners
// (a plain BG picture when the source file is missing). The first draw also makes the two text lines
// above it; later draws swap the picture only. A failure to read an existing source file or any Tk
// or libvips error is thrown and leaves the shown banner and its width as they were.
void draw_header(HeaderCanvas& header);

}  // namespace ambersheen
