/*
 * Draws the theme's pictures enlarged, reduces them with the Lanczos filter and, for widget
 * surfaces, flattens them onto the colour they stand on. A surface goes from its table entry
 * through draw_surface, render_surface and on_ground, which theme_picture chains together. The
 * header banner takes another way: a photo or a plain source is fitted to size and gets its
 * rounded corners from a mask at final size. Apart from the tables, which are built once and never
 * change, no state is kept between calls.
 */
#include "window/services/surfaces.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "window/services/palette.h"

namespace ambersheen {

namespace {

constexpr std::string_view kSheenOutline = "#36577b";
constexpr std::string_view kSheenHighlight = "#4b7096";
constexpr Rgba kWhite{255, 255, 255, 255};

// Row y of the sheen gradient in a drawing `side` pixels high.
Rgba sheen_row(std::string_view fill, int y, int side) {
  // The card colour stays flat but still gets the sheen's outline and highlight in draw_surface.
  if (fill == CARD) return parse_color(CARD);
  const double t = static_cast<double>(y) / side;
  // The cast drops the fraction. At y = 36 of 72, t is 0.5 and 24.5, 42.5, 66 become 24, 42, 66;
  // the last row, 71, gives 18, 33, 54.
  return {static_cast<uint8_t>(31 - 13 * t), static_cast<uint8_t>(52 - 19 * t),
          static_cast<uint8_t>(78 - 24 * t), 255};
}

}  // namespace

// Compares the text, not the colour, so fills must be written in lower case: "#1B304B" parses to
// the same colour but gets the plain drawing.
bool is_sheen_fill(std::string_view fill) {
  return fill == CARD || fill == "#1b304b" || fill == "#172a43";
}

Picture draw_surface(const SurfaceSpec& spec) {
  const int side = spec.size * kDrawScale;
  const Point top_left{kDrawScale, kDrawScale};
  // Corners are inclusive. A size of 24 at a scale of 3 gives a 72-pixel drawing with the shape
  // from 3 to 69, leaving three clear pixels before it and two after, so the reduced edge has room
  // to fade.
  const Point bottom_right{static_cast<double>((spec.size - 1) * kDrawScale),
                           static_cast<double>((spec.size - 1) * kDrawScale)};
  const double radius = spec.radius * kDrawScale;
  const double outline_width = kDrawScale;

  if (!is_sheen_fill(spec.fill)) {
    Picture plain = Picture::rgba(side, side);
    plain.rounded_rectangle(top_left, bottom_right, radius, parse_color(spec.fill),
                            parse_color(spec.outline), outline_width);
    return plain;
  }

  // The sheen ignores the requested outline: its own interior, outline and highlight replace the
  // plain drawing entirely.
  Picture mask = Picture::mask(side, side);
  mask.rounded_rectangle(top_left, bottom_right, radius, kWhite);
  Picture sheen = Picture::rgba(side, side);
  // The rows fill the whole square with alpha 255, so the mask must be applied after them; a row
  // drawn later would write its opaque alpha over the cut corners.
  for (int y = 0; y < side; ++y)
    sheen.line({{0, static_cast<double>(y)}, {static_cast<double>(side), static_cast<double>(y)}},
               sheen_row(spec.fill, y, side), 1);
  sheen.put_alpha(mask);
  sheen.rounded_rectangle(top_left, bottom_right, radius, std::nullopt, parse_color(kSheenOutline),
                          outline_width);
  // Drawn last so that it lies on top, just below the top outline, and kept to the stretch between
  // the rounded corners.
  sheen.line({{radius, 2.0 * kDrawScale},
              {static_cast<double>((spec.size - spec.radius) * kDrawScale), 2.0 * kDrawScale}},
             parse_color(kSheenHighlight), kDrawScale);
  return sheen;
}

Picture render_surface(const SurfaceSpec& spec) { return reduce(draw_surface(spec), kDrawScale); }

// Built on the first call and alive until the program ends, so the reference may be kept. The last
// colour of an entry is the ground its picture is flattened onto and must match what lies behind
// the widget. The array's length is part of the type: change it together with the entries, since a
// missing entry would be left value-initialised without an error.
const std::array<NamedSurface, 25>& theme_surfaces() {
  static const std::array<NamedSurface, 25> surfaces{{
      {"card", {CARD, "#1b304b", 15, 128}, BG},
      {"nav.idle", {SIDE, SIDE, 8, 24}, SIDE},
      {"nav.selected", {ACCENT, ACCENT, 8, 24}, SIDE},
      {"TButton.regular", {"#1b304b", LINE, 8, 24}, CARD},
      {"TButton.active", {"#26476b", LINE, 8, 24}, CARD},
      {"TButton.down", {"#22446b", "#9bbbed", 8, 24}, CARD},
      {"TButton.disabled", {"#192639", "#293a51", 8, 24}, CARD},
      {"TButton.focused", {"#1b304b", "#1769d3", 8, 24}, CARD},
      {"Accent.TButton.regular", {"#007aff", "#1868ce", 8, 24}, CARD},
      {"Accent.TButton.active", {"#238dff", LINE, 8, 24}, CARD},
      {"Accent.TButton.down", {"#0068db", "#9bbbed", 8, 24}, CARD},
      {"Accent.TButton.disabled", {"#192639", "#293a51", 8, 24}, CARD},
      {"Accent.TButton.focused", {"#007aff", "#1769d3", 8, 24}, CARD},
      {"Quiet.TButton.regular", {"#172a43", LINE, 8, 24}, CARD},
      {"Quiet.TButton.active", {"#244666", LINE, 8, 24}, CARD},
      {"Quiet.TButton.down", {"#264e77", "#9bbbed", 8, 24}, CARD},
      {"Quiet.TButton.disabled", {"#192639", "#293a51", 8, 24}, CARD},
      {"Quiet.TButton.focused", {"#172a43", "#1769d3", 8, 24}, CARD},
      {"Sidebar.TButton.regular", {"#172a43", LINE, 8, 24}, SIDE},
      {"Sidebar.TButton.active", {"#1b304b", LINE, 8, 24}, SIDE},
      {"Sidebar.TButton.down", {"#264e77", "#9bbbed", 8, 24}, SIDE},
      {"Sidebar.TButton.disabled", {"#192639", "#293a51", 8, 24}, SIDE},
      {"Sidebar.TButton.focused", {"#172a43", "#1769d3", 8, 24}, SIDE},
      {"tab", {"#122137", "#122137", 9, 28}, BG},
      {"tab.selected", {CARD, LINE, 9, 28}, BG},
  }};
  return surfaces;
}

Picture on_ground(const Picture& picture, std::string_view ground) {
  const Rgba under = parse_color(ground);
  Picture out = Picture::rgba(picture.width(), picture.height());
  // Integer division rounds down: 255 over 20 at alpha 128 gives 35180 / 255 = 137. Alpha 0
  // returns the ground exactly and 255 the picture's own colour.
  auto blend = [](int below, int over, int alpha) { return static_cast<uint8_t>((below * (255 - alpha) + over * alpha) / 255); };
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const Rgba c = picture.at(x, y);
      out.put(x, y, {blend(under.r, c.r, c.a), blend(under.g, c.g, c.a), blend(under.b, c.b, c.a), 255});
    }
  }
  return out;
}

