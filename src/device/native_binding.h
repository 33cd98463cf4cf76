// The binding that device children serve by default: the native libraries through Native.
#pragma once

#include <memory>

#include "device/child.h"

namespace wirehand {

// Loads the device libraries and wraps a Native around them; throws NativeDeviceError when a library
// or one of its functions is missing (the child's one failure reply).
std::unique_ptr<Binding> make_native_binding();

}  // namespace wirehand
