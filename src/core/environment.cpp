/*
 * Builds the mutex on first use, which C++ makes thread-safe.
 */
#include "core/environment.h"

namespace core {

std::mutex& environment_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

}  // namespace core
