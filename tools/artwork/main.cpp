// varnelo-artwork: draws the project's own pictures into a folder (normally ui_assets/):
//   orrelwick-mark.png        the maker's mark, 256 × 256 RGBA with a transparent surround
//   ruzivez-orave-header.png  the header banner, 2400 × 312 RGB(A), calm on the left for the header's text
//   tesslet.ico               the window icon, the mark at 16, 24, 32, 48, 64, 128 and 256 pixels
//   theme/*.png               the window's ready-drawn pictures (surfaces.h: theme_picture_path): the
//                             25 theme surfaces (each opaque on its ground: theme_picture), the three
//                             step icons and the sidebar's mark
// With --sheet PATH it also writes a contact sheet of the theme's surfaces and step icons, enlarged,
// for looking at them. Everything is drawn with the theme's own routine at 3× and reduced with libvips.
//
// Usage: varnelo-artwork OUTPUT_FOLDER [--sheet PATH]
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/artwork/ico.h"
#include "window/services/palette.h"
#include "window/services/surfaces.h"

using namespace ambersheen;

namespace {

constexpr double kPi = 3.14159265358979323846;

Rgba with_alpha(std::string_view color, uint8_t alpha) {
  Rgba c = parse_color(color);
  c.a = alpha;
  return c;
}

Rgba mix(Rgba a, Rgba b, double t) {
  auto m = [t](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::lround(x + (y - x) * t)); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b), m(a.a, b.a)};
}

// A vertical gradient from `top` to `bottom` over the whole picture.
void vertical_gradient(Picture& p, Rgba top, Rgba bottom) {
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) p.put(x, y, mix(top, bottom, static_cast<double>(y) / (p.height() - 1)));
}

// A soft round glow of `color` centred at (cx, cy), fading to nothing at `radius`.
void glow(Picture& p, double cx, double cy, double radius, std::string_view color, double strength) {
  p.set_blend(Blend::Over);
  const Rgba c = parse_color(color);
  for (int y = std::max(0, static_cast<int>(cy - radius)); y < std::min(p.height(), static_cast<int>(cy + radius)); ++y) {
    for (int x = std::max(0, static_cast<int>(cx - radius)); x < std::min(p.width(), static_cast<int>(cx + radius)); ++x) {
      const double d = std::hypot(x - cx, y - cy) / radius;
      if (d >= 1) continue;
      const double a = strength * (1 - d) * (1 - d);
      p.put(x, y, {c.r, c.g, c.b, static_cast<uint8_t>(std::lround(255 * a))});
    }
  }
}

// ---- the maker's mark ----------------------------------------------------------------------------

// The mark drawn on a square of `side` pixels (a multiple of 512 keeps the proportions exact).
Picture draw_mark(int side) {
  const double u = side / 512.0;  // one unit of the 512-pixel design
  auto P = [u](double x, double y) { return Point{x * u, y * u}; };

  // The tile: a rounded square with a blue gradient.
  Picture tile = Picture::rgba(side, side);
  vertical_gradient(tile, parse_color("#4aa6ff"), parse_color("#1650b8"));
  Picture tile_mask = Picture::mask(side, side);
  tile_mask.rounded_rectangle(P(16, 16), P(495, 495), 116 * u, Rgba{255, 255, 255, 255});
  tile.put_alpha(tile_mask);
  glow(tile, 150 * u, 110 * u, 260 * u, "#bfe0ff", 0.35);
  tile.clip_alpha(tile_mask);

  // A lens ring: the "O" of the maker's name around a small landscape.
  Picture scene = Picture::rgba(side, side);
  scene.ellipse(P(118, 104), P(394, 380), parse_color("#0c1f3d"));
  glow(scene, 256 * u, 330 * u, 200 * u, "#1d4f8c", 0.9);
  scene.ellipse(P(282, 160), P(330, 208), parse_color("#ecf5ff"));
  scene.polygon({P(118, 330), P(190, 250), P(240, 298), P(292, 236), P(394, 338), P(394, 400), P(118, 400)},
                parse_color("#9bbbed"));
  scene.polygon({P(118, 352), P(230, 300), P(330, 350), P(394, 320), P(394, 400), P(118, 400)},
                parse_color("#3987ed"));
  Picture lens = Picture::mask(side, side);
  lens.ellipse(P(118, 104), P(394, 380), Rgba{255, 255, 255, 255});
  scene.clip_alpha(lens);
  tile.composite(scene);

  tile.set_blend(Blend::Over);
  tile.ellipse(P(100, 86), P(412, 398), std::nullopt, parse_color("#ffffff"), 30 * u);
  // A four-pointed spark on the ring's lower right: the moment of a copy made safely.
  const double sx = 392, sy = 372, r1 = 62, r2 = 15;
  std::vector<Point> spark;
  for (int i = 0; i < 8; ++i) {
    const double angle = i * kPi / 4 - kPi / 2, r = i % 2 == 0 ? r1 : r2;
    spark.push_back(P(sx + r * std::cos(angle), sy + r * std::sin(angle)));
  }
  // A disc in the tile's own colour there keeps the spark clear of the ring.
  tile.ellipse(P(sx - 30, sy - 30), P(sx + 30, sy + 30), mix(parse_color("#4aa6ff"), parse_color("#1650b8"), sy / 511));
  tile.polygon(spark, parse_color("#ffffff"));
  return tile;
}

