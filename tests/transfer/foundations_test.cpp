// Engine foundations: the callback guard and the stop/pause control point.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "transfer/foundations.h"

namespace {

// Checks that safe_call forwards its arguments and lets no exception out, and that control_point
// returns, blocks or throws TransferCancelled depending on the stop and pause events, using a
// second thread where the call has to block.
TEST(Safe, CallsWithTheGivenArgumentsAndSwallowsErrors) {
  std::string got;
  copyloom::safe_call([&](const std::string& a, int b) { got = a + std::to_string(b); }, std::string("x"), 7);
  EXPECT_EQ(got, "x7");
  copyloom::safe_call(std::function<void(int)>(), 1);  // a missing callback is skipped
  // Calling a null function pointer is undefined behaviour rather than an exception, so catching
  // alone could not cover this case as it could an empty std::function.
  void (*null_fn)(int) = nullptr;
  copyloom::safe_call(null_fn, 1);
  EXPECT_NO_THROW(copyloom::safe_call([] { throw core::OsError("boom"); }));
  // An int does not derive from std::exception, so only a catch-all handler stops it.
  EXPECT_NO_THROW(copyloom::safe_call([] { throw 42; }));
  EXPECT_NO_THROW(copyloom::safe_call([]() -> int { return 5; }));
}

TEST(ControlPoint, ReturnsOrStopsAsTheEventsSay) {
  EXPECT_NO_THROW(copyloom::control_point());
  auto stop = core::make_event();
  auto pause = core::make_event();
  EXPECT_NO_THROW(copyloom::control_point(stop, pause));
  // Stop stays set from here on, so each later call in this test throws.
  stop->set();
  EXPECT_THROW(copyloom::control_point(stop), core::TransferCancelled);
  // Paused with the stop already set: the stop wins at once.
  pause->set();
  EXPECT_THROW(copyloom::control_point(stop, pause), core::TransferCancelled);
  try {
    copyloom::control_point(stop);
  } catch (const core::TransferCancelled& e) {
    EXPECT_STREQ(e.what(), "Transfer stopped.");
  }
}

TEST(ControlPoint, PauseHoldsUntilClearedOrStopped) {
  auto stop = core::make_event();
  auto pause = core::make_event();
  pause->set();
  std::atomic<int> state{0};  // 0 waiting, 1 returned, 2 cancelled
  std::thread t([&] {
    try {
      copyloom::control_point(nullptr, pause);  // no stop event: only clearing the pause ends it
      state = 1;
    } catch (...) {
      // An exception leaving the thread function would call std::terminate and end the whole test
      // run.
      state = 2;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(state.load(), 0);
  pause->clear();
  t.join();
  EXPECT_EQ(state.load(), 1);

  // The first thread is joined, so resetting the shared state cannot race with it.
  pause->set();
  state = 0;
  std::thread u([&] {
    try {
      copyloom::control_point(stop, pause);
      state = 1;
    } catch (const core::TransferCancelled&) {
      state = 2;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(state.load(), 0);
  // Pause is still set, so only the stop can end this wait.
  stop->set();
  u.join();
  EXPECT_EQ(state.load(), 2);
}

}  // namespace
