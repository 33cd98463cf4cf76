// Test fixtures for the JPEG copies: small HEIC files made at run time with libheif's encoder (x265),
// EXIF blocks built by hand, and a reader of a JPEG file's marker segments.
#pragma once

#include <libheif/heif.h>
#include <x265.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/scratch.h"
#include "core/text.h"

namespace heic_fixtures {

inline void check(const heif_error& err, const char* what) {
  if (err.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + err.message);
}

// A TIFF structure (as the EXIF block carries it) with IFD0 holding Make and, unless 0, Orientation.
struct ExifTiff {
  std::string bytes;
  size_t orientation_value_at = 0;  // offset of the Orientation SHORT value; 0 when absent
};

inline ExifTiff make_exif_tiff(bool big_endian, int orientation, size_t padding = 0) {
  std::string t;
  auto put16 = [&](uint32_t v) {
    if (big_endian) { t += char(v >> 8); t += char(v & 0xFF); }
    else { t += char(v & 0xFF); t += char(v >> 8); }
  };
  auto put32 = [&](uint32_t v) {
    if (big_endian) { put16(v >> 16); put16(v & 0xFFFF); }
    else { put16(v & 0xFFFF); put16(v >> 16); }
  };
  t += big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  put32(8);
  const uint16_t entries = orientation ? 3 : 2;
  put16(entries);
  const uint32_t data_at = 8 + 2 + entries * 12 + 4;
  const std::string make = "Varnelo test camera";  // 19 chars + NUL
  put16(0x010F); put16(2); put32(uint32_t(make.size() + 1)); put32(data_at);
  ExifTiff out;
  if (orientation) {
    put16(0x0112); put16(3); put32(1);
    out.orientation_value_at = t.size();
    put16(uint32_t(orientation)); put16(0);
  }
  // A padding block (UNDEFINED, MakerNote) so tests can make large EXIF data.
  put16(0x927C); put16(7); put32(uint32_t(padding)); put32(uint32_t(data_at + make.size() + 1));
  put32(0);  // no next IFD
  t += make;
  t += '\0';
  for (size_t i = 0; i < padding; ++i) t += char(i * 7);
  out.bytes = t;
  return out;
}

struct HeicSpec {
  int width = 64;
  int height = 48;
  bool alpha = false;
  int bit_depth = 8;
  std::string exif;  // handed to heif_context_add_exif_metadata as is ("" for none)
  std::string icc;   // raw ICC profile ("" for none)
  heif_orientation orientation = heif_orientation_normal;
  // With a thumbnail that fits this box (0: none); the thumbnail is solid green, so a picture made
  // from it can be told from one made from the photo.
  int thumbnail_box = 0;
  // AV1 makes an AVIF file (libheif decodes it too).
  heif_compression_format coding = heif_compression_HEVC;
  int quality = 60;  // libheif's lossy quality, 0 to 100
  // The colour of the pixel at (x, y): red, green, blue and alpha at the bit depth, asked row by row
  // from the top left. Empty: the pattern below.
  std::function<std::array<int, 4>(int x, int y)> pattern;
};

// Writes a HEIC file with a colour pattern (red left, blue right, a green top band, or the one
// `pattern` gives) to `path`.
inline void write_heic(const std::string& path, const HeicSpec& spec) {
  struct Ctx { void operator()(heif_context* c) const { heif_context_free(c); } };
  struct Img { void operator()(heif_image* i) const { heif_image_release(i); } };
  struct Enc { void operator()(heif_encoder* e) const { heif_encoder_release(e); } };
  struct Opt { void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); } };
  struct Hnd { void operator()(heif_image_handle* h) const { heif_image_handle_release(h); } };

  const bool deep = spec.bit_depth > 8;
  const heif_chroma chroma = deep ? (spec.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                  : (spec.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  heif_image* raw = nullptr;
  check(heif_image_create(spec.width, spec.height, heif_colorspace_RGB, chroma, &raw), "image_create");
  std::unique_ptr<heif_image, Img> image(raw);
  check(heif_image_add_plane(raw, heif_channel_interleaved, spec.width, spec.height, spec.bit_depth), "add_plane");
  int stride = 0;
  uint8_t* p = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  const int channels = spec.alpha ? 4 : 3;
  const int maxv = (1 << spec.bit_depth) - 1;
  // Sets every pixel to rgba(x, y), four values at the bit depth.
  auto paint = [&](auto&& rgba) {
    for (int y = 0; y < spec.height; ++y)
      for (int x = 0; x < spec.width; ++x) {
        const std::array<int, 4> value = rgba(x, y);
        for (int c = 0; c < channels; ++c) {
          if (deep) {
            p[y * stride + (x * channels + c) * 2] = uint8_t(value[c] & 0xFF);
            p[y * stride + (x * channels + c) * 2 + 1] = uint8_t(value[c] >> 8);
          } else {
            p[y * stride + x * channels + c] = uint8_t(value[c]);
          }
        }
      }
  };
  if (spec.pattern) {
    paint(spec.pattern);
  } else {
    paint([&](int x, int y) {
      return std::array<int, 4>{x < spec.width / 2 ? maxv : 0, y < spec.height / 4 ? maxv : 0,
                                x >= spec.width / 2 ? maxv : 0, (x + y) % 2 ? maxv : maxv / 2};
    });
  }
  if (!spec.icc.empty())
    check(heif_image_set_raw_color_profile(raw, "prof", spec.icc.data(), spec.icc.size()), "set_icc");

  std::unique_ptr<heif_context, Ctx> ctx(heif_context_alloc());
  heif_encoder* raw_enc = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), spec.coding, &raw_enc), "encoder");
  std::unique_ptr<heif_encoder, Enc> enc(raw_enc);
  check(heif_encoder_set_lossy_quality(raw_enc, spec.quality), "quality");
  if (spec.coding == heif_compression_HEVC) heif_encoder_set_parameter_string(raw_enc, "preset", "ultrafast");
  if (spec.coding == heif_compression_AV1) heif_encoder_set_parameter_integer(raw_enc, "speed", 9);
  std::unique_ptr<heif_encoding_options, Opt> options(heif_encoding_options_alloc());
  options->image_orientation = spec.orientation;
  options->save_alpha_channel = 1;
  heif_image_handle* raw_handle = nullptr;
  check(heif_context_encode_image(ctx.get(), raw, raw_enc, options.get(), &raw_handle), "encode");
  std::unique_ptr<heif_image_handle, Hnd> handle(raw_handle);
  if (!spec.exif.empty())
    check(heif_context_add_exif_metadata(ctx.get(), raw_handle, spec.exif.data(), int(spec.exif.size())), "exif");
  if (spec.thumbnail_box > 0) {
    paint([&](int, int) { return std::array<int, 4>{0, maxv, 0, maxv}; });
    heif_image_handle* raw_thumb = nullptr;
    check(heif_context_encode_thumbnail(ctx.get(), raw, raw_handle, raw_enc, options.get(), spec.thumbnail_box, &raw_thumb),
          "thumbnail");
    heif_image_handle_release(raw_thumb);
  }
  check(heif_context_write_to_file(ctx.get(), path.c_str()), "write");
}

