// The guard through which the engine calls every optional callback of its caller.
#pragma once

#include <cxxabi.h>

#include <functional>
#include <type_traits>
#include <utility>

namespace core {

// Calls `callback` with exactly the given arguments on the calling thread and discards its result.
// An empty callback (empty std::function, null pointer) is skipped. Anything the callback throws is
// swallowed, except the unwinding of a cancelled thread, which must pass.
template <class Callback, class... Args>
void safe_call(Callback&& callback, Args&&... args) {
  if constexpr (std::is_constructible_v<bool, const std::remove_cvref_t<Callback>&>) {
    if (!static_cast<bool>(callback)) return;
  }
  try {
    (void)std::invoke(std::forward<Callback>(callback), std::forward<Args>(args)...);
  } catch (abi::__forced_unwind&) {
    throw;  // the unwinding of a cancelled thread is no error
  } catch (...) {
  }
}

}  // namespace core
