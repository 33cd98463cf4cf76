#include "photo/vips_runtime.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/environment.h"
#include "core/errors.h"
#include "core/shared_library.h"

namespace vips_runtime {
namespace {

std::mutex g_start_mutex;
Library g_library;                    // filled under g_start_mutex before g_started is set
std::atomic<bool> g_started{false};  // set under g_start_mutex once libvips has started

constexpr const char* kFailure = "The image library could not start. ";

// libvips' dependencies are searched through its own handle, so glib's and gobject's functions are
// found there as well.
Library load() {
  const core::SharedLibrary shared(kLibraryFile, kFailure);
  Library library;
#define VARNELO_VIPS_BIND(name) shared.bind(library.name, #name);
  VARNELO_VIPS_FUNCTIONS(VARNELO_VIPS_BIND)
#undef VARNELO_VIPS_BIND
  return library;
}

}  // namespace

const Library& ensure_started() {
  if (g_started.load(std::memory_order_acquire)) return g_library;
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (g_started.load()) return g_library;
  const Library library = load();
  // What VIPS_INIT checks before vips_init: the library's ABI is the one these headers describe.
  const int abi = library.vips_version(3) - library.vips_version(5);
  if (abi != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE)
    throw core::RuntimeError(kFailure + ("The library has ABI version " + std::to_string(abi) +
                                         ", the program needs " +
                                         std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) + "."));
  // vips_init sets VIPSHOME unless the environment was settled: no program may be started with the
  // environment meanwhile.
  std::unique_lock<std::mutex> environment(core::environment_mutex());
  const int init_failed = library.vips_init("varnelo");
  environment.unlock();
  if (init_failed != 0) {
    char* text = library.vips_error_buffer_copy();
    std::string message = text ? text : "";
    library.g_free(text);
    throw core::RuntimeError(kFailure + message);
  }
  library.vips_block_untrusted_set(TRUE);
  library.vips_cache_set_max(0);
  g_library = library;
  g_started.store(true, std::memory_order_release);
  return g_library;
}

void settle_environment() {
#ifndef _WIN32
  // Kept when set: vips_init takes a set VIPSHOME as it is.
  ::setenv("VIPSHOME", VARNELO_VIPS_PREFIX, 0);
  // What vips_init does with G_MESSAGES_DEBUG when its messages are asked for.
  constexpr const char* kDomain = "VIPS";
  if (std::getenv("VIPS_INFO") == nullptr && std::getenv("IM_INFO") == nullptr) return;
  const char* domains = std::getenv("G_MESSAGES_DEBUG");
  if (domains == nullptr)
    ::setenv("G_MESSAGES_DEBUG", kDomain, 1);
  else if (std::strcmp(domains, "all") != 0 && std::strstr(domains, kDomain) == nullptr)
    ::setenv("G_MESSAGES_DEBUG", (std::string(domains) + " " + kDomain).c_str(), 1);
#endif
}

void thread_finished() {
  // Before vips_init, libvips has no per-thread state, and its shutdown call would crash.
  if (g_started.load(std::memory_order_acquire)) g_library.vips_thread_shutdown();
}

}  // namespace vips_runtime