using test_support::read_file;
using test_support::write_file;

// Boxes of a HEIF file built by hand: a big-endian field, a box, a full box (version, zero flags).
inline std::string be(uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
inline std::string box(const std::string& type, const std::string& payload) {
  return be(payload.size() + 8, 4) + type + payload;
}
inline std::string full_box(const std::string& type, int version, const std::string& payload) {
  return box(type, be(static_cast<uint64_t>(version), 1) + be(0, 3) + payload);
}

// The coded picture of a HEIC file libheif encoded: its HEVC configuration (the "hvcC" payload), its
// data and its size, to be placed in files built by hand.
struct HevcTile {
  std::string hvcc;
  std::string data;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The payload of the first box of `type` among the boxes of `data` ("" when there is none).
inline std::string box_payload(const std::string& data, const std::string& type) {
  for (size_t at = 0; at + 8 <= data.size();) {
    const uint32_t size = (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
                          (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
    if (size < 8 || at + size > data.size()) break;
    if (data.compare(at + 4, 4, type) == 0) return data.substr(at + 8, size - 8);
    at += size;
  }
  return "";
}

// The coded picture of a file libheif wrote with one image of `width` x `height`: its configuration (the
// first "hvcC") and its data (all of "mdat").
inline HevcTile picture_of(const std::string& file, uint32_t width, uint32_t height) {
  const std::string meta = box_payload(file, "meta");
  const std::string ipco = box_payload(box_payload(meta.substr(meta.empty() ? 0 : 4), "iprp"), "ipco");
  HevcTile tile{box_payload(ipco, "hvcC"), box_payload(file, "mdat"), width, height};
  if (tile.hvcc.empty() || tile.data.empty()) throw std::runtime_error("no coded picture in the encoded photo");
  return tile;
}

// Encodes a photo (no EXIF, no thumbnail) and takes its picture out of the file: with one image
// the "mdat" box holds exactly its data. Its sides must be even and at least 64: libheif pads a smaller
// or odd photo to such a picture and writes it as a grid of that one larger tile.
inline HevcTile coded_tile(HeicSpec spec) {
  if (spec.width < 64 || spec.height < 64 || spec.width % 2 != 0 || spec.height % 2 != 0)
    throw std::invalid_argument("coded_tile takes even sides of at least 64 pixels");
  spec.exif.clear();
  spec.thumbnail_box = 0;
  test_support::ScratchDir dir("varnelo-tile");
  write_heic(dir / "tile.heic", spec);
  return picture_of(read_file(dir / "tile.heic"), uint32_t(spec.width), uint32_t(spec.height));
}

// Encodes an 8-bit grey picture of `width` x `height` (even, at least 64), as libheif encodes an alpha
// picture: white (opaque) on its left half, dark grey on its right. Takes it out of the file as
// coded_tile does.
inline HevcTile coded_grey_tile(int width, int height) {
  struct Ctx { void operator()(heif_context* c) const { heif_context_free(c); } };
  struct Img { void operator()(heif_image* i) const { heif_image_release(i); } };
  struct Enc { void operator()(heif_encoder* e) const { heif_encoder_release(e); } };
  heif_image* raw = nullptr;
  check(heif_image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &raw), "image_create");
  std::unique_ptr<heif_image, Img> image(raw);
  check(heif_image_add_plane(raw, heif_channel_Y, width, height, 8), "add_plane");
  int stride = 0;
  uint8_t* p = heif_image_get_plane(raw, heif_channel_Y, &stride);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) p[y * stride + x] = x < width / 2 ? 255 : 85;  // opaque left, faint right
  std::unique_ptr<heif_context, Ctx> ctx(heif_context_alloc());
  heif_encoder* raw_enc = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &raw_enc), "encoder");
  std::unique_ptr<heif_encoder, Enc> enc(raw_enc);
  check(heif_encoder_set_lossy_quality(raw_enc, 60), "quality");
  heif_encoder_set_parameter_string(raw_enc, "preset", "ultrafast");
  check(heif_context_encode_image(ctx.get(), raw, raw_enc, nullptr, nullptr), "encode");
  test_support::ScratchDir dir("varnelo-alpha");
  check(heif_context_write_to_file(ctx.get(), (dir / "alpha.heic").c_str()), "write");
  return picture_of(read_file(dir / "alpha.heic"), uint32_t(width), uint32_t(height));
}

