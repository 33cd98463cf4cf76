// The callback guard: what a callback raises is dropped, and the dropped-error hook hears each drop on
// the thread that called the callback.
#include "core/safe_call.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/threads.h"

namespace {

// Pairs the text with the thread that reported it, so one comparison of vectors checks the number
// of drops, their order, their thread and their wording together.
struct Heard {
  std::string thread;
  std::string text;
  bool operator==(const Heard&) const = default;
};

TEST(SafeCall, EveryDroppedErrorGoesToTheHookAndTheCallerGoesOn) {
  std::vector<Heard> heard;
  // The hook writes to the local vector by reference, so the previous hook is kept and put back
  // before the test ends.
  const core::DroppedErrorHook previous = core::set_dropped_error_hook(
      [&](std::exception_ptr error) { heard.push_back({core::current_thread_name(), core::error_text(error)}); });
  // The last two rows want nothing heard: a returned 5 is ignored, and an empty std::function is
  // passed over without the std::bad_function_call that calling it would raise.
  const struct {
    const char* name;
    std::function<int()> callback;
    std::vector<Heard> want;
  } cases[] = {
      {"an error", [] () -> int { throw core::OsError("Cannot write /r.csv: No space left on device"); },
       {{"MainThread", "Cannot write /r.csv: No space left on device"}}},
      {"a stop", [] () -> int { throw core::TransferCancelled(); }, {{"MainThread", "Transfer stopped."}}},
      {"not an exception", [] () -> int { throw 42; }, {{"MainThread", "unknown error"}}},
      {"no error", [] { return 5; }, {}},
      {"no callback", {}, {}},
  };
  for (const auto& c : cases) {
    heard.clear();
    EXPECT_NO_THROW(core::safe_call(c.callback)) << c.name;
    EXPECT_EQ(heard, c.want) << c.name;
  }

  heard.clear();
  // The hook pushes from the worker without a lock, so the join has to come before heard is read.
  core::start_thread("transfer-worker-2", [] { core::safe_call([] { throw std::runtime_error("gone"); }); }).join();
  EXPECT_EQ(heard, (std::vector<Heard>{{"transfer-worker-2", "gone"}}));

  // A hook that fails itself changes nothing for the caller.
  core::set_dropped_error_hook([](std::exception_ptr) { throw std::runtime_error("hook failed"); });
  EXPECT_NO_THROW(core::safe_call([] { throw std::runtime_error("dropped"); }));
  core::set_dropped_error_hook(previous);
}

}  // namespace
