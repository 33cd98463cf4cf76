// The program's main window (gui::AppWindow) as start-up sees it: each call forwarded to the window.
#pragma once

#include <memory>

#include "app/main_window.h"

namespace startup {

// Builds the program's main window on the calling thread, which becomes the window's thread.
std::unique_ptr<MainWindow> make_app_window();

}  // namespace startup
