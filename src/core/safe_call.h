// The guard through which the engine calls every optional callback of its caller, and the hook that
// hears what the guard drops.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace core {

// Receives an error that safe_call dropped, on the thread whose callback raised it.
using DroppedErrorHook = std::function<void(std::exception_ptr error)>;
// Installs the hook and returns the previous one. The default hook writes one line to stderr; the
// diagnostics module installs one that logs the error.
DroppedErrorHook set_dropped_error_hook(DroppedErrorHook hook);
// Hands `error` to the installed hook. Never throws: a hook that fails drops its own error.
void report_dropped_error(std::exception_ptr error) noexcept;

// Calls `callback` with exactly the given arguments on the calling thread and discards its result.
// An empty callback (empty std::function, null pointer) is skipped. Anything the callback throws goes
// to report_dropped_error and no further: safe_call returns normally. The unwinding of a cancelled
// thread is no error and passes.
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
    report_dropped_error(std::current_exception());
  }
}

}  // namespace core
