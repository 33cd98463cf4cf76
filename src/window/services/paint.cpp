/*
 * Draws shapes into pictures held as plain bytes, with one band for a mask or four for RGBA. A
 * shape turns its points into an area over continuous coordinates, and each pixel is either in or
 * out by its centre, with no smoothing of edges. Pixels that are in go through put, which drops
 * those outside the picture and applies the blend mode. Masks then shape the alpha of an RGBA
 * picture, and composite lays one picture over another; these need equal sizes and throw
 * core::ValueError otherwise.
 */
#include "window/services/paint.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/errors.h"

namespace ambersheen {

namespace {

// The result of -1 for any other character is what lets parse_color reject a bad digit; 'c' gives
// 12.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The pixel rows or columns whose centres lie in [low, high], clipped to [0, limit).
void centre_span(double low, double high, int limit, int& first, int& last) {
  // A span from 2.5 to 5.5 gives the pixels 3 to 5. A span that holds no centre, such as 0.2 to
  // 0.8, gives first 1 and last 0, and the callers' loops then do nothing.
  first = std::max(0, static_cast<int>(std::ceil(low)));
  last = std::min(limit - 1, static_cast<int>(std::floor(high)));
}

// A rectangle with rounded corners over continuous coordinates: a pixel centre belongs to it when
// it lies inside the box and, near a corner, within `radius` of that corner's centre.
struct RoundedBox {
  double left, top, right, bottom, radius;

  // Measures from the nearest point of the box shrunk by the radius, so only the corners can fail
  // the last test. With edges at -0.5 and 9.5 and radius 3, the corner centre is (2.5, 2.5): pixel
  // (0, 0) gives 12.5, over 9, and is out; pixel (1, 0) gives 8.5 and is in. This relies on the
  // radius being at most half of each side.
  bool contains(double x, double y) const {
    if (x < left || x > right || y < top || y > bottom) return false;
    const double cx = x < left + radius ? left + radius : (x > right - radius ? right - radius : x);
    const double cy = y < top + radius ? top + radius : (y > bottom - radius ? bottom - radius : y);
    const double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
  }
  // The radius shrinks with the box, so the corner centres stay put and the band between the two
  // shapes keeps its width. An inset past the middle gives crossed edges, and such a box contains
  // nothing.
  RoundedBox inset(double by) const {
    return {left + by, top + by, right - by, bottom - by, std::max(0.0, radius - by)};
  }
};

// Both corner pixels belong to the shape, so the edges go half a pixel beyond their centres: 0 to
// 9 becomes -0.5 to 9.5, ten pixels wide. The radius is cut to half the shorter side, as contains
// requires; reversed corners give a negative half, which becomes 0 so that the clamp's limits stay
// in order.
RoundedBox box_of(Point top_left, Point bottom_right, double radius) {
  RoundedBox box{top_left.x - 0.5, top_left.y - 0.5, bottom_right.x + 0.5, bottom_right.y + 0.5, 0};
  const double half = std::min(box.right - box.left, box.bottom - box.top) / 2;
  box.radius = std::clamp(radius, 0.0, std::max(0.0, half));
  return box;
}

struct EllipseBox {
  double cx, cy, a, b;
  bool contains(double x, double y) const {
    // An outline wider than the ellipse leaves an inner shape with no axis. It holds nothing, so
    // the outline fills the whole ellipse, and the division below never meets a zero.
    if (a <= 0 || b <= 0) return false;
    const double u = (x - cx) / a, v = (y - cy) / b;
    return u * u + v * v <= 1.0;
  }
};

}  // namespace

// Reads the digits in pairs, so "#1a2b3c" gives 26, 43 and 60, with alpha at 255. Short forms such
// as "#fff" and names other than "white" throw.
Rgba parse_color(std::string_view text) {
  if (text == "white") return {255, 255, 255, 255};
  if (text.size() == 7 && text[0] == '#') {
    int v[6];
    bool ok = true;
    // The chain stops at the first bad digit and leaves the rest of v unset, so v may be read only
    // when ok holds.
    for (int i = 0; i < 6; ++i) ok = ok && (v[i] = hex_digit(text[i + 1])) >= 0;
    if (ok) {
      return {static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
              static_cast<uint8_t>(v[4] * 16 + v[5]), 255};
    }
  }
  throw core::ValueError("unknown color specifier: " + std::string(text));
}

Picture Picture::rgba(int width, int height, Rgba fill) {
  Picture p;
  p.width_ = width;
  p.height_ = height;
  p.bands_ = 4;
  // The cast comes first so that the whole product is computed in size_t, not in int.
  p.bytes_.resize(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < p.bytes_.size(); i += 4) {
    p.bytes_[i] = fill.r;
    p.bytes_[i + 1] = fill.g;
    p.bytes_[i + 2] = fill.b;
    p.bytes_[i + 3] = fill.a;
  }
  return p;
}

Picture Picture::mask(int width, int height, uint8_t level) {
  Picture p;
  p.width_ = width;
  p.height_ = height;
  p.bands_ = 1;
  p.bytes_.assign(static_cast<size_t>(width) * height, level);
  return p;
}

// Makes no bounds check of its own, unlike put, so the caller must pass a pixel inside the
// picture. A mask pixel comes back as an opaque grey of its level.
Rgba Picture::at(int x, int y) const {
  const uint8_t* px = &bytes_[index(x, y)];
  if (bands_ == 1) return {px[0], px[0], px[0], 255};
  return {px[0], px[1], px[2], px[3]};
}

void Picture::put(int x, int y, Rgba color) {
  // Dropping outside pixels quietly lets shapes run over the picture's edge.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  uint8_t* px = &bytes_[index(x, y)];
  if (bands_ == 1) {
    // A mask takes the red value as its level; alpha and blend mode play no part.
    px[0] = color.r;
    return;
  }
  // An opaque colour hides what lies below, so both modes agree on it. Replace also writes a lower
  // alpha as it is, which can make pixels transparent again.
  if (blend_ == Blend::Replace || color.a == 255) {
    px[0] = color.r, px[1] = color.g, px[2] = color.b, px[3] = color.a;
    return;
  }
  const double sa = color.a / 255.0, da = px[3] / 255.0;
  // Source-over with colours not premultiplied, hence the division by out_a in mix. White at alpha
  // 128 over opaque black gives 128; over a fully transparent pixel it stays 255 and only the
  // alpha becomes 128.
  const double out_a = sa + da * (1 - sa);
  // Both pixels are fully transparent here, and mix would divide by zero.
  if (out_a <= 0) return;
  auto mix = [&](uint8_t s, uint8_t d) {
    return static_cast<uint8_t>(std::lround((s * sa + d * da * (1 - sa)) / out_a));
  };
  px[0] = mix(color.r, px[0]);
  px[1] = mix(color.g, px[1]);
  px[2] = mix(color.b, px[2]);
  px[3] = static_cast<uint8_t>(std::lround(out_a * 255));
}

// Both ends of the box are included. It is cut to the picture first, so a shape mostly outside
// costs little, and inside is asked only about pixels that exist.
template <typename Inside>
void Picture::fill_where(int x0, int y0, int x1, int y1, Rgba color, Inside inside) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, width_ - 1), y1 = std::min(y1, height_ - 1);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (inside(static_cast<double>(x), static_cast<double>(y))) put(x, y, color);
}

