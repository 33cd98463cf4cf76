#include "core/safe_call.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "core/threads.h"

namespace core {
namespace {

struct HookSlot {
  std::mutex mutex;
  DroppedErrorHook hook;  // guarded by mutex
};

// Never destroyed: a detached thread may drop an error while static destructors run.
HookSlot& slot() {
  static HookSlot* installed = new HookSlot;
  return *installed;
}

void default_hook(std::exception_ptr error) {
  const std::string name = current_thread_name();
  const std::string text = error_text(error);
  std::fprintf(stderr, "Ignored an error raised by a callback in %s: %s\n", name.c_str(), text.c_str());
}

}  // namespace

DroppedErrorHook set_dropped_error_hook(DroppedErrorHook hook) {
  std::lock_guard<std::mutex> lock(slot().mutex);
  std::swap(slot().hook, hook);
  return hook;
}

void report_dropped_error(std::exception_ptr error) noexcept {
  try {
    DroppedErrorHook hook;
    {
      std::lock_guard<std::mutex> lock(slot().mutex);
      hook = slot().hook;
    }
    if (hook)
      hook(std::move(error));
    else
      default_hook(std::move(error));
  } catch (...) {
    // The hook's own failure has nowhere left to go.
  }
}

}  // namespace core
