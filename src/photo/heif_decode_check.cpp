#include "photo/heif_decode_check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/text.h"
#include "photo/heif_boxes.h"
#include "photo/heif_hevc.h"

namespace photo {
namespace {

// An image made of an image made of an image ... : a derived image over a grid whose tiles have alpha
// pictures is four deep; libheif recurses once for each level.
constexpr size_t kMaxDepth = 8;

// A fault with the figures that go with it.
struct Fault {
  HeifFault kind = HeifFault::damaged;
  uint64_t found = 0;
  uint64_t allowed = 0;
};

// Counts a picture of `width` x `height` into `cost`'s largest picture and longest side.
void count_picture(HeifDecodeCost& cost, uint64_t width, uint64_t height) {
  if (width * height > cost.largest_width * cost.largest_height) {
    cost.largest_width = width;
    cost.largest_height = height;
  }
  cost.longest_side = std::max({cost.longest_side, width, height});
}

bool composed(std::string_view type) { return type == "grid" || type == "iovl" || type == "iden"; }

// The "hvcC" properties of the file, each read once however many items share it: a file of 2 MB can
// have 2,000 items share one configuration of half a million units, which read again for each item
// took 4 CPU-seconds (12 for a million units of no bytes).
class Configurations {
 public:
  // The bytes libheif copies before the data of each item that has the property.
  uint64_t bytes(const HeifProperty& hvcc) {
    auto it = bytes_.find(hvcc.index);
    if (it == bytes_.end()) it = bytes_.emplace(hvcc.index, hevc_configuration_bytes(hvcc.payload)).first;
    return it->second;
  }
  // Its units, which the decoder is handed before the data of each such item.
  const HevcStream& stream(const HeifProperty& hvcc) {
    auto it = streams_.find(hvcc.index);
    if (it == streams_.end()) it = streams_.emplace(hvcc.index, read_hevc_configuration(hvcc.payload)).first;
    return it->second;
  }

