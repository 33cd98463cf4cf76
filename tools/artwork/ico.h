// Writes a Windows icon file (.ico) with one 32-bit BGRA bitmap entry per picture.
#pragma once

#include <string>
#include <vector>

#include "window/services/paint.h"

namespace artwork {

// `pictures` are square RGBA pictures of 1 to 256 pixels. Throws std::runtime_error when the file
// cannot be written.
void write_ico(const std::vector<ambersheen::Picture>& pictures, const std::string& path);

}  // namespace artwork