Picture theme_picture(const NamedSurface& surface) { return on_ground(render_surface(surface.spec), surface.ground); }

// Coordinates and stroke widths are in a 72-pixel drawing that the final reduction by 3 brings to
// 24, so a stroke of 4 ends up about 1.3 pixels wide. Any kind other than 0 and 1 draws the arrow.
Picture navigation_icon_pixels(int kind, std::string_view color) {
  Picture icon = Picture::rgba(72, 72);
  icon.rounded_rectangle({1, 1}, {71, 71}, 15, parse_color(color));
  if (kind == 0) {  // phone body and home bar
    icon.rounded_rectangle({24, 12}, {49, 60}, 6, std::nullopt, kWhite, 4);
    icon.line({{33, 54}, {40, 54}}, kWhite, 3);
  } else if (kind == 1) {  // photo frame, sun and hills
    icon.rounded_rectangle({14, 18}, {58, 54}, 5, std::nullopt, kWhite, 4);
    icon.ellipse({42, 25}, {49, 32}, kWhite);
    icon.line({{17, 48}, {29, 34}, {40, 45}, {47, 38}, {55, 49}}, kWhite, 4);
  } else {  // arrow down into a tray
    // One stroke makes the shaft and the left barb; the next adds the right barb from the same
    // tip.
    icon.line({{36, 14}, {36, 45}, {24, 34}}, kWhite, 5);
    icon.line({{36, 45}, {48, 34}}, kWhite, 5);
    icon.line({{18, 46}, {18, 57}, {54, 57}, {54, 46}}, kWhite, 4);
  }
  return reduce(icon, 3);
}