// A unit's type.
inline int unit_type(const std::string& unit) { return (uint8_t(unit.at(0)) >> 1) & 0x3F; }

// The units of an "hvcC" payload (each unit with a 16-bit length, in arrays after 22 bytes of
// configuration), and the payload of the same configuration holding `units`, each run of units of one
// type in an array of its own (of at most 65,535 units); empty units, which libheif drops, in arrays of
// type 0.
inline std::vector<std::string> configuration_units(const std::string& hvcc) {
  std::vector<std::string> units;
  size_t at = 23;
  for (size_t arrays = uint8_t(hvcc.at(22)); arrays > 0; --arrays) {
    size_t count = (size_t(uint8_t(hvcc.at(at + 1))) << 8) | uint8_t(hvcc.at(at + 2));
    for (at += 3; count > 0; --count) {
      const size_t size = (size_t(uint8_t(hvcc.at(at))) << 8) | uint8_t(hvcc.at(at + 1));
      units.push_back(hvcc.substr(at + 2, size));
      at += 2 + size;
    }
  }
  return units;
}
inline std::string configuration_with(const std::string& hvcc, const std::vector<std::string>& units) {
  const auto type = [&units](size_t at) { return units[at].empty() ? 0 : unit_type(units[at]); };
  std::string arrays;
  size_t count = 0;
  for (size_t at = 0; at < units.size(); ++count) {
    size_t end = at + 1;
    while (end < units.size() && end - at < 65535 && type(end) == type(at)) ++end;
    arrays += be(0x80 | type(at), 1) + be(end - at, 2);
    for (; at < end; ++at) arrays += be(units[at].size(), 2) + units[at];
  }
  return hvcc.substr(0, 22) + be(count, 1) + arrays;
}
// The units of an item's data (each with a 4-byte length), and such data of `units`.
inline std::vector<std::string> data_units(const std::string& data) {
  std::vector<std::string> units;
  for (size_t at = 0; at + 4 <= data.size();) {
    const size_t size = (size_t(uint8_t(data[at])) << 24) | (size_t(uint8_t(data[at + 1])) << 16) |
                        (size_t(uint8_t(data[at + 2])) << 8) | uint8_t(data[at + 3]);
    units.push_back(data.substr(at + 4, size));
    at += 4 + size;
  }
  return units;
}
inline std::string data_of(const std::vector<std::string>& units) {
  std::string out;
  for (const std::string& unit : units) out += be(unit.size(), 4) + unit;
  return out;
}
// A filler data unit of `size` bytes (at least 2: its header alone).
inline std::string filler_unit(size_t size) {
  return be(38 << 1, 1) + be(1, 1) + (size > 2 ? std::string(size - 3, '\xFF') + be(0x80, 1) : "");
}

// An "hvcC" payload of a Main-profile configuration that holds no unit.
inline std::string empty_configuration() {
  return be(1, 1) + be(1, 1) + be(0x60000000, 4) + be(0, 6) + be(30, 1) + be(0xF000, 2) + be(0xFC, 1) + be(0xFD, 1) +
         be(0xF8, 1) + be(0xF8, 1) + be(0, 2) + be(0x0F, 1) + be(0, 1);
}

