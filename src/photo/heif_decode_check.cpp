#include "photo/heif_decode_check.h"

#include <algorithm>
#include <map>
#include <vector>

#include "core/errors.h"
#include "photo/heif_boxes.h"
#include "photo/heif_hevc.h"

namespace photo {
namespace {

// An image made of an image made of an image ... : a derived image over a grid whose tiles have alpha
// pictures is four deep; libheif recurses once for each level.
constexpr size_t kMaxDepth = 8;

// Counts a picture of `width` x `height` into `cost`'s largest picture and longest side.
void count_picture(HeifDecodeCost& cost, uint64_t width, uint64_t height) {
  if (width * height > cost.largest_width * cost.largest_height) {
    cost.largest_width = width;
    cost.largest_height = height;
  }
  cost.longest_side = std::max({cost.longest_side, width, height});
}

bool composed(std::string_view type) { return type == "grid" || type == "iovl" || type == "iden"; }

// What one coded item decodes to, looked at once however often it is referred to.
struct CodedItem {
  std::optional<HeifFault> fault;
  uint64_t width = 0;  // the largest picture its parameter sets deliver; 0 when it has none
  uint64_t height = 0;
};

CodedItem look_at_coded_item(const HeifItems& items, uint32_t id) {
  const HeifProperty* hvcc = nullptr;
  const HeifProperty* ispe = nullptr;  // libheif takes the last
  const std::vector<HeifProperty> properties = items.properties(id);
  for (const HeifProperty& p : properties) {
    if (p.type == "hvcC" && hvcc == nullptr) hvcc = &p;
    if (p.type == "ispe") ispe = &p;
  }
  CodedItem out;
  if (hvcc == nullptr) return out;  // libheif refuses the whole file
  uint64_t declared_width = 0, declared_height = 0;
  if (ispe != nullptr) {
    if (ispe->payload.size() < 12) heif_layout_damaged();
    declared_width = heif_field(ispe->payload.substr(4, 4));
    declared_height = heif_field(ispe->payload.substr(8, 4));
  }
  const HevcStream stream = read_hevc_stream(hvcc->payload, items.data(id));
  if (stream.pictures > 1) out.fault = HeifFault::several_pictures;
  for (const HevcPictureSize& size : stream.sizes) {
    if (size.width != declared_width || size.height != declared_height ||
        size.coded_width > heif_whole_blocks(size.width) || size.coded_height > heif_whole_blocks(size.height))
      out.fault = HeifFault::sizes_disagree;
    if (size.width * size.height > out.width * out.height) {
      out.width = size.width;
      out.height = size.height;
    }
  }
  return out;
}

bool is_alpha(const HeifItems& items, uint32_t id) {
  for (const HeifProperty& p : items.properties(id)) {
    if (p.type != "auxC" || p.payload.size() < 4) continue;
    const std::string_view rest = p.payload.substr(4);
    const std::string_view urn = rest.substr(0, std::min(rest.find('\0'), rest.size()));
    if (urn == "urn:mpeg:avc:2015:auxid:1" || urn == "urn:mpeg:hevc:2015:auxid:1" ||
        urn == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha")
      return true;
  }
  return false;
}

struct Canvas {
  uint64_t width = 0;
  uint64_t height = 0;
};

// The canvas a grid's or an overlay's data declares: version, flags, then for a grid rows - 1 and
// columns - 1, for an overlay four 16-bit fill values, then the canvas in 16-bit fields, or 32-bit ones
// when flag 1 is set.
Canvas canvas_of(const HeifItems& items, uint32_t id, std::string_view type) {
  const std::string head = items.data(id, 18);
  const size_t fields_at = type == "grid" ? 4 : 10;
  const size_t field = head.size() >= 2 && (head[1] & 1) ? 4 : 2;
  if (head.size() < fields_at + 2 * field) heif_layout_damaged();
  const std::string_view fields = std::string_view(head).substr(fields_at);
  return {heif_field(fields.substr(0, field)), heif_field(fields.substr(field, field))};
}

class Walk {
 public:
  explicit Walk(const HeifItems& items) : items_(items) {}

  HeifDecodeCheck from(uint32_t start) {
    check_ = {};
    visit(start);
    if (!check_.fault && check_.cost.coded_pictures > kMaxHeifCodedPictures)
      check_.fault = HeifFault::too_many_pictures;
    return check_;
  }

 private:
  void picture(uint64_t width, uint64_t height) { count_picture(check_.cost, width, height); }

  // `within` is the canvas of the grid or overlay the picture is an input of (or of whose input it is
  // the alpha picture), if any.
  void visit(uint32_t id, const Canvas* within = nullptr) {
    if (check_.fault) return;
    if (std::find(path_.begin(), path_.end(), id) != path_.end() || path_.size() >= kMaxDepth) heif_layout_damaged();
    // libheif 1.15 asserts that an input or alpha picture is an image, ending the program.
    if (!items_.is_image(id)) heif_layout_damaged();
    path_.push_back(id);
    const std::string_view type = items_.type(id);
    if (type == "hvc1") {
      auto it = coded_.find(id);
      if (it == coded_.end()) it = coded_.emplace(id, look_at_coded_item(items_, id)).first;
      const CodedItem& item = it->second;
      if (item.fault) check_.fault = item.fault;
      ++check_.cost.coded_pictures;
      check_.cost.coded_pixels += item.width * item.height;
      // A photo whose sides are not whole coding blocks is written as a grid of one padded tile; an
      // input no larger than its canvas and a coding block is held to the caps as the canvas.
      if (within == nullptr || item.width >= within->width + kHeifLargestCodingBlock ||
          item.height >= within->height + kHeifLargestCodingBlock)
        picture(item.width, item.height);
    } else if (type == "av01") {
      check_.fault = HeifFault::unchecked_coding;
    } else if (composed(type)) {
      std::optional<Canvas> canvas;
      if (type != "iden") {
        canvas = canvas_of(items_, id, type);
        picture(canvas->width, canvas->height);
      }
      for (const uint32_t input : items_.references(id, "dimg")) {
        if (canvas && composed(items_.type(input))) check_.fault = HeifFault::nested;
        visit(input, canvas ? &*canvas : nullptr);
      }
    }
    for (const uint32_t alpha : alphas(id)) visit(alpha, within);
    path_.pop_back();
  }

  const std::vector<uint32_t>& alphas(uint32_t id) {
    auto it = alphas_.find(id);
    if (it != alphas_.end()) return it->second;
    std::vector<uint32_t> found;
    for (const uint32_t item : items_.referring("auxl", id))
      if (is_alpha(items_, item)) found.push_back(item);
    return alphas_.emplace(id, std::move(found)).first->second;
  }

  const HeifItems& items_;
  HeifDecodeCheck check_;
  std::vector<uint32_t> path_;
  std::map<uint32_t, CodedItem> coded_;
  std::map<uint32_t, std::vector<uint32_t>> alphas_;
};

}  // namespace

HeifDecodeCheck check_heif_decode(std::string_view file, HeifDecodeStart start) {
  HeifDecodeCheck out;
  try {
    const HeifItems items(file);
    if (items.longest_list() > kMaxHeifItems) {
      out.fault = HeifFault::too_many_items;
      return out;
    }
    if (items.compressed_items()) {
      out.fault = HeifFault::compressed_metadata;
      return out;
    }
    if (items.primary() == 0) return out;  // libheif refuses the file
    std::vector<uint32_t> starts{items.primary()};
    if (start == HeifDecodeStart::primary_and_thumbnails) {
      const std::vector<uint32_t> thumbnails = items.referring("thmb", items.primary());
      starts.insert(starts.end(), thumbnails.begin(), thumbnails.end());
    }
    Walk walk(items);
    for (const uint32_t s : starts) {
      const HeifDecodeCheck one = walk.from(s);
      if (!out.fault) out.fault = one.fault;
      HeifDecodeCost& cost = out.cost;
      count_picture(cost, one.cost.largest_width, one.cost.largest_height);
      cost.longest_side = std::max(cost.longest_side, one.cost.longest_side);
      cost.coded_pictures = std::max(cost.coded_pictures, one.cost.coded_pictures);
      cost.coded_pixels = std::max(cost.coded_pixels, one.cost.coded_pixels);
    }
  } catch (const core::RuntimeError&) {  // the reading's one failure, heif_layout_damaged
    out.fault = HeifFault::damaged;
  }
  return out;
}

std::string heif_fault_reason(HeifFault fault) {
  switch (fault) {
    case HeifFault::damaged:
      return "its image layout is damaged.";
    case HeifFault::sizes_disagree:
      return "one of its pictures is coded at a size other than the file states.";
    case HeifFault::several_pictures:
      return "one of its pictures is coded as several pictures.";
    case HeifFault::nested:
      return "one of its composed images is made of composed images.";
    case HeifFault::unchecked_coding:
      return "it holds pictures that are not coded in HEVC.";
    case HeifFault::too_many_items:
      return "it is made of too many parts.";
    case HeifFault::compressed_metadata:
      return "its metadata is compressed.";
    case HeifFault::too_many_pictures:
      break;
  }
  return "it is made of too many pictures.";
}

}  // namespace photo
