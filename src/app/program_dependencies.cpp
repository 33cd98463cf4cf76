// The program's own parts behind start-up's dependencies.
#include "app/app_window_adapter.h"
#include "diagnostics/diagnostics.h"
#include "app/error_box.h"
#include "app/readycheck.h"
#include "app/startup.h"
#include "core/child_process.h"
#include "core/errors.h"
#include "device/adapter.h"
#include "device/phone_service.h"
#include "photo/decode_child.h"
#include "photo/vips_runtime.h"

namespace startup {

// Only fills in callables: no library is started, no device listed and no window built until
// start-up invokes the matching member.
Dependencies program_dependencies() {
  Dependencies deps;
  deps.settle_environment = vips_runtime::settle_environment;
  deps.load_facade = [] { return cradlebay::facade(); };
  deps.list_devices = [] { return wirehand::list_devices(); };
  deps.phone_service_failure = [](const std::exception& e) { return wirehand::phone_service_failure(e); };
  deps.heif_version = []() -> std::optional<std::string> {
    // Asked of a decode child: the program's own process does not load libheif.
    std::string version = photo::describe_decoder().libheif_version;
    // An empty version string becomes nullopt, so the caller tests for presence and not for an
    // empty text.
    if (version.empty()) return std::nullopt;
    return version;
  };
  deps.create_app = make_app_window;
  deps.start_picture_library = [] { vips_runtime::ensure_started(); };
  // Two steps: this call only hands back the routine, and the probes run when that routine is
  // given the window.
  deps.load_preflight = []() -> PreflightRoutine {
    return [](MainWindow& window) { readycheck::offer_driver_setup(window); };
  };
  deps.show_error_box = show_toolkit_error_box;
  deps.log_path = diagnostics::get_log_path;
  return deps;
}

// Children are ended first because nothing here runs after _Exit, which skips static destructors
// and atexit handlers.
void finish_process(int code) {
  core::end_all_children();
  std::_Exit(code);
}

}  // namespace startup
