// What decoding one image of a HEIF file would make, and the picture it would deliver, worked out from
// the file's boxes and the parameter sets of its coded pictures before libheif reads the file: the one
// check that the JPEG copy and the preview both make, each holding the result to its own caps.
//
// libheif 1.15 decodes a coded picture at the size its parameter sets give, whatever size the image
// reports (its "ispe" property): a 58 KB file that reports 64 x 64 pixels can hold a coded picture of
// 16000 x 16000. It allocates a grid's or an overlay's canvas as the composed image's data declares it,
// and sets up a decoder for every tile. So every picture the decode touches is looked at: the image
// itself, each input of a grid, overlay or derived image (each reference counted), the alpha picture of
// each of these, and for the preview the first thumbnail of the image libvips shows (it decodes it to
// look at it). Pure reading; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "photo/heif_transforms.h"

namespace photo {

// A phone writes a large photo as a grid of 512 x 512 tiles: a 12-megapixel iPhone photo has 48 of
// them (8 x 6) and a 48-megapixel one 192 (16 x 12); a photo at the 100-megapixel cap of the JPEG copy
// would have about 400. libheif sets up a decoder (and its threads) for each tile, however small: a
// grid of 1,024 tiles of 64 x 64 pixels took 2.2 to 2.4 CPU-seconds to decode on an 8-core machine and
// 9 on a busier one, 2 to 9 milliseconds a tile before any pixel. The decode of one image may make at
// most this many coded pictures (each tile and each tile of its alpha picture): room for a photo at
// the cap, or a 48-megapixel one with an alpha picture of its own (384), and at most some 1 to 4.5
// CPU-seconds of decoders for a file of tiny tiles.
inline constexpr uint64_t kMaxHeifCodedPictures = 512;

// A camera codes a picture as a few units: a parameter set of each kind (video, sequence, picture) and
// one slice, or a few (HEVC's levels allow at most 600 slice segments in a picture). libheif hands the
// decoder each unit of the picture's configuration and data as an allocation of its own (seven million
// tiny units took 1.45 GB), and libde265 reads each parameter set anew, a few milliseconds each for a
// large picture (ten thousand copies of one took 30 CPU-seconds). A picture may be coded in at most
// this many units, and at most kMaxHevcParameterSets of them parameter sets.
inline constexpr uint64_t kMaxHevcUnits = 1024;
inline constexpr uint64_t kMaxHevcParameterSets = 16;

// A photo's items are its tiles, its thumbnail, its alpha, depth and gain-map pictures (each a grid of
// tiles in turn) and its metadata: a 48-megapixel iPhone photo has about 250. libheif looks each item
// up in lists of all of them when it reads a file, so the reading takes time growing with the square
// of their number: 20,000 items take 25 CPU-seconds, 2,048 a third of one. A file whose item list, or
// any other list libheif searches that way, is longer than this is refused; a photo at the tile limit
// above keeps within it with all its other items.
inline constexpr uint64_t kMaxHeifItems = 2048;

// A camera's coding configuration (its parameter sets) takes a hundred bytes or two, against each
// picture's kilobytes; libheif copies it before the data of every coded item each time it reads the
// item, and reads every item when it opens the file (5 to 15 CPU-milliseconds a megabyte). The copies
// may pass the file's size by this much: a kilobyte for each of the most items a file may have.
inline constexpr uint64_t kMaxHeifConfigurationBytes = kMaxHeifItems * 1024;

// The pixels the coded pictures of one decode may hold in all, for a cap of `picture_cap` on one
// picture. A grid's tiles cover its canvas and overhang its right and bottom edges by less than a
// tile, and a photo may carry an alpha picture as large as itself: a photo's pictures may pass the cap
// on one picture by as much again. Tiles far larger than their grid's canvas, or the inputs of an
// overlay, could otherwise cost a decode of gigapixels in a file of a few kilobytes.
inline constexpr uint64_t heif_decoded_pixels_cap(uint64_t picture_cap) { return 2 * picture_cap; }

// An HEVC picture is coded in whole blocks of up to 64 x 64: its coded size may pass the size it
// delivers by up to 63 pixels on each side, and no more.
inline constexpr uint64_t kHeifLargestCodingBlock = 64;
// `side` rounded up to whole coding blocks of the largest size.
inline constexpr uint64_t heif_whole_blocks(uint64_t side) {
  return (side + kHeifLargestCodingBlock - 1) / kHeifLargestCodingBlock * kHeifLargestCodingBlock;
}

// Which images a decode starts from. The JPEG copy decodes the primary image (libheif's primary image
// handle). The preview decodes what libvips shows: the primary image when it is one of the file's
// top-level images, else the first of them (libheif counts as top-level every image not marked hidden
// that is no thumbnail or auxiliary picture of another); libvips first decodes that image's first
// thumbnail to look at it, and the preview then shows the thumbnail, or the image when the thumbnail
// is too small.
enum class HeifDecodeStart { primary, preview };

// What the decode of one image makes.
struct HeifDecodeCost {
  // The picture with the most pixels: a canvas, or a coded picture as the decoder delivers it (its
  // coded size is that in whole coding blocks, or the file is refused), except an input of a grid or
  // overlay that passes its canvas by less than a coding block on each side (libheif writes a photo
  // whose sides are not whole coding blocks as one such padded tile), for which the canvas stands.
  uint64_t largest_width = 0;
  uint64_t largest_height = 0;
  uint64_t longest_side = 0;    // of any picture
  uint64_t coded_pictures = 0;  // pictures the decoder decodes (each reference to one counted)
  uint64_t coded_pixels = 0;    // their pixels in all
  uint64_t canvas_pixels = 0;   // the pixels of every canvas of a grid or overlay in all
  // The bits of the deepest samples, luma or chroma, of any coded picture the decode touches (as their
  // sequence parameter sets give them): 8 for a photo of 8 bits, 10 for one of 10; 0 when it touches
  // none.
  uint64_t deepest_bits = 0;
  // The picture heif_decode_image delivers from the image, its transformations applied, as libheif 1.15
  // makes it: a coded picture at its size after its conformance window (which the check holds to the
  // size its item reports), a grid at its canvas, an overlay at its canvas, a derived image ("iden") at
  // what the decode of the one image it refers to delivers; then the image's own transformations (see
  // heif_transforms.h). Its alpha picture and colour conversion leave the size as it is. Empty when the
  // file is refused, when libheif delivers no picture for a reason read here (a coded picture without a
  // sequence parameter set, a side of 0, a grid whose inputs are not its rows times its columns, overlay
  // data of another version than 0 or without the place of each input, a derived image that refers to
  // other than one image, an image of a type libheif does not decode) or when the check cannot tell
  // (see heif_transforms.h).
  std::optional<HeifPictureSize> delivered;
};

// Why a file is refused whatever the caps.
enum class HeifFault {
  // The file's boxes or a parameter set cannot be read (see heif_boxes.h, heif_hevc.h), an image refers
  // to an item that is no image (libheif 1.15 asserts, ending the program), or images refer to each
  // other in a circle or nest deeper than any camera writes (libheif would recurse until its stack runs
  // out).
  damaged,
  // A coded picture's size (after its conformance window) is not the size its item reports, or its
  // coded size passes that rounded up to whole coding blocks of 64 x 64: the picture is not what the
  // file says it is.
  sizes_disagree,
  // An item's data holds more than one coded picture (libde265 decodes every one of them).
  several_pictures,
  // A grid or overlay is made of composed images.
  nested,
  // A picture is coded in a format whose parameters are not read here (AV1).
  unchecked_coding,
  // More than kMaxHeifItems items (see heif_boxes.h, HeifItems::longest_list).
  too_many_items,
  // Compressed metadata, which libheif inflates when it reads the file (a megabyte of it can take half a
  // gigabyte); cameras write none.
  compressed_metadata,
  // A picture is not coded as a still picture (an IDR picture): libde265 would make grey stand-ins for
  // the pictures it is coded from (820 MB from a file of 12 KB) and decode it from them, a picture that
  // is not the photo.
  not_still,
  // A picture is coded in more than kMaxHevcUnits units.
  too_many_units,
  // A picture carries more than kMaxHevcParameterSets parameter sets.
  too_many_parameter_sets,
  // The coding configurations libheif copies before the data of each of the file's coded items pass, in
  // all, kMaxHeifConfigurationBytes more than the file's size: one large configuration shared by
  // thousands of items costs gigabytes and minutes when libheif opens the file, though no picture is
  // decoded.
  repeated_configuration,
  // A tile of a grid has more than 8 bits a sample and an alpha picture of 8 bits or less: libheif 1.15
  // pastes the tile's alpha samples as wide as its colour samples, past the end of the grid's alpha
  // plane (a heap overflow).
  tile_alpha_depth,
  // An overlay places an input above or left of its canvas: libheif 1.15 then reads past the input's
  // planes and, where the input has alpha, writes past the canvas (a heap overflow).
  overlay_offset,
};
inline constexpr HeifFault kLastHeifFault = HeifFault::overlay_offset;

struct HeifDecodeCheck {
  std::optional<HeifFault> fault;
  // For a fault over a limit (too_many_units, too_many_parameter_sets, repeated_configuration): what the
  // file has and what it may have.
  uint64_t found = 0;
  uint64_t allowed = 0;
  // What decoding the image the decode starts from makes (none when the file shows no image).
  HeifDecodeCost cost;
  // For the preview, when that image has a thumbnail: what decoding its first thumbnail makes.
  std::optional<HeifDecodeCost> thumbnail;
};

// Works out what the decode `start` names would make. A fault in any picture the decode may touch is
// reported; each caller holds the costs of what its decoder really decodes to its caps, the coded
// pictures to kMaxHeifCodedPictures among them.
HeifDecodeCheck check_heif_decode(std::string_view file, HeifDecodeStart start);

// The limit the figure of `fault` is held to in a file of `file_bytes`, for the faults over a limit
// (too_many_units, too_many_parameter_sets, repeated_configuration: HeifDecodeCheck::allowed); none for
// the others.
std::optional<uint64_t> heif_fault_limit(HeifFault fault, uint64_t file_bytes);

// The check's fault as the end of a sentence for the user, after "Cannot read the HEIC photo: " or
// "could not be decoded: " ("its image layout is damaged.", "one of its pictures is coded in more units
// than a camera writes (7,000,000 units; at most 1,024).", ...).
std::string heif_fault_reason(const HeifDecodeCheck& check);

}  // namespace photo
