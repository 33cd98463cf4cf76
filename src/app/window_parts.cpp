#include "app/window_parts.h"

#include <exception>
#include <memory>
#include <vector>

#include "device/adapter.h"
#include "scan/rollsift.h"
#include "window/plugwatch_presence.h"
#include "window/scan_job.h"
#include "window/services/thumbnails.h"
#include "window/tk/dialogs.h"
#include "window/transfer_coordinator.h"

namespace startup {

plugwatch::Probe device_list_probe() {
#ifdef _WIN32
  return [] { return wirehand::list_devices(); };
#else
  return [] {
    try {
      return wirehand::list_devices();
    } catch (const std::exception& e) {
      // usbmuxd exits when the last phone is removed and takes its socket with it: with no phone
      // service running, no phone is there.
      if (wirehand::is_no_phone_service_error(e)) return std::vector<core::DeviceEntry>{};
      throw;
    }
  };
#endif
}

gui::AppWindow::Options window_parts() {
  gui::AppWindow::Options options;
  options.dialogs = [](tk::Interp& interp) -> std::shared_ptr<tk::Dialogs> {
    return std::make_shared<tk::TkDialogs>(interp, ".");
  };
  options.engine = gui::make_engine(cradlebay::facade());
  options.opener = gui::make_system_opener();
  // The scanner without a progress callback.
  options.scan = [](const gui::ScanLog& log, const gui::ScanStats& stats, const gui::ScanFilter& filter,
                    const core::EventPtr& stop) {
    return rollsift::scan_media_afc(cradlebay::facade(), nullptr, log, stats, filter.pred, stop);
  };
  options.presence = gui::plugwatch_presence_factory(device_list_probe());
  options.thumbnail_decoder = [](const std::string& path) { return thumbnails::load_thumbnail(path); };
  return options;
}

}  // namespace startup
