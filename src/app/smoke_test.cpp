// The smoke test's checks of the device runtime, the HEIF codec and the preview pictures.
#include <exception>
#include <string>

#include "diagnostics/diagnostics.h"
#include "app/startup.h"
#include "core/errors.h"

namespace startup {
namespace {

#ifdef _WIN32
// Apple's device service runs all the time there: a missing one is a broken installation.
constexpr bool kMissingPhoneServiceIsNormal = false;
#else
// usbmuxd is started by the system only while a phone is plugged in.
constexpr bool kMissingPhoneServiceIsNormal = true;
#endif

// The warning of a listing that reached no phone service: what stands at the service's address.
std::string phone_service_warning(const wirehand::PhoneServiceFinding& finding) {
  using State = wirehand::PhoneServiceFinding::State;
  std::string found;
  switch (finding.state) {
    case State::absent:
      found = "No phone service is running (usbmuxd starts when an iPhone or iPad is plugged in)";
      break;
    case State::not_answering:
      found = "The phone service socket " + finding.address + " exists but does not answer (" + finding.reason + ")";
      break;
    case State::answers:
      found = "The phone service socket " + finding.address + " answers, but the device list could not be read from it";
      break;
    case State::not_probed:
      found = "The phone service at " + finding.address + " (USBMUXD_SOCKET_ADDRESS) could not be reached";
      break;
  }
  return found + "; the device runtime loaded, but no devices were listed.";
}

}  // namespace

std::optional<std::string> check_runtime(const Dependencies& deps) {
  const core::Cradlebay facade = deps.load_facade();
  if (facade.NATIVE) {
    try {
      deps.list_devices();
    } catch (const std::exception& e) {
      if (!kMissingPhoneServiceIsNormal) throw;
      const std::optional<wirehand::PhoneServiceFinding> finding = deps.phone_service_failure(e);
      if (!finding) throw;
      diagnostics::Logger("main").warning("%s", phone_service_warning(*finding).c_str());
    }
  }
  std::optional<std::string> version = deps.heif_version();
  if (!facade.create_using_usbmux || !facade.AfcService)
    throw core::RuntimeError("The device protocol runtime is unavailable.");
  return version;
}

void check_thumbnail_runtime(MainWindow& app, const Dependencies& deps) {
  deps.start_picture_library();
  const std::unique_ptr<ToolkitPicture> picture = app.make_picture(RgbImage::black(2, 2));
  if (!picture || picture->width() != 2 || picture->height() != 2)
    throw core::RuntimeError("The photo preview runtime failed its startup check.");
}

}  // namespace startup
