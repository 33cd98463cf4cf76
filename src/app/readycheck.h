// The pre-flight check start-up runs once, 500 ms after the main window appears: is the service through
// which the device library reaches a phone usable?
//
// Linux: the usbmux daemon (usbmuxd) answers on its socket (USBMUXD_SOCKET_ADDRESS "UNIX:<path>", else
// /var/run/usbmuxd) only while a phone is plugged in, so
//   - daemon answers:                      nothing is said;
//   - no answer, usbmuxd installed:        one Activity line says the service starts with the phone;
//   - no answer, usbmuxd not installed:    one information box says how to install it.
// Windows: the same for Apple's device service (installed with Apple Devices or iTunes).
//
// Window thread only. Every probe is quick and bounded (a connect to a local socket, file look-ups), so
// the window never waits on it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/main_window.h"

namespace readycheck {

// What the check asks the system.
struct ServiceProbe {
  std::function<bool()> service_answers;
  std::function<bool()> service_installed;
};

// The running system's answers. On Linux whether the daemon answers is wirehand::find_phone_service's
// finding; a TCP address set up by the user counts as answering, so the check leaves it alone.
ServiceProbe system_probe();

void offer_driver_setup(startup::MainWindow& window);
void offer_driver_setup(startup::MainWindow& window, const ServiceProbe& probe);

// The texts the check shows.
inline constexpr const char* kMissingServiceTitle = "Phone service not installed";
extern const char* const kMissingServiceMessage;
extern const char* const kServiceIdleLine;

#ifndef _WIN32
// True when an executable file named `name` stands in one of `folders`.
bool executable_in(const std::string& name, const std::vector<std::filesystem::path>& folders);
#endif

}  // namespace readycheck
