// The pixels of the theme: the rounded surfaces behind cards, navigation entries, buttons and tabs,
// the sidebar's step icons and the header banner. Everything here is plain pixel work without the
// toolkit, so it may run on any thread; ambersheen.h turns the results into toolkit pictures.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "window/services/paint.h"
#include "window/services/resample.h"

namespace ambersheen {

// Surfaces are drawn at this multiple of their final size and then reduced.
inline constexpr int kDrawScale = 3;

// One rounded surface: fill and outline as colour texts, corner radius and side in final pixels.
struct SurfaceSpec {
  std::string_view fill;
  std::string_view outline;
  int radius = 12;
  int size = 40;
};

// True when `fill` is one of the three fills drawn with the sheen interior, fixed outline and
// highlight. Compared as exact text: the same colour in upper-case digits is not one of them.
bool is_sheen_fill(std::string_view fill);

// The full-size (3×) drawing of a surface, before reduction.
Picture draw_surface(const SurfaceSpec& spec);
// The final size × size RGBA picture of a surface.
Picture render_surface(const SurfaceSpec& spec);

// The 25 surfaces of the theme in the order they are made: the card; the idle and the selected
// navigation entry; for each of TButton, Accent.TButton, Quiet.TButton and Sidebar.TButton the
// regular, active, down, disabled and focused pictures; the idle and the selected tab.
struct NamedSurface {
  std::string_view name;  // e.g. "card", "TButton.focused", "tab.selected"
  SurfaceSpec spec;
  // The colour under the surface wherever the window shows it: the background of the widget's
  // style, which Tk paints over the whole widget before it draws the picture (a notebook's tabs sit
  // on the notebook's). BG for the card and the tabs, SIDE for the navigation entries and the
  // sidebar's buttons, CARD for the other buttons.
  std::string_view ground;
};
const std::array<NamedSurface, 25>& theme_surfaces();

// `picture` as it shows on a plain `ground` colour, and opaque: each pixel blended over the ground
// exactly as Tk blends a partly transparent photo, (ground · (255 − alpha) + colour · alpha) / 255
// rounded down, fully transparent pixels taking the ground itself.
Picture on_ground(const Picture& picture, std::string_view ground);

// The picture the window reads for a surface: render_surface composed on the surface's ground.
// Tk draws a photo with partly transparent pixels by reading the screen under it back from the X
// server (XGetImage) and blending it on every redraw; an opaque photo it just copies, so the window
// redraws its cards and buttons without a round trip and looks the same.
Picture theme_picture(const NamedSurface& surface);

// The 24 × 24 RGBA step icon: a rounded square in `color` with a white pictogram; `kind` 0 is a
// phone, 1 a photo with a sun and hills, any other value an arrow into a tray.
Picture navigation_icon_pixels(int kind, std::string_view color);

// The sidebar's three step icons, in the order of the steps: Connect, Discover, Save.
struct NamedIcon {
  std::string_view name;  // "step.connect", "step.discover", "step.save"
  int kind;
  std::string_view color;
};
const std::array<NamedIcon, 3>& step_icons();

// The maker's mark as the sidebar shows it: fitted into kMarkSide × kMarkSide, never enlarged.
inline constexpr int kMarkSide = 56;
inline constexpr std::string_view kSidebarMarkName = "mark";
Picture sidebar_mark(const Picture& mark);

// The window's fixed pictures (the surfaces as theme_picture gives them, the step icons and the
// sidebar's mark) are drawn ahead of time by varnelo-artwork into ui_assets/theme, one PNG file per
// picture named after it, so that the window reads them with the toolkit's own PNG reader and needs
// no image library to show its first frame. theme_picture_path(folder, "card") is folder / "card.png".
std::filesystem::path theme_picture_path(const std::filesystem::path& folder, std::string_view name);

// The header banner's height, its least width and its corner radius, in pixels.
inline constexpr int kHeaderHeight = 104;
inline constexpr int kHeaderMinWidth = 500;
inline constexpr int kHeaderRadius = 12;

// The width the banner is drawn at for a canvas `canvas_width` pixels wide.
int header_width(int canvas_width);
// The picture the banner is cut from when the header file is missing: 800 × 200 in BG.
RgbPicture header_fallback_source();
// The banner: `source` fitted to header_width(canvas_width) × 104 around its centre, with rounded
// transparent corners.
Picture header_banner(const RgbPicture& source, int canvas_width);

}  // namespace ambersheen
