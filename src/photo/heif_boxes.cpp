#include "photo/heif_boxes.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"

namespace photo {

void heif_layout_damaged() { throw core::RuntimeError("Cannot read the HEIC photo: its image layout is damaged."); }

uint64_t heif_field(std::string_view bytes) {
  uint64_t value = 0;
  for (const char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

namespace {

// libheif's own limits on an item list; it refuses a file beyond them.
constexpr uint64_t kMaxLocatedItems = 20000;
constexpr uint64_t kMaxExtents = 32;

// Reads big-endian fields from a piece of a box; running past its end means a damaged box.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  size_t left() const { return data_.size(); }
  std::string_view take(uint64_t n) {
    if (n > data_.size()) heif_layout_damaged();
    const std::string_view out = data_.substr(0, static_cast<size_t>(n));
    data_.remove_prefix(static_cast<size_t>(n));
    return out;
  }
  uint64_t uint(size_t bytes) { return heif_field(take(bytes)); }  // 0 to 8 bytes
  // A full box's version; its flags are returned through `flags` when asked for.
  unsigned version(uint64_t* flags = nullptr) {
    const auto v = static_cast<unsigned>(uint(1));
    const uint64_t f = uint(3);
    if (flags) *flags = f;
    return v;
  }
  // A string ended by a zero byte (or by the end of the data), without the zero.
  std::string_view text() {
    const size_t end = std::min(data_.find('\0'), data_.size());
    const std::string_view out = take(end);
    if (!data_.empty()) take(1);
    return out;
  }

 private:
  std::string_view data_;
};

struct Box {
  std::string_view type;
  std::string_view payload;
};

// The next box of a container (size 0 runs to the container's end, size 1 has a 64-bit size).
Box next_box(Cursor& c) {
  const uint64_t size32 = c.uint(4);
  const std::string_view type = c.take(4);
  uint64_t header = 8;
  uint64_t size = size32;
  if (size32 == 1) {
    size = c.uint(8);
    header = 16;
  } else if (size32 == 0) {
    size = header + c.left();
  }
  if (size < header) heif_layout_damaged();
  return {type, c.take(size - header)};
}

// The boxes of a container, in order.
std::vector<Box> children(std::string_view payload) {
  std::vector<Box> out;
  Cursor c(payload);
  while (!c.empty()) out.push_back(next_box(c));
  return out;
}

// The first box of a kind among a container's boxes; its payload is "" and its type "" when none.
Box first(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& box : boxes)
    if (box.type == type) return box;
  return {};
}

// The payload of the file's top-level "meta" box; "" when it has none (libheif refuses such a file).
// libheif reads the top-level boxes until one cannot be read and keeps the last "meta" it met, so a
// second one is refused; a box that runs past the end of the file ends the reading, as in libheif.
std::string_view meta_payload(std::string_view file) {
  std::string_view meta;
  bool found = false;
  Cursor c(file);
  while (c.left() >= 8) {
    Cursor head(file.substr(file.size() - c.left(), 16));
    uint64_t size = head.uint(4);
    const std::string_view type = head.take(4);
    uint64_t header = 8;
    if (size == 1) {
      size = head.uint(8);
      header = 16;
    } else if (size == 0) {
      size = c.left();
    }
    if (size < header || size > c.left()) {
      if (found) break;
      heif_layout_damaged();
    }
    const std::string_view box = c.take(size);
    if (type == "meta") {
      if (found) heif_layout_damaged();
      found = true;
      meta = box.substr(header);
    }
  }
  return meta;
}

// An "iloc" field of `size` bytes; libheif 1.15 reads fields of 4 and 8 bytes only.
uint64_t field(Cursor& c, uint64_t size) {
  if (size != 0 && size != 4 && size != 8) heif_layout_damaged();
  return c.uint(static_cast<size_t>(size));
}

std::map<uint32_t, HeifItems::Location> parse_iloc(std::string_view payload, size_t& entries) {
  Cursor c(payload);
  const unsigned version = c.version();
  if (version > 2) heif_layout_damaged();
  const uint64_t sizes = c.uint(2);
  const uint64_t offset_size = (sizes >> 12) & 0xF;
  const uint64_t length_size = (sizes >> 8) & 0xF;
  const uint64_t base_size = (sizes >> 4) & 0xF;
  const uint64_t index_size = sizes & 0xF;
  // The standard has an index in version 1 too; libheif 1.15 reads it in version 2 only.
  if (version == 1 && index_size != 0) heif_layout_damaged();
  const uint64_t count = c.uint(version < 2 ? 2 : 4);
  if (count > kMaxLocatedItems) heif_layout_damaged();
  entries = static_cast<size_t>(count);
  std::map<uint32_t, HeifItems::Location> out;
  for (uint64_t i = 0; i < count; ++i) {
    const auto item = static_cast<uint32_t>(c.uint(version < 2 ? 2 : 4));
    HeifItems::Location l;
    if (version >= 1) l.method = static_cast<unsigned>(c.uint(2) & 0xF);
    c.uint(2);  // data reference index
    l.base = field(c, base_size);
    const uint64_t extents = c.uint(2);
    if (extents > kMaxExtents) heif_layout_damaged();
    for (uint64_t e = 0; e < extents; ++e) {
      if (version == 2) field(c, index_size);
      HeifItems::Extent extent;
      extent.offset = field(c, offset_size);
      extent.length = field(c, length_size);
      l.extents.push_back(extent);
    }
    out.emplace(item, std::move(l));  // libheif uses an item's first location
  }
  return out;
}

// The item types of an "iinf" box, the first "infe" of each item winning (as in libheif, which reads no
// entry at all when the count is 0), and the items it marks hidden (flag 1). `deflated` is set when an
// item's data is compressed: libheif inflates a "mime" item whose content encoding is "deflate" when it
// reads the file.
std::map<uint32_t, std::string_view> parse_iinf(std::string_view payload, size_t& entries, bool& deflated,
                                                std::set<uint32_t>& hidden) {
  Cursor c(payload);
  const unsigned version = c.version();
  std::map<uint32_t, std::string_view> out;
  if (c.uint(version == 0 ? 2 : 4) == 0) return out;
  while (!c.empty()) {
    const Box entry = next_box(c);
    if (entry.type != "infe") continue;
    ++entries;
    Cursor e(entry.payload);
    uint64_t flags = 0;
    const unsigned entry_version = e.version(&flags);
    if (entry_version < 2) {
      out.emplace(static_cast<uint32_t>(e.uint(2)), std::string_view());  // no item type
      continue;
    }
    const auto id = static_cast<uint32_t>(e.uint(entry_version == 2 ? 2 : 4));
    e.uint(2);  // protection index
    const std::string_view type = e.take(4);
    if (out.emplace(id, type == std::string_view("\0\0\0\0", 4) ? std::string_view() : type).second && (flags & 1))
      hidden.insert(id);
    if (type == "mime") {
      e.text();  // name
      e.text();  // content type
      if (e.text() == "deflate") deflated = true;
    }
  }
  return out;
}

// An "ipma" box's association lists, appended to `out` (an item's first list wins, as in libheif).
void parse_ipma(std::string_view payload, std::map<uint32_t, std::vector<uint32_t>>& out, size_t& entries) {
  Cursor c(payload);
  uint64_t flags = 0;
  const unsigned version = c.version(&flags);
  const uint64_t count = c.uint(4);
  for (uint64_t i = 0; i < count && !c.empty(); ++i) {
    const auto item = static_cast<uint32_t>(c.uint(version < 1 ? 2 : 4));
    const uint64_t associations = c.uint(1);
    std::vector<uint32_t> indices;
    for (uint64_t k = 0; k < associations; ++k)
      indices.push_back(static_cast<uint32_t>((flags & 1) ? c.uint(2) & 0x7FFF : c.uint(1) & 0x7F));
    out.emplace(item, std::move(indices));
    ++entries;
  }
}

// An "iref" box's references. libheif reads each reference's fields one after the other whatever its
// box says its size is; a reference whose size disagrees with its fields could be read two ways. A
// thumbnail or an auxiliary picture belongs to one image, or libheif refuses the file.
std::vector<HeifItems::Reference> parse_iref(std::string_view payload) {
  Cursor c(payload);
  const size_t id_size = c.version() == 0 ? 2 : 4;
  std::vector<HeifItems::Reference> out;
  while (!c.empty()) {
    const size_t start = c.left();
    uint64_t size = c.uint(4);
    HeifItems::Reference r;
    r.type = c.take(4);
    if (size == 1) size = c.uint(8);
    r.from = static_cast<uint32_t>(c.uint(id_size));
    const uint64_t count = c.uint(2);
    for (uint64_t i = 0; i < count; ++i) r.to.push_back(static_cast<uint32_t>(c.uint(id_size)));
    if (size != start - c.left() || ((r.type == "thmb" || r.type == "auxl") && r.to.size() != 1)) heif_layout_damaged();
    out.push_back(std::move(r));
  }
  return out;
}

uint64_t checked_add(uint64_t a, uint64_t b) {
  if (b > UINT64_MAX - a) heif_layout_damaged();
  return a + b;
}

}  // namespace

HeifItems::HeifItems(std::string_view file) : file_(file) {
  const std::string_view meta = meta_payload(file);
  if (meta.empty()) return;
  Cursor c(meta);
  c.version();
  const std::vector<Box> boxes = children(meta.substr(4));
  if (const Box pitm = first(boxes, "pitm"); !pitm.type.empty()) {
    Cursor p(pitm.payload);
    primary_ = static_cast<uint32_t>(p.uint(p.version() == 0 ? 2 : 4));
  }
  size_t items = 0, locations = 0, associations = 0;
  if (const Box iinf = first(boxes, "iinf"); !iinf.type.empty()) types_ = parse_iinf(iinf.payload, items, deflated_, hidden_);
  if (const Box iloc = first(boxes, "iloc"); !iloc.type.empty()) locations_ = parse_iloc(iloc.payload, locations);
  idat_ = first(boxes, "idat").payload;
  if (const Box iref = first(boxes, "iref"); !iref.type.empty()) references_ = parse_iref(iref.payload);
  if (const Box iprp = first(boxes, "iprp"); !iprp.type.empty()) {
    const std::vector<Box> properties = children(iprp.payload);
    for (const Box& box : children(first(properties, "ipco").payload))
      ipco_.push_back({box.type, box.payload, static_cast<uint32_t>(ipco_.size() + 1)});
    for (const Box& box : properties)
      if (box.type == "ipma") parse_ipma(box.payload, associations_, associations);
  }
  longest_list_ = std::max({items, locations, associations, references_.size()});

  // Every item's data is copied when libheif opens the file; in all, it may not pass the file's size.
  uint64_t total = 0;
  for (const auto& [item, type] : types_) {
    const auto it = locations_.find(item);
    if (it == locations_.end()) continue;
    for (const Extent& e : it->second.extents) {
      total = checked_add(total, e.length);
      const uint64_t end = checked_add(checked_add(it->second.base, e.offset), e.length);
      if (end > (it->second.method == 1 ? idat_.size() : file_.size())) heif_layout_damaged();
    }
    if (it->second.method > 1) heif_layout_damaged();  // libheif reads no other construction method
  }
  if (total > file_.size()) heif_layout_damaged();
}

std::vector<uint32_t> HeifItems::items() const {
  std::vector<uint32_t> out;
  for (const auto& [item, type] : types_) out.push_back(item);
  return out;
}

std::string_view HeifItems::type(uint32_t item) const {
  const auto it = types_.find(item);
  return it == types_.end() ? std::string_view() : it->second;
}

bool HeifItems::is_image(uint32_t item) const {
  const std::string_view t = type(item);
  return t == "hvc1" || t == "grid" || t == "iden" || t == "iovl" || t == "av01" || t == "vvc1";
}

std::vector<HeifProperty> HeifItems::properties(uint32_t item) const {
  std::vector<HeifProperty> out;
  const auto it = associations_.find(item);
  if (it == associations_.end()) return out;
  for (const uint32_t index : it->second) {
    if (index > ipco_.size()) heif_layout_damaged();
    if (index > 0) out.push_back(ipco_[index - 1]);
  }
  return out;
}

std::vector<uint32_t> HeifItems::references(uint32_t from, std::string_view type) const {
  for (const Reference& r : references_)
    if (r.from == from && r.type == type) return r.to;
  return {};
}

std::vector<uint32_t> HeifItems::referring(std::string_view type, uint32_t to) const {
  std::vector<uint32_t> out;
  for (const Reference& r : references_)
    if (r.type == type && std::find(r.to.begin(), r.to.end(), to) != r.to.end()) out.push_back(r.from);
  return out;
}

std::string HeifItems::data(uint32_t item, size_t limit) const {
  std::string out;
  const auto it = locations_.find(item);
  if (it == locations_.end()) return out;
  const std::string_view source = it->second.method == 1 ? idat_ : file_;
  for (const Extent& e : it->second.extents) {
    if (out.size() >= limit) break;
    // Within the source, as the constructor made sure.
    const auto start = static_cast<size_t>(it->second.base + e.offset);
    const size_t n = static_cast<size_t>(std::min<uint64_t>(e.length, limit - out.size()));
    out.append(source.substr(start, n));
  }
  return out;
}

}  // namespace photo
