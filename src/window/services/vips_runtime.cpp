#include "window/services/vips_runtime.h"

#include <vips/vips.h>

#include <mutex>
#include <string>

#include "core/errors.h"

namespace vips_runtime {
namespace {

std::mutex g_start_mutex;
bool g_started = false;  // guarded by g_start_mutex

}  // namespace

void ensure_started() {
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (g_started) return;
  if (VIPS_INIT("varnelo") != 0) {
    char* text = vips_error_buffer_copy();
    std::string message = text ? text : "";
    g_free(text);
    throw core::RuntimeError("The image library could not start. " + message);
  }
  vips_block_untrusted_set(TRUE);
  vips_cache_set_max(0);
  g_started = true;
}

void thread_finished() { vips_thread_shutdown(); }

}  // namespace vips_runtime
