// Test fixtures for the JPEG copies: small HEIC files made at run time with libheif's encoder (x265),
// EXIF blocks built by hand, and a reader of a JPEG file's marker segments.
#pragma once

#include <libheif/heif.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../support/scratch.h"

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
};

// Writes a HEIC file with a colour pattern (red left, blue right, a green top band) to `path`.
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
  paint([&](int x, int y) {
    return std::array<int, 4>{x < spec.width / 2 ? maxv : 0, y < spec.height / 4 ? maxv : 0,
                              x >= spec.width / 2 ? maxv : 0, (x + y) % 2 ? maxv : maxv / 2};
  });
  if (!spec.icc.empty())
    check(heif_image_set_raw_color_profile(raw, "prof", spec.icc.data(), spec.icc.size()), "set_icc");

  std::unique_ptr<heif_context, Ctx> ctx(heif_context_alloc());
  heif_encoder* raw_enc = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), spec.coding, &raw_enc), "encoder");
  std::unique_ptr<heif_encoder, Enc> enc(raw_enc);
  check(heif_encoder_set_lossy_quality(raw_enc, 60), "quality");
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
  const std::string file = read_file(dir / "tile.heic");
  const std::string meta = box_payload(file, "meta");
  const std::string ipco = box_payload(box_payload(meta.substr(meta.empty() ? 0 : 4), "iprp"), "ipco");
  HevcTile tile{box_payload(ipco, "hvcC"), box_payload(file, "mdat"), uint32_t(spec.width), uint32_t(spec.height)};
  if (tile.hvcc.empty() || tile.data.empty()) throw std::runtime_error("no coded picture in the encoded photo");
  return tile;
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
  const std::string hvcc = real_tile ? s.tile.hvcc
                                     : be(1, 1) + be(1, 1) + be(0x60000000, 4) + be(0, 6) + be(30, 1) + be(0xF000, 2) +
                                           be(0xFC, 1) + be(0xFD, 1) + be(0xF8, 1) + be(0xF8, 1) + be(0, 2) +
                                           be(0x0F, 1) + be(0, 1);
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

// Small HEIF files whose decode would make more than they let on, each of which libheif 1.15 would
// decode (or end the program over). `max_pixels`, when not 0, is the cap on one picture the case is
// meant for.
struct HostileHeic {
  std::string name;
  std::string file;
  uint64_t max_pixels = 0;
};

inline std::vector<HostileHeic> hostile_heics() {
  const HevcTile tile = coded_tile({.width = 64, .height = 64});
  const HevcTile large = coded_tile({.width = 256, .height = 256});
  const HevcTile lying = reported_as(large, 64, 64);
  const std::string alpha = full_box("auxC", 0, std::string("urn:mpeg:hevc:2015:auxid:1") + '\0');
  return {
      {"a picture coded larger than it reports", declared_heic(large, 64, 64)},
      {"a tile coded larger than it reports", composed_heic({.canvas_width = 64, .canvas_height = 64, .tile = lying})},
      {"a thumbnail coded larger than it reports",
       heif_file(1, {coded_item(1, tile), coded_item(2, lying)}, {{"thmb", 2, {1}}})},
      {"an alpha picture coded larger than it reports",
       heif_file(1, {coded_item(1, tile), coded_item(2, lying, {alpha})}, {{"auxl", 2, {1}}})},
      {"two pictures in one image", declared_heic({tile.hvcc, tile.data + tile.data, 64, 64}, 64, 64)},
      {"a picture coded in AV1", heic_bytes({.width = 64, .height = 64, .coding = heif_compression_AV1})},
      {"an image made of itself",
       heif_file(1, {{1, "iden", "", false, {ispe_box(64, 64)}}, coded_item(2, tile)}, {{"dimg", 1, {1}}})},
      {"an image made of an item that is no image",
       heif_file(1, {{1, "iden", "", false, {ispe_box(64, 64)}}, {2, "Exif", std::string(16, '\0'), false, {}}},
                 {{"dimg", 1, {2}}})},
      {"a grid of 1,025 tiles", composed_heic({.declared_width = 64 * 205, .declared_height = 64 * 5,
                                               .canvas_width = 64 * 205, .canvas_height = 64 * 5, .tile = tile,
                                               .rows = 5, .columns = 205})},
      {"a file of 2,049 items", many_items_heic(tile, 2049)},
      {"compressed metadata", compressed_metadata_heic(tile, 1 << 20)},
      // The 256 x 128 canvas and each tile keep within a cap of 40,000 pixels; the tiles in all (81,920
      // pixels) do not.
      {"tiles far larger than their canvas", rows_of_large_tiles(coded_tile({.width = 192, .height = 192}), tile, 2),
       40'000},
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
