// A small RGBA drawing routine for the theme's surfaces, the step icons and the project's artwork.
//
// Pictures are 8-bit, row-major, not premultiplied. Coordinates name pixels: the point (x, y) is the
// centre of pixel (x, y), and every shape's corner points are inclusive, so a rectangle from (3, 3) to
// (5, 5) covers 3 × 3 pixels. Shapes are drawn without anti-aliasing; smooth edges come from drawing
// at three times the final size and reducing the picture (resample.h). Pixels outside the picture
// are clipped. Nothing here is shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ambersheen {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

// "#rrggbb" (either case) or the named colour "white", opaque. Throws core::ValueError otherwise.
Rgba parse_color(std::string_view text);

struct Point {
  double x = 0, y = 0;
};

// How a shape's colour meets the pixels under it: Replace writes the colour with its alpha, as the
// theme's drawing expects; Over blends it on top (the artwork's translucent layers).
enum class Blend { Replace, Over };

// An RGBA picture (4 channels) or a greyscale mask (1 channel).
class Picture {
 public:
  Picture() = default;
  // A picture of width × height pixels, every pixel `fill` (RGBA) or, for a mask, value `level`.
  static Picture rgba(int width, int height, Rgba fill = {0, 0, 0, 0});
  static Picture mask(int width, int height, uint8_t level = 0);

  int width() const { return width_; }
  int height() const { return height_; }
  int bands() const { return bands_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }
  Rgba at(int x, int y) const;  // a mask reads as grey with alpha 255
  uint8_t level(int x, int y) const { return bytes_[index(x, y)]; }

  void set_blend(Blend blend) { blend_ = blend; }
  void put(int x, int y, Rgba color);  // clipped; masks take the red channel as their level

  // A rectangle with rounded corners of `radius` from (x0, y0) to (x1, y1), both inclusive. The
  // outline lies inside the shape, `outline_width` pixels thick, and is drawn over the fill.
  void rounded_rectangle(Point top_left, Point bottom_right, double radius, std::optional<Rgba> fill,
                         std::optional<Rgba> outline = std::nullopt, double outline_width = 1);
  // A line through the points, `width` pixels thick across its direction, with round joints and ends.
  void line(const std::vector<Point>& points, Rgba color, double width);
  // An ellipse inside the box from (x0, y0) to (x1, y1), both inclusive; the outline lies inside.
  void ellipse(Point top_left, Point bottom_right, std::optional<Rgba> fill,
               std::optional<Rgba> outline = std::nullopt, double outline_width = 1);
  // A filled polygon (even-odd rule over pixel centres).
  void polygon(const std::vector<Point>& points, Rgba color);
  // Replaces the alpha channel of this RGBA picture with `mask` (same size).
  void put_alpha(const Picture& mask);
  // Scales the alpha channel of this RGBA picture by `mask` / 255 (same size): a soft clip.
  void clip_alpha(const Picture& mask);
  // Blends the RGBA picture `top` (same size) over this one.
  void composite(const Picture& top);

 private:
  size_t index(int x, int y) const { return (static_cast<size_t>(y) * width_ + x) * bands_; }
  template <typename Inside>
  void fill_where(int x0, int y0, int x1, int y1, Rgba color, Inside inside);
  template <typename Shape>
  void fill_and_outline(int x0, int y0, int x1, int y1, const Shape& outer, const Shape& inner,
                        std::optional<Rgba> fill, std::optional<Rgba> outline);

  int width_ = 0, height_ = 0, bands_ = 4;
  Blend blend_ = Blend::Replace;
  std::vector<uint8_t> bytes_;
};

}  // namespace ambersheen
