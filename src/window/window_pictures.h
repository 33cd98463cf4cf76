// The window's own pictures: the theme's surfaces, the sidebar's mark and step icons, and the header
// banner's canvas state. The interpreter owns each picture, so all of them go before it.
#pragma once

#include <memory>
#include <vector>

#include "window/services/ambersheen.h"
#include "window/tk/tk.h"

namespace gui {

struct WindowPictures {
  std::vector<tk::Photo> theme;  // the theme's surfaces, kept while the styles use them
  tk::Photo mark;                // the maker's mark in the sidebar (on X11 also the window's icon)
  std::vector<tk::Photo> steps;  // the sidebar's step icons
  std::unique_ptr<ambersheen::HeaderCanvas> header;
};

}  // namespace gui