// ---- the header banner ---------------------------------------------------------------------------

// A photo card: a rounded white-edged frame with a small landscape inside.
void photo_card(Picture& p, double x, double y, double w, double h, double u, std::string_view sky) {
  p.set_blend(Blend::Over);
  p.rounded_rectangle({x + 10 * u, y + 12 * u}, {x + w + 10 * u, y + h + 12 * u}, 14 * u,
                      with_alpha("#02060d", 110));
  p.rounded_rectangle({x, y}, {x + w, y + h}, 14 * u, parse_color("#ecf5ff"));
  const double m = 9 * u;
  p.rounded_rectangle({x + m, y + m}, {x + w - m, y + h - m}, 8 * u, parse_color(sky));
  const double bx = x + m, by = y + h - m, iw = w - 2 * m, ih = h - 2 * m;
  p.ellipse({bx + iw * 0.68, by - ih * 0.86}, {bx + iw * 0.84, by - ih * 0.86 + iw * 0.16},
            parse_color("#ecf5ff"));
  p.polygon({{bx, by - ih * 0.25}, {bx + iw * 0.3, by - ih * 0.62}, {bx + iw * 0.52, by - ih * 0.36},
             {bx + iw * 0.7, by - ih * 0.52}, {bx + iw, by - ih * 0.2}, {bx + iw, by}, {bx, by}},
            with_alpha("#0c1f3d", 200));
}

Picture draw_header(int width, int height, int scale) {
  const double u = scale;
  const int w = width * scale, h = height * scale;
  Picture p = Picture::rgba(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double t = 0.75 * x / w + 0.25 * y / h;
      p.put(x, y, mix(parse_color(BG), parse_color("#133058"), t * t));
    }
  }
  glow(p, 1900 * u, 150 * u, 700 * u, "#3698ff", 0.30);
  glow(p, 1180 * u, 330 * u, 420 * u, "#164e7b", 0.45);

  // Three soft waves along the bottom, lightest at the back.
  const struct {
    double base, amp, freq, phase;
    std::string_view color;
    uint8_t alpha;
  } waves[] = {{200, 26, 1.7, 0.4, "#3987ed", 38}, {228, 22, 2.3, 2.1, "#3698ff", 46}, {258, 18, 3.1, 4.0, "#164e7b", 150}};
  for (const auto& wave : waves) {
    std::vector<Point> shape;
    for (int i = 0; i <= 240; ++i) {
      const double x = width * i / 240.0;
      shape.push_back({x * u, (wave.base + wave.amp * std::sin(wave.freq * 2 * kPi * x / width + wave.phase)) * u});
    }
    shape.push_back({w + 1.0, h + 1.0});
    shape.push_back({-1.0, h + 1.0});
    p.set_blend(Blend::Over);
    p.polygon(shape, with_alpha(wave.color, wave.alpha));
  }

  // Light specks drifting up to the right.
  const struct {
    double x, y, r;
    uint8_t alpha;
  } specks[] = {{1290, 70, 9, 70}, {1385, 118, 5, 90}, {1460, 58, 14, 40}, {1590, 226, 7, 80},
                {2290, 64, 11, 60}, {2355, 190, 6, 90}, {1225, 180, 4, 90}, {2190, 250, 16, 35}};
  p.set_blend(Blend::Over);
  for (const auto& s : specks)
    p.ellipse({(s.x - s.r) * u, (s.y - s.r) * u}, {(s.x + s.r) * u, (s.y + s.r) * u}, with_alpha("#cfe6ff", s.alpha));

  // A phone on the left of the pictures, and a dotted path carrying photos from it to the stack.
  p.rounded_rectangle({1510 * u, 92 * u}, {1592 * u, 232 * u}, 16 * u, with_alpha("#0c1f3d", 230),
                      with_alpha("#ecf5ff", 230), 7 * u);
  p.line({{1538 * u, 216 * u}, {1564 * u, 216 * u}}, with_alpha("#ecf5ff", 230), 5 * u);
  p.rounded_rectangle({1526 * u, 112 * u}, {1576 * u, 176 * u}, 6 * u, with_alpha("#3698ff", 200));
  for (int i = 0; i < 9; ++i) {
    const double t = (i + 0.5) / 9.0;
    const double x = 1610 + t * 150, y = 150 - 48 * std::sin(t * kPi);
    const double r = 3.5 + 2.5 * t;
    p.ellipse({(x - r) * u, (y - r) * u}, {(x + r) * u, (y + r) * u}, with_alpha("#8cc4ff", static_cast<uint8_t>(120 + 120 * t)));
  }
  photo_card(p, 1790 * u, 96 * u, 190 * u, 134 * u, u, "#4b8bd7");
  photo_card(p, 1900 * u, 76 * u, 200 * u, 142 * u, u, "#9b79b7");
  photo_card(p, 2020 * u, 104 * u, 196 * u, 136 * u, u, "#54aa88");
  return p;
}

