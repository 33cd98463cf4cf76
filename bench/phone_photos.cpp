/*
 * Names and writes a set of distinct HEIC files from one photo.
 */
#include "phone_photos.h"

#include <cstdint>
#include <cstdio>

#include "transfer/heic_fixtures.h"

namespace bench {

std::string camera_name(long index, const std::string& extension) {
  char name[64];
  // Index 998 gives 100APPLE/IMG_0999 and index 999 starts 101APPLE/IMG_0001, since the number
  // within a folder runs from 1 to 999.
  std::snprintf(name, sizeof name, "%ldAPPLE/IMG_%04ld.", 100 + index / 999, index % 999 + 1);
  return name + extension;
}

void write_heic_copies(const std::filesystem::path& dcim, const std::string& photo, long files) {
  for (long i = 0; i < files; ++i) {
    std::string bytes = photo;
    bytes += heic_fixtures::box("free", heic_fixtures::be(static_cast<uint64_t>(i), 8));
    heic_fixtures::write_file(dcim / camera_name(i, "HEIC"), bytes);
  }
}

}  // namespace bench