 private:
  std::map<uint32_t, uint64_t> bytes_;
  std::map<uint32_t, HevcStream> streams_;
};

// What one coded item decodes to, looked at once however often it is referred to.
struct CodedItem {
  std::optional<Fault> fault;
  uint64_t width = 0;  // the largest picture its parameter sets deliver; 0 when it has none
  uint64_t height = 0;
  uint64_t least_depth = 0;  // the fewest and most bits a luma sample of its sequence parameter sets
  uint64_t most_depth = 0;   // has; 0 when it has none
  uint64_t deepest_bits = 0;  // the most bits a luma or chroma sample of them has; 0 when it has none
  // The picture the decoder delivers: the size its sequence parameter sets give, when they give one.
  std::optional<HeifPictureSize> delivered;
};

CodedItem look_at_coded_item(const HeifItems& items, uint32_t id, Configurations& configurations) {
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
  const HevcStream stream = read_hevc_stream(configurations.stream(*hvcc), items.data(id));
  if (stream.units > kMaxHevcUnits)
    out.fault = Fault{HeifFault::too_many_units, stream.units, kMaxHevcUnits};
  else if (stream.parameter_sets > kMaxHevcParameterSets)
    out.fault = Fault{HeifFault::too_many_parameter_sets, stream.parameter_sets, kMaxHevcParameterSets};
  else if (stream.pictures > 1)
    out.fault = Fault{HeifFault::several_pictures};
  else if (!stream.still)
    out.fault = Fault{HeifFault::not_still};
  for (const HevcPictureSize& size : stream.sizes) {
    if (size.width != declared_width || size.height != declared_height ||
        size.coded_width > heif_whole_blocks(size.width) || size.coded_height > heif_whole_blocks(size.height))
      out.fault = Fault{HeifFault::sizes_disagree};
    if (size.width * size.height > out.width * out.height) {
      out.width = size.width;
      out.height = size.height;
    }
    out.least_depth = out.least_depth == 0 ? size.bit_depth : std::min(out.least_depth, size.bit_depth);
    out.most_depth = std::max(out.most_depth, size.bit_depth);
    out.deepest_bits = std::max({out.deepest_bits, size.bit_depth, size.chroma_bit_depth});
  }
  const auto same_size = [&stream](const HevcPictureSize& size) {
    return size.width == stream.sizes.front().width && size.height == stream.sizes.front().height;
  };
  if (!stream.sizes.empty() && std::all_of(stream.sizes.begin(), stream.sizes.end(), same_size))
    out.delivered = HeifPictureSize{stream.sizes.front().width, stream.sizes.front().height};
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
  uint64_t tiles = 0;  // of a grid: its rows times its columns
};

// The fields of a grid's or an overlay's data: version, flags, then for a grid rows - 1 and columns - 1,
// for an overlay four 16-bit fill values, then the canvas in 16-bit fields, or 32-bit ones when flag 1
// is set, and for an overlay the place of each input, left and top, in signed fields of that size.
size_t field_size(std::string_view data) { return data.size() >= 2 && (data[1] & 1) ? 4 : 2; }
size_t canvas_at(std::string_view type) { return type == "grid" ? 4 : 10; }

Canvas canvas_of(const HeifItems& items, uint32_t id, std::string_view type) {
  const std::string head = items.data(id, 18);
  const size_t field = field_size(head);
  if (head.size() < canvas_at(type) + 2 * field) heif_layout_damaged();
  const std::string_view fields = std::string_view(head).substr(canvas_at(type));
  const uint64_t rows = heif_field(head.substr(2, 1)) + 1, columns = heif_field(head.substr(3, 1)) + 1;
  return {heif_field(fields.substr(0, field)), heif_field(fields.substr(field, field)),
          type == "grid" ? rows * columns : 0};
}

// An overlay's data up to the places of its `inputs` inputs (less where it ends before them): the size
// of its fields and where the places start.
struct OverlayPlaces {
  std::string data;
  size_t field = 2;
  size_t at = 0;
  bool complete(size_t inputs) const { return data.size() >= at + 2 * field * inputs; }
};

OverlayPlaces overlay_places(const HeifItems& items, uint32_t overlay, size_t inputs) {
  OverlayPlaces out;
  out.field = field_size(items.data(overlay, 2));
  out.at = canvas_at("iovl") + 2 * out.field;
  out.data = items.data(overlay, out.at + 2 * out.field * inputs);
  return out;
}

// True when the overlay places one of its `inputs` inputs above or left of its canvas. Places the data
// lacks are not looked at: libheif refuses such an overlay.
bool places_outside(const HeifItems& items, uint32_t overlay, size_t inputs) {
  const OverlayPlaces places = overlay_places(items, overlay, inputs);
  for (size_t at = places.at; at + places.field <= places.data.size(); at += places.field)
    if ((static_cast<unsigned char>(places.data[at]) & 0x80) != 0) return true;  // a negative place
  return false;
}

// The canvas libheif composes a grid or an overlay of `inputs` inputs on; empty when it composes none
// (a grid of other than rows times columns inputs, an overlay whose data is of another version than 0
// or lacks the place of an input).
std::optional<HeifPictureSize> composed_canvas(const HeifItems& items, uint32_t id, std::string_view type,
                                               size_t inputs) {
  const Canvas canvas = canvas_of(items, id, type);
  if (type == "grid" && canvas.tiles != inputs) return std::nullopt;
  if (type == "iovl") {
    const OverlayPlaces places = overlay_places(items, id, inputs);
    if (places.data[0] != 0 || !places.complete(inputs)) return std::nullopt;
  }
  return HeifPictureSize{canvas.width, canvas.height};
}

class Walk {
 public:
  Walk(const HeifItems& items, Configurations& configurations) : items_(items), configurations_(configurations) {}

  // What decoding `start` makes; stops at the first fault.
  HeifDecodeCost from(uint32_t start) {
    cost_ = {};
    visit(start);
    if (!fault_) cost_.delivered = delivered(start);
    return cost_;
  }
  const std::optional<Fault>& fault() const { return fault_; }

 private:
  void picture(uint64_t width, uint64_t height) { count_picture(cost_, width, height); }

