/*
 * Takes the process from its arguments to an exit code. run() first lets a child mode take over,
 * then parses the command line, sets up logging and enters one guard around either the smoke test
 * or the real window. Both branches fill the same window pointer and report failure by throwing,
 * so a single handler logs the error and returns 1. The outside parts come in through
 * Dependencies, apart from the child modes and the logging, which are called directly.
 */
#include "app/startup.h"

#include <string>
#include <vector>

#include "app/command_line.h"
#include "diagnostics/diagnostics.h"
#include "core/errors.h"
#include "device/child_main.h"
#include "photo/decode_child_main.h"
#include "store/ledgermoss.h"

#ifndef VARNELO_VERSION
#define VARNELO_VERSION "unknown"
#endif

namespace startup {
namespace {

const diagnostics::Logger& logger() {
  // Built on first use, which in run() comes after setup_logging().
  static const diagnostics::Logger log("main");
  return log;
}

constexpr const char* kFailedLine = "Application startup or event loop failed.";

std::unique_ptr<MainWindow> create_app(const Dependencies& deps) {
  std::unique_ptr<MainWindow> window = deps.create_app();
  // A null window becomes an exception here, so callers may dereference the result unchecked.
  if (!window) throw core::RuntimeError("The main window could not be created.");
  return window;
}

void run_window(MainWindow& window, const Dependencies& deps) {
  // Loaded before the event loop, so a failure to load is a start-up error, while a failure of the
  // check itself goes to the window.
  const PreflightRoutine preflight = deps.load_preflight();
  window.after(kPreflightDelayMs, [&window, preflight] {
    // The pre-flight check is a window callback like any other: its error is the window's to report,
    // and the window goes on.
    try {
      preflight(window);
    } catch (...) {
      window.report_callback_exception(std::current_exception());
    }
  });
  window.mainloop();
}

void run_smoke_test(std::unique_ptr<MainWindow>& window, const Dependencies& deps) {
  // Runs before the window exists, so a runtime failure is reported without needing a display.
  const std::optional<std::string> version = check_runtime(deps);
  logger().info("Runtime imports verified; HEIF codec: %s", version ? version->c_str() : "None");
  window = create_app(deps);
  window->withdraw();
  check_thumbnail_runtime(*window, deps);
  // Pending work is processed once in place of mainloop(), which would wait for the window to be
  // closed.
  window->update_idletasks();
  window->update();
  window->destroy();
  logger().info("Packaged runtime smoke test passed.");
}

}  // namespace

RgbImage RgbImage::black(int width, int height) {
  RgbImage image;
  image.width = width;
  image.height = height;
  // Three bytes per pixel: 2×2 gives 12 zeros. Widening before multiplying avoids int overflow; a
  // negative size would turn into a huge one.
  image.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
  return image;
}

std::string build_description() {
  std::string text = std::string("Varnelo ") + VARNELO_VERSION;
#if defined(__clang__)
  // Clang is tested first because it defines __GNUC__ too.
  text += ", Clang " __clang_version__;
#elif defined(__GNUC__)
  text += ", GCC " __VERSION__;
#elif defined(_MSC_VER)
  text += ", MSVC " + std::to_string(_MSC_VER);
#endif
  return text;
}

int run(int argc, char** argv, const Dependencies& deps) {
  if (int code = 0; wirehand::run_device_child_if_requested(argc, argv, &code)) return code;
  if (int code = 0; photo::run_decode_child_if_requested(argc, argv, &code)) return code;
  deps.settle_environment();

  // With argc 0 both ends are argv, giving an empty list instead of a range that starts past its
  // end.
  const CommandLine command_line = parse_command_line(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (command_line.outcome != CommandLine::Outcome::run) {
    const auto stream = command_line.outcome == CommandLine::Outcome::help ? diagnostics::StandardStream::output
                                                                            : diagnostics::StandardStream::error;
    // Without the stream the text is dropped, but the exit code still tells the outcome.
    if (diagnostics::has_standard_stream(stream)) diagnostics::write_standard_stream(stream, command_line.text);
    return command_line.exit_code();
  }

  diagnostics::setup_logging();
  diagnostics::install_exception_hooks();
  // The checkpoint and the receipt report what they cannot raise (a close failing in a destructor)
  // through this sink; a program started from the desktop has no standard error to show it.
  ledgermoss::set_log_sink([](const std::string& line) { diagnostics::Logger("ledgermoss").warning("%s", line.c_str()); });
  logger().info("Varnelo starting (%s).", build_description().c_str());

  // Declared outside the guard so that the start-up error dialog can still stand over the window.
  std::unique_ptr<MainWindow> window;
  // Errors thrown before this point are not caught here and leave run().
  try {
    if (command_line.smoke_test) {
      run_smoke_test(window, deps);
    } else {
      window = create_app(deps);
      run_window(*window, deps);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    logger().log(diagnostics::Level::error, kFailedLine, error);
    // The modal box would hold an unattended smoke test until someone closed it.
    if (!command_line.smoke_test) show_startup_error(error, deps);
    return 1;
  }
  logger().info("Varnelo closed.");
  return 0;
}

std::string startup_error_message(const std::string& error_text, const std::optional<std::filesystem::path>& log_path) {
  const std::string detail = log_path && !log_path->empty() ? "\n\nDiagnostic log:\n" + log_path->string()
                                                            : std::string("\n\nA diagnostic log could not be written.");
  return "Varnelo could not start.\n\n" + error_text + detail;
}

void show_startup_error(const std::exception_ptr& error, const Dependencies& deps) {
  // Called from run()'s handler, where an escaping exception would replace the return of 1.
  try {
    std::optional<std::filesystem::path> log_path;
    try {
      // If this throws, log_path stays empty and the message says that no log could be written.
      log_path = deps.log_path();
    } catch (...) {
    }
    const std::string message = startup_error_message(core::error_message(error), log_path);
    try {
      deps.show_error_box("Unable to start Varnelo", message);
    } catch (...) {
      // The box's own failure is dropped; the message still reaches a terminal when there is one.
      if (diagnostics::has_standard_stream(diagnostics::StandardStream::error))
        diagnostics::write_standard_stream(diagnostics::StandardStream::error, message + "\n");
    }
  } catch (...) {
  }
}

}  // namespace startup
