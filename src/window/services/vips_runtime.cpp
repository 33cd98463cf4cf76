#include "window/services/vips_runtime.h"

#include <vips/vips.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/errors.h"

namespace vips_runtime {
namespace {

std::mutex g_start_mutex;
std::atomic<bool> g_started{false};  // set under g_start_mutex once libvips has started

}  // namespace

void ensure_started() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (g_started.load()) return;
  if (VIPS_INIT("varnelo") != 0) {
    char* text = vips_error_buffer_copy();
    std::string message = text ? text : "";
    g_free(text);
    throw core::RuntimeError("The image library could not start. " + message);
  }
  vips_block_untrusted_set(TRUE);
  vips_cache_set_max(0);
  g_started.store(true);
}

void thread_finished() {
  // Before vips_init, libvips has no per-thread state, and its shutdown call would crash.
  if (g_started.load()) vips_thread_shutdown();
}

}  // namespace vips_runtime
