/*
 * Puts up to two questions to a probe and turns the answers into silence, an Activity line or a
 * modal box. The wording is chosen at compile time for the platform, while the decision itself is
 * shared.
 */
#include "app/readycheck.h"

#include "diagnostics/diagnostics.h"

namespace readycheck {
namespace {

const diagnostics::Logger& logger() {
  // Built on the first call, so it does not depend on the initialization order of other files'
  // statics.
  static const diagnostics::Logger log("readycheck");
  return log;
}

}  // namespace

#ifdef _WIN32
const char* const kMissingServiceMessage =
    "Varnelo reaches your iPhone or iPad through Apple's device service, which is not installed on this "
    "computer.\n\nInstall Apple Devices (or iTunes) from the Microsoft Store, then connect and unlock your "
    "device.";
const char* const kServiceIdleLine =
    "Apple's device service is installed but not running; it starts when you connect your iPhone or iPad.";
#else
const char* const kMissingServiceMessage =
    "Varnelo reaches your iPhone or iPad through the phone service usbmuxd, which is not installed on this "
    "computer.\n\nInstall the Debian package usbmuxd, for example with:\n\n    sudo apt install usbmuxd\n\n"
    "then connect and unlock your device.";
const char* const kServiceIdleLine =
    "The phone service (usbmuxd) is installed; it starts when you connect your iPhone or iPad.";
#endif

void offer_driver_setup(startup::MainWindow& window) { offer_driver_setup(window, system_probe()); }

void offer_driver_setup(startup::MainWindow& window, const ServiceProbe& probe) {
  if (probe.service_answers()) return;
  // Asked only after the service failed to answer; installed but idle needs no action, so a log
  // line suffices and no box interrupts.
  if (probe.service_installed()) {
    window.append_log(kServiceIdleLine, gui::ActivityTag::info);
    return;
  }
  // Logged before the box, since show_info returns only once the user dismisses it.
  logger().warning("The phone service is not installed; told the user how to install it.");
  window.show_info(kMissingServiceTitle, kMissingServiceMessage);
}

}  // namespace readycheck
