// A shared library loaded at run time: dlopen(RTLD_NOW | RTLD_LOCAL), never closed. Used where the
// program's start should not pay for a library that only some of its work needs.
#pragma once

#include <string>

namespace core {

class SharedLibrary {
 public:
  // Loads `name` (searched as dlopen searches). Throws core::RuntimeError `failure` followed by the
  // loader's own words when it cannot be loaded.
  SharedLibrary(std::string name, std::string failure);

  // Points `slot` at the function `symbol` (found in the library or the libraries it loaded). Throws
  // core::RuntimeError `failure` + "<name> lacks <symbol>." when there is none.
  template <class Function>
  void bind(Function& slot, const char* symbol) const {
    slot = reinterpret_cast<Function>(find(symbol));
  }

 private:
  void* find(const char* symbol) const;

  std::string name_, failure_;
  void* handle_ = nullptr;
};

}  // namespace core
