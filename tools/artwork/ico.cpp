/*
 * Packs square RGBA pictures into a single icon file. One loop grows the directory and the image
 * data side by side, each directory entry recording its image's size and offset, and the two are
 * then written one after the other. Numbers go out low byte first. Since everything is built in
 * memory, an unsuitable picture throws before the file at the path is opened or truncated.
 */
#include "tools/artwork/ico.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>

namespace artwork {

namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// One entry's image: a BITMAPINFOHEADER of twice the height (colour rows, then the AND mask), the
// BGRA rows bottom-up and a 1-bit mask, also bottom-up, set where the picture is fully transparent.
std::string bitmap(const ambersheen::Picture& p) {
  const int side = p.width();
  // Mask rows are padded to whole 32-bit words: a side of 48 needs 6 bytes but takes 8.
  const int mask_row = ((side + 31) / 32) * 4;
  std::string out;
  put32(out, 40);
  put32(out, side);
  put32(out, side * 2);
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  // Colour and mask bytes without the 40-byte header: for a side of 16, 1024 + 64 = 1088.
  put32(out, side * side * 4 + mask_row * side);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  put32(out, 0);
  for (int y = side - 1; y >= 0; --y) {
    for (int x = 0; x < side; ++x) {
      const ambersheen::Rgba c = p.at(x, y);
      out.push_back(static_cast<char>(c.b));
      out.push_back(static_cast<char>(c.g));
      out.push_back(static_cast<char>(c.r));
      out.push_back(static_cast<char>(c.a));
    }
  }
  for (int y = side - 1; y >= 0; --y) {
    std::string row(mask_row, '\0');
    // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
    for (int x = 0; x < side; ++x)
      if (p.at(x, y).a == 0) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
    out += row;
  }
  return out;
}

}  // namespace

void write_ico(const std::vector<ambersheen::Picture>& pictures, const std::string& path) {
  std::string head, body;
  put16(head, 0);
  put16(head, 1);
  put16(head, static_cast<uint32_t>(pictures.size()));
  // Image data starts after the 6-byte header and 16 bytes per entry, so at 118 for seven
  // pictures.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(pictures.size());
  for (const auto& p : pictures) {
    if (p.bands() != 4 || p.width() != p.height() || p.width() < 1 || p.width() > 256)
      throw std::runtime_error("icon pictures must be square RGBA of 1 to 256 pixels");
    const std::string image = bitmap(p);
    // One byte cannot hold 256, so the format writes it as 0.
    head.push_back(static_cast<char>(p.width() == 256 ? 0 : p.width()));
    head.push_back(static_cast<char>(p.height() == 256 ? 0 : p.height()));
    head.push_back(0);
    head.push_back(0);
    put16(head, 1);
    put16(head, 32);
    put32(head, static_cast<uint32_t>(image.size()));
    put32(head, offset);
    offset += static_cast<uint32_t>(image.size());
    body += image;
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << head << body;
  // Closing flushes first, so the check below also catches a late write error, as well as a failed
  // open.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + path);
}

}  // namespace artwork
