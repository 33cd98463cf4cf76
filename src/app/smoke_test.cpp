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

}  // namespace

std::optional<std::string> check_runtime(const Dependencies& deps) {
  const core::Cradlebay facade = deps.load_facade();
  if (facade.NATIVE) {
    try {
      deps.list_devices();
    } catch (const std::exception& e) {
      if (!kMissingPhoneServiceIsNormal || !deps.is_no_phone_service_error(e)) throw;
      diagnostics::Logger("main").warning(
          "No phone service is running (usbmuxd starts when an iPhone or iPad is plugged in); the device "
          "runtime loaded, but no devices were listed.");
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
