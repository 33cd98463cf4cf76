#include "transfer/heif_boxes.h"

#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "core/errors.h"

namespace copyloom {
namespace {

[[noreturn]] void damaged() { throw core::RuntimeError("Cannot read the HEIC photo: its image layout is damaged."); }

// The item list, locations and references of a phone's photo take a few kilobytes; a header far
// larger than this is not a photo worth reading.
constexpr uint64_t kMaxMetaBytes = 64ull << 20;

// Reads big-endian fields from a piece of a box; running past its end means a damaged box.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }
  size_t left() const { return data_.size(); }
  std::string_view take(uint64_t n) {
    if (n > data_.size()) damaged();
    const std::string_view out = data_.substr(0, static_cast<size_t>(n));
    data_.remove_prefix(static_cast<size_t>(n));
    return out;
  }
  uint64_t uint(size_t bytes) {  // 0 to 8 bytes
    uint64_t value = 0;
    for (const char c : take(bytes)) value = (value << 8) | static_cast<unsigned char>(c);
    return value;
  }
  // A full box's version; its flags are skipped.
  unsigned version() {
    const auto v = static_cast<unsigned>(uint(1));
    take(3);
    return v;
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
  if (size < header) damaged();
  return {type, c.take(size - header)};
}

uint64_t checked_add(uint64_t a, uint64_t b) {
  if (b > UINT64_MAX - a) damaged();
  return a + b;
}

// The file the boxes are read from: its size, and up to `size` bytes from `offset` (fewer at its end).
struct FileBytes {
  uint64_t size = 0;
  std::function<std::string(uint64_t offset, size_t size)> read;
};

std::string read_at(const FileBytes& file, uint64_t offset, size_t size) {
  if (offset > static_cast<uint64_t>(INT64_MAX)) damaged();
  return file.read(offset, size);
}

// The payload of the file's first top-level "meta" box; "" when it has none (libheif refuses such a
// file itself).
std::string meta_payload(const FileBytes& file) {
  const uint64_t file_size = file.size;
  uint64_t offset = 0;
  while (file_size - offset >= 8) {
    const std::string head = read_at(file, offset, 16);
    Cursor c(head);
    uint64_t size = c.uint(4);
    const std::string_view type = c.take(4);
    uint64_t header = 8;
    if (size == 1) {
      size = c.uint(8);
      header = 16;
    } else if (size == 0) {
      size = file_size - offset;
    }
    if (size < header || size > file_size - offset) damaged();
    if (type == "meta") {
      if (size - header > kMaxMetaBytes) damaged();
      return read_at(file, offset + header, static_cast<size_t>(size - header));
    }
    offset += size;
  }
  return "";
}

struct Location {
  uint32_t item = 0;
  unsigned method = 0;  // 0: in the file, 1: in the "idat" box
  uint64_t base = 0;
  std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length (0: to the end)
};

std::vector<Location> parse_iloc(std::string_view payload) {
  Cursor c(payload);
  const unsigned version = c.version();
  if (version > 2) damaged();
  const uint64_t sizes = c.uint(2);
  const size_t offset_size = (sizes >> 12) & 0xF;
  const size_t length_size = (sizes >> 8) & 0xF;
  const size_t base_size = (sizes >> 4) & 0xF;
  const size_t index_size = version >= 1 ? sizes & 0xF : 0;
  if (offset_size > 8 || length_size > 8 || base_size > 8 || index_size > 8) damaged();
  const uint64_t count = c.uint(version < 2 ? 2 : 4);
  std::vector<Location> out;
  for (uint64_t i = 0; i < count; ++i) {
    Location l;
    l.item = static_cast<uint32_t>(c.uint(version < 2 ? 2 : 4));
    if (version >= 1) l.method = static_cast<unsigned>(c.uint(2) & 0xF);
    c.uint(2);  // data reference index
    l.base = c.uint(base_size);
    const uint64_t extents = c.uint(2);
    for (uint64_t e = 0; e < extents; ++e) {
      c.uint(index_size);
      const uint64_t offset = c.uint(offset_size);
      l.extents.emplace_back(offset, c.uint(length_size));
    }
    out.push_back(std::move(l));
  }
  return out;
}

// The first `want` bytes of an item's data (fewer when it holds fewer).
std::string item_head(const Location& l, std::string_view idat, size_t want, const FileBytes& file) {
  std::string out;
  for (const auto& [offset, length] : l.extents) {
    if (out.size() >= want) break;
    const uint64_t start = checked_add(l.base, offset);
    const size_t need = want - out.size();
    const size_t n = length == 0 || length > need ? need : static_cast<size_t>(length);
    if (l.method == 0) {
      out += read_at(file, start, n);
    } else if (l.method == 1) {
      if (start > idat.size()) damaged();
      out += idat.substr(static_cast<size_t>(start), n);
    } else {
      damaged();
    }
  }
  return out;
}

// A grid's data: version, flags, rows - 1, columns - 1, then the canvas in 16-bit fields, or 32-bit
// ones when flag 1 is set. An overlay's: version, flags, four 16-bit fill values, then the canvas.
HeifCanvas canvas_of(uint32_t item, std::string_view type, const std::string& head) {
  Cursor c(head);
  c.uint(1);
  const uint64_t flags = c.uint(1);
  if (type == "grid") {
    c.uint(2);
  } else {
    c.take(8);
  }
  const size_t field = (flags & 1) ? 4 : 2;
  HeifCanvas canvas;
  canvas.item = item;
  canvas.width = c.uint(field);
  canvas.height = c.uint(field);
  return canvas;
}

HeifComposition composition_of(const FileBytes& file) {
  const std::string meta = meta_payload(file);
  HeifComposition out;
  if (meta.empty()) return out;

  std::vector<std::pair<uint32_t, std::string_view>> items;  // id, type
  std::vector<Location> locations;
  std::vector<std::pair<uint32_t, uint32_t>> inputs;  // "dimg": from, to
  std::string_view idat;
  Cursor c(meta);
  c.version();
  while (!c.empty()) {
    const Box box = next_box(c);
    Cursor b(box.payload);
    if (box.type == "iinf") {
      const unsigned version = b.version();
      b.uint(version == 0 ? 2 : 4);  // the count; every entry box is read
      while (!b.empty()) {
        const Box entry = next_box(b);
        if (entry.type != "infe") continue;
        Cursor e(entry.payload);
        const unsigned entry_version = e.version();
        if (entry_version < 2) continue;  // no item type
        const auto id = static_cast<uint32_t>(e.uint(entry_version == 2 ? 2 : 4));
        e.uint(2);  // protection index
        items.emplace_back(id, e.take(4));
      }
    } else if (box.type == "iloc") {
      locations = parse_iloc(box.payload);
    } else if (box.type == "idat") {
      if (idat.empty()) idat = box.payload;
    } else if (box.type == "iref") {
      const size_t id_size = b.version() == 0 ? 2 : 4;
      while (!b.empty()) {
        const Box reference = next_box(b);
        if (reference.type != "dimg") continue;
        Cursor r(reference.payload);
        const auto from = static_cast<uint32_t>(r.uint(id_size));
        const uint64_t count = r.uint(2);
        for (uint64_t i = 0; i < count; ++i) inputs.emplace_back(from, static_cast<uint32_t>(r.uint(id_size)));
      }
    }
  }

  // Indexed by item, so a file of many items (or of one item listed many times) costs no more than
  // its size.
  constexpr unsigned kGrid = 1, kOverlay = 2, kIdentity = 4;
  std::map<uint32_t, unsigned> kinds;
  for (const auto& [id, type] : items)
    kinds[id] |= type == "grid" ? kGrid : type == "iovl" ? kOverlay : type == "iden" ? kIdentity : 0u;
  std::multimap<uint32_t, const Location*> located;
  for (const Location& l : locations) located.emplace(l.item, &l);

  for (const auto& [id, kind] : kinds) {
    if ((kind & (kGrid | kOverlay)) == 0) continue;
    const auto [first, last] = located.equal_range(id);
    if (first == last) damaged();
    for (auto it = first; it != last; ++it) {
      const Location& l = *it->second;
      if (kind & kGrid) out.canvases.push_back(canvas_of(id, "grid", item_head(l, idat, 12, file)));
      if (kind & kOverlay) out.canvases.push_back(canvas_of(id, "iovl", item_head(l, idat, 18, file)));
    }
  }
  auto kind_of = [&kinds](uint32_t id) {
    const auto it = kinds.find(id);
    return it == kinds.end() ? 0u : it->second;
  };
  for (const auto& [from, to] : inputs) {
    if ((kind_of(from) & (kGrid | kOverlay)) != 0 && kind_of(to) != 0) out.nested = true;
  }
  return out;
}

}  // namespace

HeifComposition read_heif_composition(std::string_view file) {
  return composition_of({file.size(), [file](uint64_t offset, size_t size) {
                           return offset >= file.size() ? std::string() : std::string(file.substr(offset, size));
                         }});
}

}  // namespace copyloom
