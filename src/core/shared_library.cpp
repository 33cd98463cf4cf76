/*
 * Loads the library in the constructor or throws, so find has a handle to search whenever an
 * object exists.
 */
#include "core/shared_library.h"

#include <dlfcn.h>

#include <utility>

#include "core/errors.h"

namespace core {

SharedLibrary::SharedLibrary(std::string name, std::string failure)
    : name_(std::move(name)), failure_(std::move(failure)) {
  handle_ = dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // dlerror forgets its message once read, so it is called once and kept.
    const char* why = dlerror();
    throw RuntimeError(failure_ + (why ? std::string(why) : name_ + " could not be loaded."));
  }
}

void* SharedLibrary::find(const char* symbol) const {
  void* address = dlsym(handle_, symbol);
  if (address == nullptr) throw RuntimeError(failure_ + name_ + " lacks " + symbol + ".");
  return address;
}

}  // namespace core