  // `within` is the canvas of the grid or overlay the picture is an input of (or of whose input it is
  // the alpha picture), if any.
  void visit(uint32_t id, const Canvas* within = nullptr) {
    if (fault_) return;
    if (std::find(path_.begin(), path_.end(), id) != path_.end() || path_.size() >= kMaxDepth) heif_layout_damaged();
    // libheif 1.15 asserts that an input or alpha picture is an image, ending the program.
    if (!items_.is_image(id)) heif_layout_damaged();
    path_.push_back(id);
    const std::string_view type = items_.type(id);
    if (type == "hvc1") {
      const CodedItem& item = coded(id);
      if (item.fault) fault_ = item.fault;
      cost_.deepest_bits = std::max(cost_.deepest_bits, item.deepest_bits);
      ++cost_.coded_pictures;
      cost_.coded_pixels += item.width * item.height;
      // A photo whose sides are not whole coding blocks is written as a grid of one padded tile; an
      // input no larger than its canvas and a coding block is held to the caps as the canvas.
      if (within == nullptr || item.width >= within->width + kHeifLargestCodingBlock ||
          item.height >= within->height + kHeifLargestCodingBlock)
        picture(item.width, item.height);
    } else if (type == "av01") {
      fault_ = Fault{HeifFault::unchecked_coding};
    } else if (composed(type)) {
      std::optional<Canvas> canvas;
      if (type != "iden") {
        canvas = canvas_of(items_, id, type);
        picture(canvas->width, canvas->height);
        cost_.canvas_pixels += canvas->width * canvas->height;
      }
      const std::vector<uint32_t> inputs = items_.references(id, "dimg");
      if (type == "iovl" && places_outside(items_, id, inputs.size())) fault_ = Fault{HeifFault::overlay_offset};
      for (const uint32_t input : inputs) {
        if (canvas && composed(items_.type(input))) fault_ = Fault{HeifFault::nested};
        visit(input, canvas ? &*canvas : nullptr);
        if (type == "grid" && !fault_ && narrow_alpha_on_wide_tile(input)) fault_ = Fault{HeifFault::tile_alpha_depth};
      }
    }
    for (const uint32_t alpha : alphas(id)) visit(alpha, within);
    path_.pop_back();
  }

  // The picture heif_decode_image delivers from `id` (see HeifDecodeCost::delivered), once the decode
  // has been visited without a fault: the derived images it follows then refer to no image twice and
  // nest no deeper than kMaxDepth (three transformations each at most, well within the 32 that Debian's
  // libheif allows on one decode's path).
  std::optional<HeifPictureSize> delivered(uint32_t id) {
    const std::string_view type = items_.type(id);
    std::optional<HeifPictureSize> size;
    if (type == "hvc1") {
      size = coded(id).delivered;
    } else if (type == "grid" || type == "iovl") {
      size = composed_canvas(items_, id, type, items_.references(id, "dimg").size());
    } else if (type == "iden") {
      const std::vector<uint32_t> inputs = items_.references(id, "dimg");
      if (inputs.size() == 1) size = delivered(inputs.front());
    }
    if (!size || size->width == 0 || size->height == 0) return std::nullopt;
    return heif_transformed_size(*size, items_.properties(id), cost_.deepest_bits);
  }

  const CodedItem& coded(uint32_t id) {
    auto it = coded_.find(id);
    if (it == coded_.end()) it = coded_.emplace(id, look_at_coded_item(items_, id, configurations_)).first;
    return it->second;
  }