// A picture coded from others (a P picture): the last of `references` + 1 frames x265 codes, coded from
// up to `references` of the frames before it, without them. Its data holds the stream's parameter sets
// and the picture; its configuration holds no unit.
inline HevcTile coded_inter_picture(int width, int height, int references = 1) {
  x265_param* param = x265_param_alloc();
  x265_param_default_preset(param, "ultrafast", "zerolatency");
  param->sourceWidth = width;
  param->sourceHeight = height;
  param->fpsNum = 25;
  param->fpsDenom = 1;
  param->internalCsp = X265_CSP_I420;
  param->bAnnexB = 0;  // each unit after a 4-byte length, as in a HEIF item
  param->bEmitInfoSEI = 0;
  param->bframes = 0;
  param->maxNumReferences = references;
  param->logLevel = X265_LOG_NONE;
  x265_encoder* encoder = x265_encoder_open(param);
  if (encoder == nullptr) throw std::runtime_error("x265 did not open an encoder");
  auto units_of = [](x265_nal* nals, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) out.append(reinterpret_cast<const char*>(nals[i].payload), nals[i].sizeBytes);
    return out;
  };
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  if (x265_encoder_headers(encoder, &nals, &count) < 0) throw std::runtime_error("x265 wrote no headers");
  const std::string headers = units_of(nals, count);
  std::vector<uint8_t> luma(size_t(width) * height), chroma(size_t(width) * height / 4, 128);
  x265_picture* picture = x265_picture_alloc();
  x265_picture_init(param, picture);
  picture->planes[0] = luma.data();
  picture->planes[1] = picture->planes[2] = chroma.data();
  picture->stride[0] = width;
  picture->stride[1] = picture->stride[2] = width / 2;
  std::vector<std::string> frames;
  for (int frame = 0; frame <= references; ++frame) {
    for (size_t i = 0; i < luma.size(); ++i) luma[i] = uint8_t((i % size_t(width)) * 4 + size_t(frame) * 16);
    if (x265_encoder_encode(encoder, &nals, &count, picture, nullptr) > 0) frames.push_back(units_of(nals, count));
  }
  while (x265_encoder_encode(encoder, &nals, &count, nullptr, nullptr) > 0) frames.push_back(units_of(nals, count));
  x265_picture_free(picture);
  x265_encoder_close(encoder);
  x265_param_free(param);
  if (frames.size() != size_t(references) + 1) throw std::runtime_error("x265 did not code every frame");
  return {empty_configuration(), headers + frames.back(), uint32_t(width), uint32_t(height)};
}

// An item of a HEIF file built by hand: its data (in "mdat", or in "idat") and its property boxes,
// which items share when they are equal. A "mime" item holds XMP, in the content encoding given.
struct ItemSpec {
  uint32_t id = 0;
  std::string type;
  std::string data;
  bool in_idat = false;
  std::vector<std::string> properties;
  std::string content_encoding;
};
struct ReferenceSpec {
  std::string type;
  uint32_t from = 0;
  std::vector<uint32_t> to;
};

inline std::string ispe_box(uint32_t width, uint32_t height) {
  return full_box("ispe", 0, be(width, 4) + be(height, 4));
}

// The transformations of an image, which libheif's encoder writes only for a photo's orientation: a
// turn of `degrees` (0, 90, 180 or 270) counter-clockwise; a mirror about one axis or the other (`axis`
// 0 or 1); a clean aperture whose eight fields are its width, its height and its centre's horizontal
// and vertical offset from the picture's centre, each a numerator and a denominator (32-bit fields, the
// offsets' numerators signed).
inline std::string irot_box(int degrees) { return box("irot", be(static_cast<uint64_t>(degrees / 90), 1)); }
inline std::string imir_box(int axis) { return box("imir", be(static_cast<uint64_t>(axis), 1)); }
inline std::string clap_box(const std::array<int64_t, 8>& fields) {
  std::string payload;
  for (const int64_t field : fields) payload += be(static_cast<uint32_t>(field), 4);
  return box("clap", payload);
}

// A HEIF file of the given items and references whose primary item is `primary`; item ids and
// reference counts fit 16 bits, properties 127.
inline std::string heif_file(uint32_t primary, const std::vector<ItemSpec>& items,
                             const std::vector<ReferenceSpec>& references) {
  std::vector<std::string> ipco;
  std::string ipma = be(items.size(), 4);
  for (const ItemSpec& i : items) {
    ipma += be(i.id, 2) + be(i.properties.size(), 1);
    for (const std::string& p : i.properties) {
      size_t index = 0;
      while (index < ipco.size() && ipco[index] != p) ++index;
      if (index == ipco.size()) ipco.push_back(p);
      ipma += be(0x80 | (index + 1), 1);
    }
  }
  std::string properties;
  for (const std::string& p : ipco) properties += p;
  std::string iinf = be(items.size(), 2);
  for (const ItemSpec& i : items) {
    const std::string content =
        i.type == "mime" ? "application/rdf+xml" + std::string(1, '\0') + i.content_encoding + '\0' : "";
    iinf += full_box("infe", 2, be(i.id, 2) + be(0, 2) + i.type + std::string(1, '\0') + content);
  }
  std::string iref;
  for (const ReferenceSpec& r : references) {
    std::string to;
    for (const uint32_t id : r.to) to += be(id, 2);
    iref += box(r.type, be(r.from, 2) + be(r.to.size(), 2) + to);
  }
  auto build = [&](uint64_t mdat_payload_start) {
    std::string idat, mdat, iloc = be(0x4400, 2) + be(items.size(), 2);
    for (const ItemSpec& i : items) {
      std::string& where = i.in_idat ? idat : mdat;
      const uint64_t offset = i.in_idat ? where.size() : mdat_payload_start + where.size();
      iloc += be(i.id, 2) + be(i.in_idat ? 1 : 0, 2) + be(0, 2) + be(1, 2) + be(offset, 4) + be(i.data.size(), 4);
      where += i.data;
    }
    const std::string meta =
        full_box("meta", 0,
                 full_box("hdlr", 0, be(0, 4) + "pict" + std::string(12, '\0') + std::string(1, '\0')) +
                     full_box("pitm", 0, be(primary, 2)) + full_box("iinf", 0, iinf) +
                     (iref.empty() ? "" : full_box("iref", 0, iref)) +
                     box("iprp", box("ipco", properties) + full_box("ipma", 0, ipma)) + full_box("iloc", 1, iloc) +
                     (idat.empty() ? "" : box("idat", idat)));
    const std::string ftyp = box("ftyp", std::string("heic") + be(0, 4) + "mif1heic");
    return std::make_pair(ftyp + meta, mdat);
  };
  const auto [head, mdat] = build(build(0).first.size() + 8);
  return head + box("mdat", mdat);
}