// The fill covers the inner shape (the outer one without an outline); the outline the band between.
template <typename Shape>
void Picture::fill_and_outline(int x0, int y0, int x1, int y1, const Shape& outer, const Shape& inner,
                               std::optional<Rgba> fill, std::optional<Rgba> outline) {
  // Fill and outline share no pixel, so with Blend::Over a translucent outline is not mixed with
  // the fill.
  if (fill) {
    const Shape& area = outline ? inner : outer;
    fill_where(x0, y0, x1, y1, *fill, [&](double x, double y) { return area.contains(x, y); });
  }
  if (outline) {
    fill_where(x0, y0, x1, y1, *outline,
               [&](double x, double y) { return outer.contains(x, y) && !inner.contains(x, y); });
  }
}

void Picture::rounded_rectangle(Point top_left, Point bottom_right, double radius,
                                std::optional<Rgba> fill, std::optional<Rgba> outline,
                                double outline_width) {
  const RoundedBox outer = box_of(top_left, bottom_right, radius);
  int x0, x1, y0, y1;
  centre_span(outer.left, outer.right, width_, x0, x1);
  centre_span(outer.top, outer.bottom, height_, y0, y1);
  const RoundedBox inner = outer.inset(outline ? outline_width : 0);
  fill_and_outline(x0, y0, x1, y1, outer, inner, fill, outline);
}

void Picture::line(const std::vector<Point>& points, Rgba color, double width) {
  const double half = width / 2;
  // Written as i + 1 < size because size() - 1 would wrap around on an empty list; fewer than two
  // points draw nothing.
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const Point a = points[i], b = points[i + 1];
    const double dx = b.x - a.x, dy = b.y - a.y, length2 = dx * dx + dy * dy;
    // Round joints between segments; the two ends of the whole line stay square, as cut.
    const bool round_a = i > 0, round_b = i + 2 < points.size();
    // The search box is the segment grown by half the width and rounded outwards, so the test
    // below sees every pixel that could belong.
    fill_where(static_cast<int>(std::floor(std::min(a.x, b.x) - half)),
               static_cast<int>(std::floor(std::min(a.y, b.y) - half)),
               static_cast<int>(std::ceil(std::max(a.x, b.x) + half)),
               static_cast<int>(std::ceil(std::max(a.y, b.y) + half)), color,
               [&](double x, double y) {
                 // t is the pixel's place along the segment, 0 at a and 1 at b. From (0, 0) to
                 // (10, 0) at width 4, pixel (5, 2) has t 0.5 and distance 2 and is in, while (5,
                 // 3) is out. Two equal points have no direction, so t is 0 and they draw a round
                 // dot.
                 const double t = length2 > 0 ? ((x - a.x) * dx + (y - a.y) * dy) / length2 : 0;
                 if (t >= 0 && t <= 1) {
                   const double ex = a.x + t * dx - x, ey = a.y + t * dy - y;
                   return ex * ex + ey * ey <= half * half;
                 }
                 const Point& end = t < 0 ? a : b;
                 // Past an end, the pixel counts only if another segment joins there; it then
                 // belongs to the disc that closes the gap on the outside of the bend.
                 if (!(t < 0 ? round_a : round_b)) return false;
                 const double ex = end.x - x, ey = end.y - y;
                 return ex * ex + ey * ey <= half * half;
               });
  }
}