// ---- the theme's contact sheet -------------------------------------------------------------------

// Each final pixel becomes a `zoom` × `zoom` block, over a checkerboard that shows transparency.
void blit_zoomed(Picture& sheet, const Picture& pic, int left, int top, int zoom) {
  for (int y = 0; y < pic.height() * zoom; ++y) {
    for (int x = 0; x < pic.width() * zoom; ++x) {
      const bool dark = ((x / 8) + (y / 8)) % 2 == 0;
      Rgba under = dark ? Rgba{40, 40, 40, 255} : Rgba{70, 70, 70, 255};
      const Rgba c = pic.at(x / zoom, y / zoom);
      const double a = c.a / 255.0;
      sheet.put(left + x, top + y, mix(under, Rgba{c.r, c.g, c.b, 255}, a));
    }
  }
}

Picture theme_sheet() {
  const int zoom = 4;
  Picture sheet = Picture::rgba(1400, 1100, parse_color(SIDE));
  int x = 16, y = 16, row_height = 0;
  for (const auto& surface : theme_surfaces()) {
    const Picture pic = render_surface(surface.spec);
    if (x + pic.width() * zoom > sheet.width() - 16) {
      x = 16;
      y += row_height + 16;
      row_height = 0;
    }
    blit_zoomed(sheet, pic, x, y, zoom);
    x += pic.width() * zoom + 16;
    row_height = std::max(row_height, pic.height() * zoom);
  }
  x = 16;
  y += row_height + 24;
  for (const auto& icon : step_icons()) {
    blit_zoomed(sheet, navigation_icon_pixels(icon.kind, icon.color), x, y, zoom * 2);
    x += 24 * zoom * 2 + 24;
  }
  return sheet;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::string(argv[2]) == "--sheet")) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER [--sheet PATH]\n", argv[0]);
    return 2;
  }
  try {
    const std::string folder = argv[1];
    // 256 pixels: the size the install puts it under as the desktop icon.
    const Picture mark = reduce(draw_mark(256 * 3), 3);
    save_png(mark, folder + "/orrelwick-mark.png");
    save_png(reduce(draw_header(2400, 312, 3), 3), folder + "/ruzivez-orave-header.png");

    const Picture large_mark = reduce(draw_mark(512 * 3), 3);
    std::vector<Picture> icons;
    for (int size : {16, 24, 32, 48, 64, 128, 256}) icons.push_back(resize_to(large_mark, size, size));
    artwork::write_ico(icons, folder + "/tesslet.ico");

    const std::filesystem::path theme = std::filesystem::path(folder) / "theme";
    std::filesystem::create_directories(theme);
    for (const NamedSurface& surface : theme_surfaces())
      save_png(theme_picture(surface), theme_picture_path(theme, surface.name).string());
    for (const auto& icon : step_icons())
      save_png(navigation_icon_pixels(icon.kind, icon.color), theme_picture_path(theme, icon.name).string());
    save_png(sidebar_mark(mark), theme_picture_path(theme, kSidebarMarkName).string());

    if (argc == 4) save_png(theme_sheet(), argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varnelo-artwork: %s\n", e.what());
    return 1;
  }
  return 0;
}
