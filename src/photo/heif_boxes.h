// A HEIF file's items as libheif 1.15 sees them, read straight from its boxes, so that what decoding an
// image would cost can be checked before libheif reads the file (see heif_decode_check.h). Where
// libheif's reading decides what it decodes, this reader reads the same way: the first box of each kind
// in "meta", the first "infe" and the first location of an item, the first association list of an item
// over all "ipma" boxes, the first reference of a kind from an item, field sizes as libheif reads them.
// Where a file could be read two ways (two "meta" boxes, a reference whose box size disagrees with its
// fields, an item location libheif would read otherwise than the standard says), the file is refused as
// damaged: no camera writes one. Pure reading; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace photo {

// Throws core::RuntimeError "Cannot read the HEIC photo: its image layout is damaged.", the one failure
// of reading a HEIF file's layout (here, in heif_hevc.h and in heif_decode_check.h).
[[noreturn]] void heif_layout_damaged();

// A big-endian field of up to 8 bytes.
uint64_t heif_field(std::string_view bytes);

// One property box of an item: its type, its payload (a full box's version and flags included) and its
// place among the file's properties, from 1 (items that share the box have the same place).
struct HeifProperty {
  std::string_view type;
  std::string_view payload;
  uint32_t index = 0;
};

class HeifItems {
 public:
  // Reads the items of a whole HEIF file held in memory, which must outlive this object. Throws
  // core::RuntimeError "Cannot read the HEIC photo: its image layout is damaged." when the file's
  // item list, item locations, properties or references cannot be read, or could be read two ways,
  // or when the data of its items, in all, would be larger than the file (libheif copies every item's
  // data when it opens a file; a camera's items never share bytes).
  explicit HeifItems(std::string_view file);

  // The primary item; 0 when the file has no "meta" box or no primary item (libheif refuses it).
  uint32_t primary() const { return primary_; }
  // Every item with an "infe" box, in the order of their ids (libheif's order of items).
  std::vector<uint32_t> items() const;
  // The item's type ("hvc1", "grid", ...); "" for an item without one or without an "infe" box.
  std::string_view type(uint32_t item) const;
  // True when the item's "infe" box marks it hidden (libheif then counts no such image among the
  // file's top-level images).
  bool hidden(uint32_t item) const { return hidden_.count(item) != 0; }
  // True for the item types libheif takes as images: "hvc1", "grid", "iden", "iovl", "av01", "vvc1".
  bool is_image(uint32_t item) const;
  // The item's properties in the order of its associations (index 0 skipped, as libheif does).
  std::vector<HeifProperty> properties(uint32_t item) const;
  // The items of the first reference of `type` from `from` (libheif's get_references); none when
  // there is none.
  std::vector<uint32_t> references(uint32_t from, std::string_view type) const;
  // Every item with a reference of `type` that names `to`; for "thmb" and "auxl" references, which
  // name one item each.
  std::vector<uint32_t> referring(std::string_view type, uint32_t to) const;
  // The first `limit` bytes of the item's data as libheif gathers it from the item's extents.
  std::string data(uint32_t item, size_t limit = SIZE_MAX) const;
  // The entries of the longest of the lists libheif searches one entry at a time: the item entries,
  // the item locations, the property associations and the references.
  size_t longest_list() const { return longest_list_; }
  // True when an item's data is compressed ("mime" items with the content encoding "deflate"), which
  // libheif inflates when it reads the file, up to 512 MiB each.
  bool compressed_items() const { return deflated_; }

  struct Extent {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  struct Location {
    unsigned method = 0;  // 0: in the file, 1: in the "idat" box
    uint64_t base = 0;
    std::vector<Extent> extents;
  };
  struct Reference {
    std::string_view type;
    uint32_t from = 0;
    std::vector<uint32_t> to;
  };

 private:
  std::string_view file_;
  std::string_view idat_;
  uint32_t primary_ = 0;
  std::map<uint32_t, std::string_view> types_;
  std::set<uint32_t> hidden_;
  std::map<uint32_t, Location> locations_;
  std::vector<HeifProperty> ipco_;
  std::map<uint32_t, std::vector<uint32_t>> associations_;
  std::vector<Reference> references_;
  size_t longest_list_ = 0;
  bool deflated_ = false;
};

}  // namespace photo
