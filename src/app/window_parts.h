// The program's real parts for its main window, built here and nowhere else: the window library knows
// none of them, so a window that is not given a part fails at construction instead of reaching a phone.
#pragma once

#include "window/app_window.h"
#include "window/services/plugwatch.h"

namespace startup {

// The presence probe of the program: the device adapter's listing (one device child per call, bounded
// by the listing's own 3 s limit). On Linux a listing that fails because no phone service is running
// (wirehand::is_no_phone_service_error) lists no device: usbmuxd runs only while a phone is plugged in.
plugwatch::Probe device_list_probe();

// Every real part of the window: Tk's own dialogs, the transfer engine and the scanner over the device
// adapter, the system's opener, plugwatch's monitor over device_list_probe() and load_thumbnail for the
// previews. The resource folder stays empty (beside the program).
gui::AppWindow::Options window_parts();

}  // namespace startup