void Picture::ellipse(Point top_left, Point bottom_right, std::optional<Rgba> fill,
                      std::optional<Rgba> outline, double outline_width) {
  // Both corner pixels are included as in box_of: corners (0, 0) and (9, 9) give the centre 4.5
  // and half axes of 5.
  const double left = top_left.x - 0.5, right = bottom_right.x + 0.5;
  const double top = top_left.y - 0.5, bottom = bottom_right.y + 0.5;
  const EllipseBox outer{(left + right) / 2, (top + bottom) / 2, (right - left) / 2, (bottom - top) / 2};
  const double w = outline ? outline_width : 0;
  const EllipseBox inner{outer.cx, outer.cy, outer.a - w, outer.b - w};
  int x0, x1, y0, y1;
  centre_span(left, right, width_, x0, x1);
  centre_span(top, bottom, height_, y0, y1);
  fill_and_outline(x0, y0, x1, y1, outer, inner, fill, outline);
}

void Picture::polygon(const std::vector<Point>& points, Rgba color) {
  if (points.size() < 3) return;
  std::vector<double> crossings;
  for (int y = 0; y < height_; ++y) {
    crossings.clear();
    for (size_t i = 0; i < points.size(); ++i) {
      const Point a = points[i], b = points[(i + 1) % points.size()];
      // An edge holds its upper end but not its lower one, so a corner on the row is not counted
      // twice where the outline passes through, and crossings stay in pairs. Level edges are
      // skipped, which keeps the divisor from being zero. For (0, 0), (8, 0), (4, 4), row 2
      // crosses at 6 and 2 and fills pixels 2 to 6.
      if ((a.y <= y && b.y > y) || (b.y <= y && a.y > y))
        crossings.push_back(a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y));
    }
    std::sort(crossings.begin(), crossings.end());
    // After sorting, the inside lies between the first and second crossing, the third and fourth,
    // and so on; areas where the outline overlaps itself an even number of times stay empty.
    for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
      int x0, x1;
      centre_span(crossings[i], crossings[i + 1], width_, x0, x1);
      for (int x = x0; x <= x1; ++x) put(x, y, color);
    }
  }
}

// Overwrites the alpha whatever it was, so a transparent pixel can become visible again with the
// colour it still holds; clip_alpha is the one that can only lower it.
void Picture::put_alpha(const Picture& mask) {
  if (bands_ != 4 || mask.bands_ != 1 || mask.width_ != width_ || mask.height_ != height_)
    throw core::ValueError("images do not match");
  for (size_t i = 0, n = static_cast<size_t>(width_) * height_; i < n; ++i)
    bytes_[i * 4 + 3] = mask.bytes_[i];
}

void Picture::clip_alpha(const Picture& mask) {
  if (bands_ != 4 || mask.bands_ != 1 || mask.width_ != width_ || mask.height_ != height_)
    throw core::ValueError("images do not match");
  // Multiplies the two levels as shares of 255, rounded to nearest: 200 and 150 give 118, where
  // plain division gives 117. A zero on either side stays zero.
  for (size_t i = 0, n = static_cast<size_t>(width_) * height_; i < n; ++i)
    bytes_[i * 4 + 3] = static_cast<uint8_t>((bytes_[i * 4 + 3] * mask.bytes_[i] + 127) / 255);
}

void Picture::composite(const Picture& top) {
  if (bands_ != 4 || top.bands_ != 4 || top.width_ != width_ || top.height_ != height_)
    throw core::ValueError("images do not match");
  // put follows blend_, so it is switched to Over for this pass and then put back, leaving the
  // caller's mode for later shapes. The size check comes earlier, so its throw cannot leave the
  // mode changed.
  const Blend saved = blend_;
  blend_ = Blend::Over;
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x)
      if (const Rgba c = top.at(x, y); c.a != 0) put(x, y, c);
  blend_ = saved;
}

}  // namespace ambersheen
