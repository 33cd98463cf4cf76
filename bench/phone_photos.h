// A phone's camera folder as the benchmarks write it: files named as a camera names its photos, 999
// to a folder (100APPLE/IMG_0001.JPG ... 100APPLE/IMG_0999.JPG, 101APPLE/IMG_0001.JPG ...).
#pragma once

#include <filesystem>
#include <string>

namespace bench {

// The path, relative to the camera folder, of its photo number `index` (from 0) with `extension`
// ("JPG", "HEIC").
std::string camera_name(long index, const std::string& extension);

// `files` copies of the HEIC photo `photo` under `dcim`, named as camera_name says, each followed by
// a "free" box holding the file's number, so that no two files are alike. Throws std::runtime_error
// when a file cannot be written.
void write_heic_copies(const std::filesystem::path& dcim, const std::string& photo, long files);

}  // namespace bench