  // A grid's tile (visited, its alpha pictures too) whose colour samples are wider than 8 bits and one
  // of whose alpha pictures has samples of 8 bits or fewer (or is no coded picture, whose depth is not
  // read here).
  bool narrow_alpha_on_wide_tile(uint32_t tile) {
    if (items_.type(tile) != "hvc1" || coded(tile).most_depth <= 8) return false;
    for (const uint32_t alpha : alphas(tile)) {
      if (items_.type(alpha) != "hvc1") return true;
      const uint64_t depth = coded(alpha).least_depth;
      if (depth != 0 && depth <= 8) return true;
    }
    return false;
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
  Configurations& configurations_;
  HeifDecodeCost cost_;
  std::optional<Fault> fault_;
  std::vector<uint32_t> path_;
  std::map<uint32_t, CodedItem> coded_;
  std::map<uint32_t, std::vector<uint32_t>> alphas_;
};

// libheif's top-level images: every image not marked hidden, less those that are a thumbnail or an
// auxiliary picture of another (that have a "thmb" or "auxl" reference of their own).
bool top_level(const HeifItems& items, uint32_t id) {
  return items.is_image(id) && !items.hidden(id) && items.references(id, "thmb").empty() &&
         items.references(id, "auxl").empty();
}

// The image libvips shows: the primary image when it is a top-level image, else the first top-level
// image; 0 when there is none (libvips then decodes nothing).
uint32_t shown_image(const HeifItems& items) {
  if (top_level(items, items.primary())) return items.primary();
  for (const uint32_t id : items.items())
    if (top_level(items, id)) return id;
  return 0;
}

// The image's first thumbnail as libheif lists them, in the order of their ids; 0 when it has none.
uint32_t first_thumbnail(const HeifItems& items, uint32_t image) {
  uint32_t first = 0;
  for (const uint32_t id : items.referring("thmb", image))
    if (items.is_image(id) && (first == 0 || id < first)) first = id;
  return first;
}

// The bytes of coding configuration libheif copies when it opens the file: each coded item's first
// "hvcC" property, once for the item.
uint64_t configuration_bytes(const HeifItems& items, Configurations& configurations) {
  uint64_t bytes = 0;
  for (const uint32_t id : items.items()) {
    if (items.type(id) != "hvc1") continue;
    for (const HeifProperty& p : items.properties(id))
      if (p.type == "hvcC") {
        bytes += configurations.bytes(p);
        break;
      }
  }
  return bytes;
}

}  // namespace

HeifDecodeCheck check_heif_decode(std::string_view file, HeifDecodeStart start) {
  HeifDecodeCheck out;
  const auto refuse = [&out](const Fault& fault) {
    out.fault = fault.kind;
    out.found = fault.found;
    out.allowed = fault.allowed;
  };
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
    Configurations configurations;
    const uint64_t configuration_limit = *heif_fault_limit(HeifFault::repeated_configuration, file.size());
    if (const uint64_t bytes = configuration_bytes(items, configurations); bytes > configuration_limit) {
      refuse({HeifFault::repeated_configuration, bytes, configuration_limit});
      return out;
    }
    Walk walk(items, configurations);
    if (start == HeifDecodeStart::primary) {
      out.cost = walk.from(items.primary());
    } else if (const uint32_t shown = shown_image(items); shown != 0) {
      out.cost = walk.from(shown);
      if (const uint32_t thumbnail = first_thumbnail(items, shown); thumbnail != 0 && !walk.fault())
        out.thumbnail = walk.from(thumbnail);
    }
    if (walk.fault()) refuse(*walk.fault());
  } catch (const core::RuntimeError&) {  // the reading's one failure, heif_layout_damaged
    out = {};
    out.fault = HeifFault::damaged;
  }
  return out;
}

std::optional<uint64_t> heif_fault_limit(HeifFault fault, uint64_t file_bytes) {
  switch (fault) {
    case HeifFault::too_many_units:
      return kMaxHevcUnits;
    case HeifFault::too_many_parameter_sets:
      return kMaxHevcParameterSets;
    case HeifFault::repeated_configuration:
      return file_bytes + kMaxHeifConfigurationBytes;
    case HeifFault::damaged:
    case HeifFault::sizes_disagree:
    case HeifFault::several_pictures:
    case HeifFault::nested:
    case HeifFault::unchecked_coding:
    case HeifFault::too_many_items:
    case HeifFault::compressed_metadata:
    case HeifFault::not_still:
    case HeifFault::tile_alpha_depth:
    case HeifFault::overlay_offset:
      return std::nullopt;
  }
  return std::nullopt;
}

std::string heif_fault_reason(const HeifDecodeCheck& check) {
  const auto figures = [&check](const char* unit) {
    return "(" + core::group_thousands(static_cast<int64_t>(check.found)) + " " + unit + "; at most " +
           core::group_thousands(static_cast<int64_t>(check.allowed)) + ").";
  };
  switch (check.fault.value_or(HeifFault::damaged)) {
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
    case HeifFault::not_still:
      return "one of its pictures is not coded as a still picture but from other pictures.";
    case HeifFault::too_many_units:
      return "one of its pictures is coded in more units than a camera writes " + figures("units");
    case HeifFault::too_many_parameter_sets:
      return "one of its pictures repeats its coding parameters more often than a camera writes " +
             figures("parameter sets");
    case HeifFault::repeated_configuration:
      return "the coding settings it repeats for each picture come to far more than the file holds " +
             figures("bytes");
    case HeifFault::tile_alpha_depth:
      return "one of its tiles has an alpha picture of fewer bits than its colours, which cannot be "
             "put together safely.";
    case HeifFault::overlay_offset:
      return "one of its overlaid pictures starts above or left of the picture it is laid over, which "
             "cannot be put together safely.";
  }
  return "its image layout is damaged.";
}

}  // namespace photo