// An "hvc1" item of a coded picture (see coded_tile) that reports the tile's width and height, with
// further properties.
inline ItemSpec coded_item(uint32_t id, const HevcTile& tile, std::vector<std::string> more_properties = {}) {
  ItemSpec item{id, "hvc1", tile.data, false, {box("hvcC", tile.hvcc), ispe_box(tile.width, tile.height)}};
  item.properties.insert(item.properties.end(), more_properties.begin(), more_properties.end());
  return item;
}

// The tile reporting another size than it is coded at.
inline HevcTile reported_as(HevcTile tile, uint32_t width, uint32_t height) {
  tile.width = width;
  tile.height = height;
  return tile;
}

// A HEIF file whose primary image is one coded picture (see coded_tile) whose item reports
// `declared_width` x `declared_height` pixels, whatever size the picture is coded at.
inline std::string declared_heic(const HevcTile& tile, uint32_t declared_width, uint32_t declared_height) {
  return heif_file(1, {coded_item(1, reported_as(tile, declared_width, declared_height))}, {});
}

// A HEIF file whose primary image (item 1) is composed ("grid" or "iovl") and reports one size (its
// "ispe") while its data declares another canvas, as a hostile phone may send it. Its input is item 2,
// by default a "hvc1" image of 16 x 16 whose 16 bytes are no HEVC picture, or with `nested` a 16 x 16
// grid (item 3) made of item 2. A grid takes rows x columns references to its one input, or with
// `separate_tiles` one reference to each of as many inputs (items 2, 3, ...) holding the same picture,
// as a camera writes a grid.
struct ComposedSpec {
  std::string type = "grid";
  uint32_t declared_width = 16;
  uint32_t declared_height = 16;
  uint32_t canvas_width = 14441;
  uint32_t canvas_height = 27759;
  bool wide_fields = false;   // 32-bit canvas fields
  bool data_in_idat = true;   // else the composed data lies in "mdat", found by its file offset
  bool nested = false;
  HevcTile tile;              // item 2 when it has data (see coded_tile)
  uint32_t rows = 1;
  uint32_t columns = 1;
  bool separate_tiles = false;
};

inline std::string composed_heic(const ComposedSpec& s) {
  const int field = s.wide_fields ? 4 : 2;
  const std::string flags = be(s.wide_fields ? 1 : 0, 1);
  const std::string primary_data =
      s.type == "grid" ? be(0, 1) + flags + be(s.rows - 1, 1) + be(s.columns - 1, 1) + be(s.canvas_width, field) +
                             be(s.canvas_height, field)
                       : be(0, 1) + flags + be(0, 8) + be(s.canvas_width, field) + be(s.canvas_height, field) +
                             be(0, field) + be(0, field);
  const bool real_tile = !s.tile.data.empty();
  const std::string tile = real_tile ? s.tile.data : std::string(16, '\x5a');
  const std::string hvcc = real_tile ? s.tile.hvcc : empty_configuration();
  const uint32_t tile_width = real_tile ? s.tile.width : 16, tile_height = real_tile ? s.tile.height : 16;
  const std::string tile_ispe = ispe_box(tile_width, tile_height);

  std::vector<ItemSpec> items{{1, s.type, primary_data, s.data_in_idat, {ispe_box(s.declared_width, s.declared_height)}}};
  std::vector<ReferenceSpec> references{{"dimg", 1, {}}};
  const uint32_t count = s.rows * s.columns;
  for (uint32_t i = 0; i < (s.separate_tiles ? count : 1); ++i)
    items.push_back({2 + i, "hvc1", tile, false, {box("hvcC", hvcc), tile_ispe}});
  for (uint32_t i = 0; i < count; ++i)
    references[0].to.push_back(s.nested ? items.size() + 1 : s.separate_tiles ? 2 + i : 2);
  if (s.nested) {
    const uint32_t inner = static_cast<uint32_t>(items.size() + 1);
    items.push_back({inner, "grid", be(0, 4) + be(16, 2) + be(16, 2), s.data_in_idat, {tile_ispe}});  // 1 x 1 of 16 x 16
    references.push_back({"dimg", inner, {2}});
  }
  return heif_file(1, items, references);
}

