// The one scope guard: runs a callable when the scope it was made in ends, however it ends.
#pragma once

#include <utility>

namespace core {

// ScopeExit runs `fn` once from its destructor, on normal exit and while an exception unwinds, unless
// release() was called. `fn` must not throw: a destructor that throws while unwinding ends the process.
//
//   const core::ScopeExit close_file([&] { ::close(fd); });
template <class Fn>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (armed_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

  // The scope keeps what it made: `fn` will not run.
  void release() noexcept { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

}  // namespace core