const std::array<NamedIcon, 3>& step_icons() {
  static const std::array<NamedIcon, 3> icons{{
      {"step.connect", 0, "#4b8bd7"},
      {"step.discover", 1, "#9b79b7"},
      {"step.save", 2, "#54aa88"},
  }};
  return icons;
}

Picture sidebar_mark(const Picture& mark) {
  // The 1.0 in the minimum keeps small marks from being enlarged; they are returned as they are.
  const double scale = std::min({1.0, double(kMarkSide) / mark.width(), double(kMarkSide) / mark.height()});
  if (scale >= 1.0) return mark;
  const int width = std::max(1, static_cast<int>(std::lround(mark.width() * scale)));
  // A very flat mark could round to no height at all: 400 × 1 at a scale of 0.25 gives 0, which
  // resize_to could not produce, so one pixel is kept.
  const int height = std::max(1, static_cast<int>(std::lround(mark.height() * scale)));
  return resize_to(mark, width, height);
}

std::filesystem::path theme_picture_path(const std::filesystem::path& folder, std::string_view name) {
  // The ending is appended rather than set with replace_extension, which would turn
  // "TButton.regular" into "TButton.png" and make the states share one file.
  return folder / (std::string(name) + ".png");
}

int header_width(int canvas_width) { return std::max(canvas_width, kHeaderMinWidth); }

// One flat colour, so the scaling and cropping in fit_cover leave no visible trace whatever the
// banner's width.
RgbPicture header_fallback_source() {
  const Rgba bg = parse_color(BG);
  RgbPicture source{800, 200, {}};
  source.bytes.resize(800 * 200 * 3);
  for (size_t i = 0; i < source.bytes.size(); i += 3) {
    source.bytes[i] = bg.r;
    source.bytes[i + 1] = bg.g;
    source.bytes[i + 2] = bg.b;
  }
  return source;
}

Picture header_banner(const RgbPicture& source, int canvas_width) {
  const int width = header_width(canvas_width);
  // The fitted picture has exactly the banner's size, which the copy loop relies on when it uses
  // one pixel index for both buffers.
  const RgbPicture fitted = fit_cover(source, width, kHeaderHeight);
  Picture mask = Picture::mask(width, kHeaderHeight);
  mask.rounded_rectangle({0, 0}, {static_cast<double>(width - 1), kHeaderHeight - 1.0}, kHeaderRadius,
                         kWhite);
  Picture banner = Picture::rgba(width, kHeaderHeight);
  auto& out = banner.bytes();
  // Three bytes per pixel become four. Alpha is skipped and stays 0, so the banner is invisible
  // until put_alpha sets it from the mask.
  for (size_t i = 0, n = static_cast<size_t>(width) * kHeaderHeight; i < n; ++i) {
    out[i * 4] = fitted.bytes[i * 3];
    out[i * 4 + 1] = fitted.bytes[i * 3 + 1];
    out[i * 4 + 2] = fitted.bytes[i * 3 + 2];
  }
  banner.put_alpha(mask);
  return banner;
}

}  // namespace ambersheen