// The property that makes an auxiliary picture the alpha of the image it refers to.
inline std::string alpha_property() { return full_box("auxC", 0, std::string("urn:mpeg:hevc:2015:auxid:1") + '\0'); }

// A photo as a camera writes it: a grid (item 1) of `tile` pictures, each its own item, covering
// width x height with the last row and column cut, and an EXIF item; with an alpha picture of the same
// layout, either a grid of `alpha` tiles that is the photo's alpha or an `alpha` picture for each tile;
// with a thumbnail of the photo, when given; with the grid's further properties (its transformations)
// after its size.
enum class AlphaLayout { none, grid, per_tile };
struct CameraGridSpec {
  HevcTile tile;
  uint32_t width = 0;
  uint32_t height = 0;
  AlphaLayout alpha_layout = AlphaLayout::none;
  HevcTile alpha;      // one tile of the alpha picture
  HevcTile thumbnail;  // none when it has no data
  std::vector<std::string> properties;
};

inline std::string camera_grid(const CameraGridSpec& s) {
  const uint32_t columns = (s.width + s.tile.width - 1) / s.tile.width;
  const uint32_t rows = (s.height + s.tile.height - 1) / s.tile.height;
  const uint32_t tiles = rows * columns;
  const std::string grid = be(0, 1) + be(0, 1) + be(rows - 1, 1) + be(columns - 1, 1) + be(s.width, 2) + be(s.height, 2);
  std::vector<ItemSpec> items{{1, "grid", grid, true, {ispe_box(s.width, s.height)}}};
  items[0].properties.insert(items[0].properties.end(), s.properties.begin(), s.properties.end());
  std::vector<ReferenceSpec> references{{"dimg", 1, {}}};
  for (uint32_t i = 0; i < tiles; ++i) {
    items.push_back(coded_item(2 + i, s.tile));
    references[0].to.push_back(2 + i);
  }
  auto next_id = [&] { return static_cast<uint32_t>(items.size() + 1); };
  if (s.alpha_layout == AlphaLayout::grid) {
    const uint32_t alpha_grid = next_id();
    items.push_back({alpha_grid, "grid", grid, true, {ispe_box(s.width, s.height), alpha_property()}});
    references.push_back({"auxl", alpha_grid, {1}});
    references.push_back({"dimg", alpha_grid, {}});
    for (uint32_t i = 0; i < tiles; ++i) {
      references.back().to.push_back(next_id());
      items.push_back(coded_item(next_id(), s.alpha));
    }
  } else if (s.alpha_layout == AlphaLayout::per_tile) {
    for (uint32_t i = 0; i < tiles; ++i) {
      references.push_back({"auxl", next_id(), {2 + i}});
      items.push_back(coded_item(next_id(), s.alpha, {alpha_property()}));
    }
  }
  const uint32_t exif = next_id();
  items.push_back({exif, "Exif", std::string(4, '\0') + "II*" + std::string(5, '\0'), false, {}});
  references.push_back({"cdsc", exif, {1}});
  if (!s.thumbnail.data.empty()) {
    references.push_back({"thmb", next_id(), {1}});
    items.push_back(coded_item(next_id(), s.thumbnail));
  }
  return heif_file(1, items, references);
}

// An overlay (item 1) on a canvas of canvas_width x canvas_height made of one input (item 2, `tile`)
// placed at (dx, dy), whose alpha picture is item 3 (`alpha`).
inline std::string overlay_with_alpha(const HevcTile& tile, const HevcTile& alpha, int32_t dx, int32_t dy,
                                      uint32_t canvas_width, uint32_t canvas_height) {
  const std::string overlay = be(0, 1) + be(0, 1) + be(0xFFFF, 2) + be(0, 2) + be(0, 2) + be(0xFFFF, 2) +
                              be(canvas_width, 2) + be(canvas_height, 2) + be(static_cast<uint16_t>(dx), 2) +
                              be(static_cast<uint16_t>(dy), 2);
  return heif_file(1,
                   {{1, "iovl", overlay, true, {ispe_box(canvas_width, canvas_height)}}, coded_item(2, tile),
                    coded_item(3, alpha, {alpha_property()})},
                   {{"dimg", 1, {2}}, {"auxl", 3, {2}}});
}

// The bytes of a photo write_heic makes.
inline std::string heic_bytes(const HeicSpec& spec) {
  test_support::ScratchDir dir("varnelo-heic");
  write_heic(dir / "photo.heic", spec);
  return read_file(dir / "photo.heic");
}

// A photo of one item among `count` items holding the same picture.
inline std::string many_items_heic(const HevcTile& tile, uint32_t count) {
  std::vector<ItemSpec> items;
  for (uint32_t id = 1; id <= count; ++id) items.push_back(coded_item(id, tile));
  return heif_file(1, items, {});
}

