// The program's start-up: what main() does, with every outside part passed in, so that each branch can
// be run in a test process.
//
//   int main(int argc, char** argv) {
//     const int code = startup::run(argc, argv, startup::program_dependencies());
//     startup::finish_process(code);   // never returns
//   }
//
// run() in order: a process started as a device child serves its channel and ends (nothing else runs,
// not even the parser); the environment is settled, so that no variable changes once a thread runs;
// the command line (help: exit 0, rejected: exit 2, both before any log exists); setup_logging() and
// the hooks for uncaught errors; the start line "Varnelo starting (…)."; then, in one guard, the smoke
// test or the window with the pre-flight check 500 ms later and the event loop.
// Any error in the guard is logged as "Application startup or event loop failed.", shown in the
// start-up error dialog unless in smoke-test mode, and gives 1; otherwise "Varnelo closed." and 0.
//
// Main thread only; run() starts no thread of its own.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "core/device_api.h"
#include "device/phone_service.h"

namespace startup {

inline constexpr int kPreflightDelayMs = 500;

// The pre-flight check that runs once on the window's timer.
using PreflightRoutine = std::function<void(MainWindow& window)>;

struct Dependencies {
  // Sets every environment variable that a library would otherwise set while other threads read the
  // environment (vips_runtime::settle_environment); called first, before any thread starts.
  std::function<void()> settle_environment;
  // The device-backend facade; start-up reads NATIVE and requires create_using_usbmux and AfcService.
  std::function<core::Cradlebay()> load_facade;
  // The device adapter's own listing (one device child, 3-second limit); called only when NATIVE.
  std::function<std::vector<core::DeviceEntry>()> list_devices;
  // When an error of list_devices means only that it could reach no phone service (usbmux daemon),
  // what stands at the service's address; nullopt for every other error (wirehand::phone_service_failure).
  std::function<std::optional<wirehand::PhoneServiceFinding>(const std::exception& error)> phone_service_failure;
  // The HEIF codec's version text, or none when it reports none.
  std::function<std::optional<std::string>()> heif_version;
  // Builds the main window; throws when it cannot.
  std::function<std::unique_ptr<MainWindow>()> create_app;
  // Loads and starts the image library the previews and the header banner are made with (the window
  // shows its first frame without it); throws core::RuntimeError when it cannot.
  std::function<void()> start_picture_library;
  // Loads the pre-flight routine (readycheck's offer_driver_setup); throws when it cannot.
  std::function<PreflightRoutine()> load_preflight;
  // The toolkit's modal error box, without a parent; throws when it cannot be shown.
  std::function<void(const std::string& title, const std::string& message)> show_error_box;
  // The diagnostic log's path (diagnostics::get_log_path).
  std::function<std::optional<std::filesystem::path>()> log_path;
};

// The program's own parts: the device adapter, the HEIF codec's version (asked of a decode child), the main
// window (gui::AppWindow) and the Tk error box.
Dependencies program_dependencies();

// argv[0] is the program; argv[1..] are the arguments the parser reads.
int run(int argc, char** argv, const Dependencies& deps);

// The start line's text in parentheses: the build's name and version and its compiler.
std::string build_description();

// The smoke test's device and codec check; returns the codec's version text. On Linux, when the listing
// fails only because it could reach no phone service (the daemon starts with a plugged-in phone), a
// warning says what stands at the service's address ("No phone service is running (…)" when nothing
// does) and the check passes. Throws core::RuntimeError "The device protocol runtime is
// unavailable." when the facade lacks create_using_usbmux or AfcService; listing errors pass on.
std::optional<std::string> check_runtime(const Dependencies& deps);
// The smoke test's preview check: the image library starts (its error passes on), and a black 2×2
// picture in the window's toolkit must come out 2×2, else core::RuntimeError "The photo preview
// runtime failed its startup check.".
void check_thumbnail_runtime(MainWindow& app, const Dependencies& deps);

// The start-up error dialog: "Unable to start Varnelo" with "Varnelo could not start.\n\n", the error's
// text and the log's path (or the sentence that there is none). When the box cannot be shown, the
// message goes to standard error when there is one. Never throws.
void show_startup_error(const std::exception_ptr& error, const Dependencies& deps);
// The dialog's message for an error text and a log path.
std::string startup_error_message(const std::string& error_text, const std::optional<std::filesystem::path>& log_path);

// The end of the process after run(): the device children are ended and the process exits with `code`
// without running static destructors (detached threads may still be inside a library). Every log
// record is already written with its own write, so nothing is left to flush.
[[noreturn]] void finish_process(int code);

}  // namespace startup
