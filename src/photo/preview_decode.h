// The preview's decode, as a decode child runs it: one guarded libvips decode of a picture's bytes into
// a small upright RGB picture. Only libvips' JPEG, PNG and HEIF loaders are used, the format is
// recognised from the content, truncated data fails, and what a decode would cost (the pixel count,
// the bytes decoded or held whole, a JPEG's scans, every picture a HEIF decode makes) is checked
// against caps from the file's header and structure before anything is decoded. The picture is
// reduced on load where the format allows it and shrunk row by row as it is decoded, never held whole.
// Runs in the decode child only (decode_child.h): a fault of a decoder must not reach the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace photo {

// The pixel count does not bound what a decode costs: a small file can hold a 16-bit picture, a HEIF
// grid repeating one tile, or a progressive JPEG. What the decoder delivers (width x height x bands x
// bytes a sample, after the reduction on load), each picture a HEIF decode makes at that depth (a
// grid's or overlay's canvas, a coded picture at the size its parameter sets give; the coded pictures
// in all are held to twice it, see heif_decoded_pixels_cap) and a progressive JPEG's coefficients
// (which libjpeg holds for the whole picture at any scale) are held to this before decoding; libheif
// holds about twice it at its peak. A 48-megapixel 8-bit photo decoded whole takes 140 MiB.
inline constexpr uint64_t kMaxPreviewDecodedBytes = 144ull << 20;

// JPEG files with more scans than this are refused before decoding: libjpeg makes a pass over the
// whole picture for each scan, and a scan of nothing but end-of-band runs takes a few bytes. Cameras
// write one scan, progressive encoders about ten.
inline constexpr uint64_t kMaxPreviewJpegScans = 100;

// A preview: 8-bit RGB rows, top to bottom, no padding.
struct DecodedPreview {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};

// The preview of the picture in `picture`: upright (EXIF orientation applied once; HEIF pictures come
// upright from their decoder), shrunk with Lanczos to fit box_width x box_height with its aspect ratio
// kept (each side at least 1 pixel, never enlarged), alpha dropped after a premultiplied resize,
// greyscale, palette and 16-bit pictures turned into 8-bit RGB. JPEG pictures are decoded at the
// strongest reduction that still covers the box, HEIF photos from their thumbnail when it covers the
// box. `label` names the file in the sentences.
// Throws DecodeFailure (decode_failure.h, the preview's codes) "The file <label> is not a JPEG, PNG or
// HEIF picture.", "The picture <label> is too large to preview (…).", "… has too many scans to preview
// (…).", "… has too many tiles to preview (…).", "… could not be decoded: <heif_fault_reason>" or "…
// could not be decoded." (libvips' own reason, no sentence of ours, is its cause); std::bad_alloc when
// a decoder ran out of memory.
DecodedPreview render_preview(std::string_view picture, int box_width, int box_height, uint64_t max_pixels,
                              const std::string& label);

}  // namespace photo