// A grid of `rows` rows, each a `large` tile and a `small` one, a row as high as its last tile: its
// canvas, as wide as the two tiles and `rows` small tiles high, holds a small part of what its tiles
// decode to.
inline std::string rows_of_large_tiles(const HevcTile& large, const HevcTile& small, uint32_t rows) {
  const uint32_t width = large.width + small.width, height = small.height * rows;
  const std::string grid = be(0, 1) + be(0, 1) + be(rows - 1, 1) + be(1, 1) + be(width, 2) + be(height, 2);
  ReferenceSpec inputs{"dimg", 1, {}};
  for (uint32_t r = 0; r < rows; ++r) inputs.to.insert(inputs.to.end(), {2, 3});
  return heif_file(1, {{1, "grid", grid, true, {ispe_box(width, height)}}, coded_item(2, large), coded_item(3, small)},
                   {inputs});
}

// A photo whose XMP item is `size` zero bytes, deflated.
inline std::string compressed_metadata_heic(const HevcTile& tile, size_t size) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit failed");
  const std::string zeros(1 << 20, '\0');
  std::string deflated, buffer(1 << 16, '\0');
  for (size_t left = size; left > 0 || z.avail_in > 0;) {
    if (z.avail_in == 0) {
      const size_t n = std::min(left, zeros.size());
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      z.avail_in = static_cast<uInt>(n);
      left -= n;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    deflate(&z, Z_NO_FLUSH);
    deflated.append(buffer.data(), buffer.size() - z.avail_out);
  }
  for (int rc = Z_OK; rc != Z_STREAM_END;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = deflate(&z, Z_FINISH);
    deflated.append(buffer.data(), buffer.size() - z.avail_out);
  }
  deflateEnd(&z);
  return heif_file(1, {coded_item(1, tile), {2, "mime", deflated, false, {}, "deflate"}}, {});
}

// Small HEIF files whose decode would make more than they let on, or that libheif 1.15 cannot put
// together safely, each of which libheif would decode (or end the program over). `max_pixels`, when
// not 0, is the cap on one picture the case is meant for; `figures`, the figures its refusal names
// ("(1,103 units; at most 1,024)."), where it names any.
struct HostileHeic {
  std::string name;
  std::string file;
  uint64_t max_pixels = 0;
  std::string figures;
};

