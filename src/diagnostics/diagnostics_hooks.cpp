// The hooks for errors that nobody caught.
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_logfile.h"
#include "core/child_process.h"
#include "core/safe_call.h"
#include "core/threads.h"

namespace diagnostics {
namespace {

// Allocated once and never freed, so a hook that runs while static objects are being destroyed
// still finds a live logger.
const Logger& hook_logger() {
  static const Logger* logger = new Logger("Tessalune");
  return *logger;
}

// What the runtime does with an uncaught error when no hook of ours is in place: write it out.
void default_report(const std::exception_ptr& error) {
  detail::write_stderr("Unhandled error:\n" + traceback_text(error) + "\n");
}

void default_thread_report(const std::string& thread_name, const std::exception_ptr& error) {
  detail::write_stderr("Exception in thread " + thread_name + ":\n" + traceback_text(error) + "\n");
}

std::once_flag g_capture_once;
// The hooks in place before the first install_exception_hooks; written once, under g_capture_once.
core::BackgroundErrorHook g_original_thread_hook;
std::terminate_handler g_original_terminate = nullptr;

// With an exception in flight, logs it and ends the process with status 1; _Exit runs no atexit
// handlers or static destructors. Without one, as when std::terminate is called directly, the
// earlier handler takes over, and abort follows should it return.
void on_terminate() {
  if (std::exception_ptr error = std::current_exception()) {
    uncaught_exception(error);
    std::_Exit(1);
  }
  if (g_original_terminate != nullptr) g_original_terminate();
  std::abort();
}

void on_background_error(const std::string& thread_name, std::exception_ptr error) {
  uncaught_thread_exception(ThreadErrorArgs{std::move(error), thread_name});
}

}  // namespace

// Swallows whatever logging or printing throws: on_terminate calls this, and an exception leaving
// a terminate handler would end in std::terminate again.
void uncaught_exception(std::exception_ptr error) {
  try {
    hook_logger().log(Level::critical, "Unhandled application error", error);
    if (detail::has_stderr()) default_report(error);
  } catch (...) {
  }
}

void uncaught_thread_exception(const ThreadErrorArgs& args) {
  try {
    // A missing name and an empty one both become "worker", in the log and on standard error
    // alike.
    const std::string name =
        args.thread_name && !args.thread_name->empty() ? *args.thread_name : std::string("worker");
    hook_logger().log_error(Level::error, args.error, "Unhandled background error in %s", name.c_str());
    if (!detail::has_stderr()) return;
    if (g_original_thread_hook)
      g_original_thread_hook(name, args.error);
    else
      default_thread_report(name, args.error);
  } catch (...) {
  }
}

void dropped_callback_error(std::exception_ptr error) {
  hook_logger().log(Level::warning, "Ignored an error raised by a callback", error);
}

void child_wrote(const std::string& child_name, const std::string& line) {
  hook_logger().log(Level::warning, child_name + " wrote: " + line);
}

void install_exception_hooks() {
  // The handlers found are saved on the first call only. A second capture would store on_terminate
  // as the original, and on_terminate would then call itself without end.
  std::call_once(g_capture_once, [] {
    g_original_terminate = std::set_terminate(on_terminate);
    g_original_thread_hook = core::set_background_error_hook(on_background_error);
  });
  // Set again outside the once block, so a later call puts these hooks back if something replaced
  // them in between.
  std::set_terminate(on_terminate);
  core::set_background_error_hook(on_background_error);
  core::set_dropped_error_hook(dropped_callback_error);
  core::set_child_errors_hook(child_wrote);
}

}  // namespace diagnostics
