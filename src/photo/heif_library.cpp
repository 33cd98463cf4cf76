/*
 * Fills one process-wide table of libheif's functions by double-checked locking, so calls after a
 * successful load take no mutex.
 */
#include "photo/heif_library.h"

#include <atomic>
#include <mutex>

#include "core/errors.h"
#include "core/shared_library.h"
#include "photo/decode_failure.h"

namespace photo {
namespace {

std::mutex g_load_mutex;
HeifLibrary g_library;               // filled under g_load_mutex before g_loaded is set
std::atomic<bool> g_loaded{false};  // set under g_load_mutex once every function is bound

}  // namespace

const HeifLibrary& heif_library() {
  if (g_loaded.load(std::memory_order_acquire)) return g_library;
  std::lock_guard<std::mutex> lock(g_load_mutex);
  if (g_loaded.load()) return g_library;
  // Bound into a local table first: a failure midway leaves g_library untouched and g_loaded
  // false.
  HeifLibrary library;
  try {
    const core::SharedLibrary shared(kHeifLibraryFile, "");
#define VARNELO_HEIF_BIND(name) shared.bind(library.name, #name);
    VARNELO_HEIF_FUNCTIONS(VARNELO_HEIF_BIND)
#undef VARNELO_HEIF_BIND
  } catch (const core::RuntimeError&) {
    throw DecodeFailure({FailureCode::heif_library}, {}, std::current_exception());
  }
  g_library = library;
  // Must follow the copy: paired with the acquire load above, it shows a thread that reads true
  // the whole table.
  g_loaded.store(true, std::memory_order_release);
  return g_library;
}

}  // namespace photo