inline std::vector<HostileHeic> hostile_heics() {
  const HevcTile tile = coded_tile({.width = 64, .height = 64});
  const HevcTile large = coded_tile({.width = 256, .height = 256});
  const HevcTile lying = reported_as(large, 64, 64);
  const std::vector<std::string> settings = configuration_units(tile.hvcc);
  const std::vector<std::string> slices = data_units(tile.data);
  const auto parameter_sets = [](const std::vector<std::string>& units) {
    return uint64_t(std::count_if(units.begin(), units.end(), [](const std::string& u) {
      return unit_type(u) >= 32 && unit_type(u) <= 34;
    }));
  };

  // The tile's picture parameter set repeated 20 times before its slices.
  std::vector<std::string> repeating = slices;
  const auto pps = std::find_if(settings.begin(), settings.end(), [](const std::string& u) { return unit_type(u) == 34; });
  repeating.insert(repeating.begin(), 20, *pps);
  // 1,100 filler units after them.
  std::vector<std::string> filled = slices;
  filled.insert(filled.end(), 1100, filler_unit(3));
  // One configuration of 60 KB, shared by 60 items.
  std::vector<std::string> large_settings = settings;
  large_settings.push_back(filler_unit(60'000));
  const HevcTile large_configuration{configuration_with(tile.hvcc, large_settings), tile.data, 64, 64};
  uint64_t configuration_bytes = 0;
  for (const std::string& unit : large_settings) configuration_bytes += 4 + unit.size();
  std::vector<ItemSpec> sharing;
  for (uint32_t id = 1; id <= 60; ++id) sharing.push_back(coded_item(id, large_configuration));
  const std::string shared = heif_file(1, sharing, {});

  return {
      {"a picture coded larger than it reports", declared_heic(large, 64, 64)},
      {"a tile coded larger than it reports", composed_heic({.canvas_width = 64, .canvas_height = 64, .tile = lying})},
      {"a thumbnail coded larger than it reports",
       heif_file(1, {coded_item(1, tile), coded_item(2, lying)}, {{"thmb", 2, {1}}})},
      {"an alpha picture coded larger than it reports",
       heif_file(1, {coded_item(1, tile), coded_item(2, lying, {alpha_property()})}, {{"auxl", 2, {1}}})},
      // libvips shows the first top-level image, here the picture the primary image is a thumbnail of.
      {"a primary image that is the thumbnail of a picture coded larger than it reports",
       heif_file(1, {coded_item(1, tile), coded_item(2, lying)}, {{"thmb", 1, {2}}})},
      {"two pictures in one image", declared_heic({tile.hvcc, tile.data + tile.data, 64, 64}, 64, 64)},
      {"a picture coded in AV1", heic_bytes({.width = 64, .height = 64, .coding = heif_compression_AV1})},
      {"an image made of itself",
       heif_file(1, {{1, "iden", "", false, {ispe_box(64, 64)}}, coded_item(2, tile)}, {{"dimg", 1, {1}}})},
      {"an image made of an item that is no image",
       heif_file(1, {{1, "iden", "", false, {ispe_box(64, 64)}}, {2, "Exif", std::string(16, '\0'), false, {}}},
                 {{"dimg", 1, {2}}})},
      {"a grid of 513 tiles", composed_heic({.declared_width = 64 * 171, .declared_height = 64 * 3,
                                             .canvas_width = 64 * 171, .canvas_height = 64 * 3, .tile = tile,
                                             .rows = 3, .columns = 171})},
      {"a file of 2,049 items", many_items_heic(tile, 2049)},
      {"compressed metadata", compressed_metadata_heic(tile, 1 << 20)},
      // The 256 x 128 canvas and each tile keep within a cap of 40,000 pixels; the tiles in all (81,920
      // pixels) do not.
      {"tiles far larger than their canvas", rows_of_large_tiles(coded_tile({.width = 192, .height = 192}), tile, 2),
       40'000},
      // libheif 1.15 pastes each tile's alpha samples as wide as its colour samples.
      {"10-bit tiles with 8-bit alpha pictures",
       camera_grid({.tile = coded_tile({.width = 128, .height = 128, .bit_depth = 10}), .width = 256, .height = 256,
                    .alpha_layout = AlphaLayout::per_tile, .alpha = coded_grey_tile(128, 128)})},
      {"an overlay placing its input left of its canvas",
       overlay_with_alpha(tile, coded_grey_tile(64, 64), -56, 0, 64, 64)},
      {"a picture coded from a picture the file lacks", heif_file(1, {coded_item(1, coded_inter_picture(64, 64))}, {})},
      {"a picture that repeats its parameter sets", declared_heic({tile.hvcc, data_of(repeating), 64, 64}, 64, 64), 0,
       "(" + core::group_thousands(int64_t(parameter_sets(settings) + parameter_sets(repeating))) + " parameter sets; at most 16)."},
      {"a picture of 1,100 filler units", declared_heic({tile.hvcc, data_of(filled), 64, 64}, 64, 64), 0,
       "(" + core::group_thousands(int64_t(settings.size() + filled.size())) + " units; at most 1,024)."},
      // The copies may pass the file's size by 2 MiB.
      {"a large configuration shared by 60 items", shared, 0,
       "(" + core::group_thousands(int64_t(60 * configuration_bytes)) + " bytes; at most " +
           core::group_thousands(int64_t(shared.size() + (2 << 20))) + ")."},
  };
}

// The marker segments of a JPEG up to its first scan, as read straight from the bytes.
struct JpegMarkers {
  bool soi = false;
  bool jfif = false;
  std::vector<std::string> app1;  // payloads
  std::vector<std::string> app2;  // payloads
  int width = 0, height = 0, components = 0;
  bool sof = false;
  bool sos = false;

  bool has_exif() const {
    for (const auto& a : app1) if (a.compare(0, 6, std::string("Exif\0\0", 6)) == 0) return true;
    return false;
  }
  // The TIFF data of the first Exif APP1, or "".
  std::string exif_tiff() const {
    for (const auto& a : app1) if (a.compare(0, 6, std::string("Exif\0\0", 6)) == 0) return a.substr(6);
    return "";
  }
  // The ICC profile reassembled from its APP2 chunks in sequence order, or "".
  std::string icc() const {
    std::vector<std::string> chunks;
    for (const auto& a : app2) {
      if (a.compare(0, 12, std::string("ICC_PROFILE\0", 12)) != 0 || a.size() < 14) continue;
      const size_t seq = uint8_t(a[12]), total = uint8_t(a[13]);
      if (chunks.empty()) chunks.resize(total);
      if (seq < 1 || seq > chunks.size() || total != chunks.size()) throw std::runtime_error("bad ICC chunk");
      chunks[seq - 1] = a.substr(14);
    }
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

inline JpegMarkers read_markers(const std::string& jpeg) {
  JpegMarkers m;
  if (jpeg.size() < 4 || uint8_t(jpeg[0]) != 0xFF || uint8_t(jpeg[1]) != 0xD8) return m;
  m.soi = true;
  size_t i = 2;
  while (i + 4 <= jpeg.size()) {
    if (uint8_t(jpeg[i]) != 0xFF) throw std::runtime_error("marker expected");
    const uint8_t code = uint8_t(jpeg[i + 1]);
    const size_t len = (size_t(uint8_t(jpeg[i + 2])) << 8) | uint8_t(jpeg[i + 3]);
    if (len < 2 || i + 2 + len > jpeg.size()) throw std::runtime_error("segment overruns the file");
    const std::string payload = jpeg.substr(i + 4, len - 2);
    if (code == 0xE0 && payload.compare(0, 5, std::string("JFIF\0", 5)) == 0) m.jfif = true;
    if (code == 0xE1) m.app1.push_back(payload);
    if (code == 0xE2) m.app2.push_back(payload);
    if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      m.sof = true;
      m.height = (uint8_t(payload[1]) << 8) | uint8_t(payload[2]);
      m.width = (uint8_t(payload[3]) << 8) | uint8_t(payload[4]);
      m.components = uint8_t(payload[5]);
    }
    if (code == 0xDA) { m.sos = true; break; }
    i += 2 + len;
  }
  return m;
}

}  // namespace heic_fixtures
