#include "photo/heif_transforms.h"

#include <limits>
#include <string_view>

namespace photo {
namespace {

// A step of libheif's arithmetic whose result does not fit its 32-bit integers: libheif's result is
// then not known.
struct Unfollowed {};

int32_t fit(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) throw Unfollowed{};
  return static_cast<int32_t>(value);
}

int32_t divided(int32_t numerator, int32_t denominator) {
  if (denominator == 0) throw Unfollowed{};
  return fit(int64_t{numerator} / denominator);  // truncated toward zero, as in C++
}

// libheif's Fraction, as Debian's 1.15.1 builds it: a fraction of two 32-bit integers whose terms are
// halved (each rounded toward zero) while its denominator passes 65,536, then while its numerator does
// and its denominator is above 1. Each term and each product and sum that makes one must fit 32 bits.
class Fraction {
 public:
  static constexpr int64_t kLargestTerm = 0x10000;

  Fraction(int64_t numerator, int64_t denominator) : numerator_(fit(numerator)), denominator_(fit(denominator)) {
    while (denominator_ > kLargestTerm || denominator_ < -kLargestTerm) halve();
    while (denominator_ > 1 && (numerator_ > kLargestTerm || numerator_ < -kLargestTerm)) halve();
  }

  Fraction operator+(const Fraction& b) const {
    if (denominator_ == b.denominator_) return {int64_t{numerator_} + b.numerator_, denominator_};
    return {int64_t{product(numerator_, b.denominator_)} + product(b.numerator_, denominator_),
            product(denominator_, b.denominator_)};
  }
  Fraction operator-(const Fraction& b) const {
    if (denominator_ == b.denominator_) return {int64_t{numerator_} - b.numerator_, denominator_};
    return {int64_t{product(numerator_, b.denominator_)} - product(b.numerator_, denominator_),
            product(denominator_, b.denominator_)};
  }
  Fraction operator+(int32_t v) const { return {int64_t{numerator_} + product(v, denominator_), denominator_}; }
  Fraction operator-(int32_t v) const { return {int64_t{numerator_} - product(v, denominator_), denominator_}; }
  Fraction operator/(int32_t v) const { return {numerator_, product(denominator_, v)}; }

  int32_t round_down() const { return divided(numerator_, denominator_); }
  int32_t round() const { return divided(fit(int64_t{numerator_} + denominator_ / 2), denominator_); }
  bool valid() const { return denominator_ != 0; }

 private:
  static int32_t product(int32_t a, int32_t b) { return fit(int64_t{a} * b); }
  void halve() {
    numerator_ /= 2;
    denominator_ /= 2;
  }

  int32_t numerator_;
  int32_t denominator_;
};

// A "clap" property: the clean aperture's width and height and its centre's offset from the picture's,
// each a fraction of two 32-bit fields (the offsets' numerators signed). libheif refuses a file whose
// widths, heights or denominators pass 2^31 - 1 or whose fractions have a denominator of 0.
struct Aperture {
  Fraction width, height, horizontal_offset, vertical_offset;
};

std::optional<Aperture> read_aperture(std::string_view payload) {
  if (payload.size() < 32) return std::nullopt;
  uint64_t field[8];
  for (size_t i = 0; i < 8; ++i) field[i] = heif_field(payload.substr(4 * i, 4));
  for (const size_t i : {0, 1, 2, 3, 5, 7})
    if (field[i] > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  const auto signed_field = [](uint64_t f) {
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(f)));
  };
  const Aperture aperture{{static_cast<int64_t>(field[0]), static_cast<int64_t>(field[1])},
                          {static_cast<int64_t>(field[2]), static_cast<int64_t>(field[3])},
                          {signed_field(field[4]), static_cast<int64_t>(field[5])},
                          {signed_field(field[6]), static_cast<int64_t>(field[7])}};
  if (!aperture.width.valid() || !aperture.height.valid() || !aperture.horizontal_offset.valid() ||
      !aperture.vertical_offset.valid())
    return std::nullopt;
  return aperture;
}

// The first column (or row) of an aperture `extent` wide whose centre lies `offset` from the centre of
// a picture `side` wide: offset + (side - 1) / 2 - (extent - 1) / 2.
Fraction aperture_start(const Fraction& extent, const Fraction& offset, int32_t side) {
  return offset + Fraction(int64_t{side} - 1, 2) - (extent - 1) / 2;
}

// The picture cropped to the aperture, as libheif crops it; empty when the aperture lies outside it.
std::optional<HeifPictureSize> cropped(const Aperture& a, HeifPictureSize size) {
  const int32_t width = fit(static_cast<int64_t>(size.width));
  const int32_t height = fit(static_cast<int64_t>(size.height));
  int32_t left = aperture_start(a.width, a.horizontal_offset, width).round_down();
  int32_t right = (a.width - 1 + left).round();
  int32_t top = aperture_start(a.height, a.vertical_offset, height).round();
  int32_t bottom = (a.height - 1 + top).round();
  if (left < 0) left = 0;
  if (top < 0) top = 0;
  if (right >= width) right = width - 1;
  if (bottom >= height) bottom = height - 1;
  if (left > right || top > bottom) return std::nullopt;
  return HeifPictureSize{static_cast<uint64_t>(right - left) + 1, static_cast<uint64_t>(bottom - top) + 1};
}

}  // namespace

std::optional<HeifPictureSize> heif_transformed_size(HeifPictureSize size, const std::vector<HeifProperty>& properties,
                                                     uint64_t deepest_bits) {
  int rotations = 0, mirrors = 0, apertures = 0;
  try {
    for (const HeifProperty& p : properties) {
      if (p.type == "irot") {
        if (++rotations > 1 || p.payload.empty()) return std::nullopt;
        if ((p.payload[0] & 1) != 0) size = {size.height, size.width};  // a quarter or three quarters
      } else if (p.type == "imir") {
        if (++mirrors > 1 || p.payload.empty() || deepest_bits > 8) return std::nullopt;
      } else if (p.type == "clap") {
        if (++apertures > 1) return std::nullopt;
        const std::optional<Aperture> aperture = read_aperture(p.payload);
        if (!aperture) return std::nullopt;
        const std::optional<HeifPictureSize> crop = cropped(*aperture, size);
        if (!crop) return std::nullopt;
        size = *crop;
      }
    }
  } catch (const Unfollowed&) {
    return std::nullopt;
  }
  return size;
}

}  // namespace photo
