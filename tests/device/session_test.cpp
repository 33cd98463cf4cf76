// Sessions against real device children (this test binary started again) serving fake bindings.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/child_process.h"
#include "core/environment.h"
#include "core/errors.h"
#include "device/channel.h"
#include "device/session.h"
#include "fake_bindings.h"
#include "process_census.h"

namespace {

using core::Value;
using core::ValueList;
using device_test::kFakeBinding;
using wirehand::Session;

constexpr const char* kClosed = "Device session closed";
constexpr const char* kEnded = "Device connection ended";
constexpr const char* kTimedOut = "Device request timed out. Reconnect your phone and try again.";

// The text of the NativeDeviceError that fn throws.
template <class F>
std::string failure_of(F&& fn) {
  try {
    fn();
  } catch (const core::NativeDeviceError& e) {
    return e.what();
  }
  return "(no failure)";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits until the child process calls itself `name` (a fake binding's sign that it holds a request);
// false after a minute.
bool child_renamed(pid_t pid, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string now;
    if (std::getline(comm, now) && now == name) return true;
    if (seconds_since(start) > 60) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Every test starts with no child and checks that it leaves none behind, nor a descriptor.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::end_all_children();
    ASSERT_EQ(device_test::count_children(), 0);
    fds_before_ = device_test::count_open_fds();
  }
  void TearDown() override {
    EXPECT_EQ(device_test::count_children(), 0) << "a child process or zombie was left behind";
    EXPECT_EQ(device_test::count_open_fds(), fds_before_) << "a descriptor was left open";
  }
  int fds_before_ = 0;
};

TEST_F(SessionTest, ChildIsNamedAndServesEveryValueKind) {
  Session s(kFakeBinding);
  const Value v(ValueList{Value(), Value(1.5), Value(core::DateTime{42}), Value(core::Bytes{"\x01"}),
                          Value(core::ValueMap{{"k", Value("v")}})});
  EXPECT_EQ(s.call("value", {v}), v);
  std::ifstream comm("/proc/" + std::to_string(s.child_pid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, "Varnelo-device");
  std::ifstream cmdline("/proc/" + std::to_string(s.child_pid()) + "/cmdline");
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  EXPECT_EQ(argv0, "Varnelo-device");
  s.close();
}

// A library that sets an environment variable (libvips' start does) may free the array a child is
// being started with: a child is started only while nobody changes the environment.
TEST_F(SessionTest, AChildIsStartedOnlyWhileNothingChangesTheEnvironment) {
  std::unique_lock<std::mutex> environment(core::environment_mutex());
  std::atomic<bool> started{false};
  std::unique_ptr<Session> session;
  std::thread starter([&] {
    session = std::make_unique<Session>(kFakeBinding);
    started = true;
  });
  // Only watches that nothing happens: a slow machine can miss a fault here, never fail a sound start.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(started.load());
  environment.unlock();
  starter.join();
  ASSERT_TRUE(started.load());
  EXPECT_EQ(session->call("value", {Value(7)}), Value(7));
  session->close();
}

TEST_F(SessionTest, ChildHoldsOnlyItsChannelBesidesTheStandardDescriptors) {
  // A descriptor of the parent that is not close-on-exec must not reach the child either.
  const int stray = dup(2);
  Session s(kFakeBinding);
  s.call("value", {Value(0)});
  std::vector<std::string> fds;
  for (int fd = 0; fd < 64; ++fd)
    if (access(("/proc/" + std::to_string(s.child_pid()) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0)
      fds.push_back(std::to_string(fd));
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
  s.close();
  close(stray);
}

TEST_F(SessionTest, FailureReplyKeepsTheSameChildServing) {
  Session s(kFakeBinding);
  const Value pid = s.call("fclose");
  EXPECT_EQ(failure_of([&] { s.call("listdir", {Value("Directory exceeds item limit")}); }),
            "Directory exceeds item limit");
  EXPECT_EQ(failure_of([&] { s.call("reboot", {Value(1)}); }), "Unsupported operation");
  // A failure text that is not UTF-8 still arrives, its bad byte replaced.
  EXPECT_EQ(failure_of([&] { s.call("stat"); }), "Reading files failed (\xef\xbf\xbd)");
  // A result the channel cannot carry becomes a failure reply.
  EXPECT_EQ(failure_of([&] { s.call("devices"); }), "Device channel cannot carry text that is not UTF-8");
  EXPECT_EQ(s.call("fclose"), pid);
  EXPECT_FALSE(s.closed());
  s.close();
}

TEST_F(SessionTest, ArgumentTheChannelCannotCarryLeavesTheSessionServing) {
  Session s(kFakeBinding);
  EXPECT_EQ(failure_of([&] { s.call("value", {Value(std::string("\xff"))}); }),
            "Device channel cannot carry text that is not UTF-8");
  EXPECT_EQ(s.call("value", {Value(7)}), Value(7));
  s.close();
}

TEST_F(SessionTest, CallOnAShutDownSessionFailsClosed) {
  Session s(kFakeBinding);
  s.shutdown();
  EXPECT_TRUE(s.closed());
  EXPECT_EQ(failure_of([&] { s.call("value", {Value(1)}); }), kClosed);
  s.close();
}

TEST_F(SessionTest, TimeOutEndsTheChildAndTheSession) {
  Session s(kFakeBinding);
  EXPECT_EQ(failure_of([&] { s.call("start_afc", {}, 0.3); }), kTimedOut);
  EXPECT_TRUE(s.closed());
  EXPECT_EQ(failure_of([&] { s.call("value", {Value(1)}); }), kClosed);
  s.close();
}

TEST_F(SessionTest, ListingTimeLimitCoversTheChildsStart) {
  Session s(device_test::kSlowBuildBinding);
  EXPECT_EQ(failure_of([&] { s.call("devices", {}, 0.3); }), kTimedOut);
  s.close();
}

TEST_F(SessionTest, SettimeoutChangesNoTimeLimit) {
  Session s(kFakeBinding);
  s.settimeout(0.001);
  s.settimeout(-5);
  EXPECT_EQ(s.call("start_afc", {Value(0.2)}), Value());
  s.close();
}

TEST_F(SessionTest, BindingThatCannotBeBuiltAnswersOnceThenTheChannelEnds) {
  // The child answers before any request and ends: the request may go out while it still runs, or
  // meet a channel it has already closed. Its answer is read either way.
  for (const bool request_after_the_child_ended : {false, true}) {
    SCOPED_TRACE(request_after_the_child_ended ? "request after the child ended" : "request at once");
    Session s(device_test::kFailBuildBinding);
    if (request_after_the_child_ended) {
      const auto start = std::chrono::steady_clock::now();
      while (!device_test::process_has_ended(s.child_pid()) && seconds_since(start) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(device_test::process_has_ended(s.child_pid()));
    }
    EXPECT_EQ(failure_of([&] { s.call("devices"); }), device_test::kBuildFailureText);
    EXPECT_FALSE(s.closed());
    EXPECT_EQ(failure_of([&] { s.call("devices"); }), kEnded);
    EXPECT_TRUE(s.closed());
    EXPECT_EQ(failure_of([&] { s.call("devices"); }), kClosed);
    s.close();
  }
}

TEST_F(SessionTest, UnknownBindingIsABuildFailure) {
  Session s("no-such-binding");
  EXPECT_EQ(failure_of([&] { s.call("devices"); }), "Device binding is not available: no-such-binding");
  s.close();
}

TEST_F(SessionTest, ChildDyingMidRequestEndsTheConnection) {
  Session s(kFakeBinding);
  std::string text;
  try {
    s.call("fopen", {Value("/DCIM/a.jpg"), Value("r")});
  } catch (const core::NativeDeviceError& e) {
    text = e.what();
    EXPECT_TRUE(e.cause()) << "the channel's failure travels as the cause";
  }
  EXPECT_EQ(text, kEnded);
  EXPECT_EQ(failure_of([&] { s.call("value", {Value(1)}); }), kClosed);
  s.close();
}

TEST_F(SessionTest, CloseRequestEndsTheChildWithoutAReply) {
  Session s(kFakeBinding);
  EXPECT_EQ(failure_of([&] { s.call("close"); }), kEnded);
  s.close();
}

TEST_F(SessionTest, CorruptRepliesAreChannelFailures) {
  auto frame = [](std::string payload) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
    return s + payload;
  };
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
  };
  const Case cases[] = {
      {"unknown tag", frame("\x7f"), "Device channel message is corrupt: unknown value tag 0x7f"},
      {"over-long", std::string("\xff\xff\xff\xff", 4), "Device channel message is too large (4294967295 bytes)"},
      {"not a reply", wirehand::encode_message(Value(ValueList{Value(1), Value(2)})),
       "Device channel message is corrupt: not a device reply"},
      {"failure without text", wirehand::encode_message(Value(ValueList{Value(false), Value(3)})),
       "Device channel message is corrupt: not a device reply"},
      {"cut short", frame("\x06") .substr(0, 3), kEnded},
  };
  for (const auto& c : cases) {
    Session s(kFakeBinding);
    EXPECT_EQ(failure_of([&] { s.call("connect", {Value(core::Bytes{c.raw})}); }), c.text) << c.name;
    EXPECT_TRUE(s.closed()) << c.name;
    s.close();
  }
}

TEST_F(SessionTest, ShutdownFromAnotherThreadWakesAWaitingCallAtOnce) {
  auto s = std::make_shared<Session>(kFakeBinding);
  ASSERT_EQ(s->call("value", {Value(1)}), Value(1));
  // The shutdown comes once the child holds the request.
  std::thread stopper([s] {
    EXPECT_TRUE(child_renamed(s->child_pid(), device_test::kWaitingName));
    s->shutdown(2);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { s->call("start_afc", {}, 60); }), kEnded);
  EXPECT_LT(seconds_since(start), 30.0);  // far below the call's own limit
  stopper.join();
  EXPECT_EQ(failure_of([&] { s->call("value", {Value(1)}); }), kClosed);
  s->close();
}

TEST_F(SessionTest, StopDuringTheChildsStartFailsTheFirstCall) {
  auto s = std::make_shared<Session>(device_test::kSlowBuildBinding);
  // The shutdown comes once the request waits on the child's channel, while the binding is built.
  std::thread stopper([s] {
    EXPECT_TRUE(child_renamed(s->child_pid(), device_test::kAskedName));
    s->shutdown();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { s->call("value", {Value(1)}, 60); }), kEnded);
  EXPECT_LT(seconds_since(start), 20.0);  // the binding would take 30 s to build
  stopper.join();
  s->close();
}

TEST_F(SessionTest, CloseWhileARequestWaitsLeavesTheChannelToTheObject) {
  auto s = std::make_shared<Session>(kFakeBinding);
  std::string text;
  std::thread caller([s, &text] { text = failure_of([&] { s->call("start_afc", {}, 60); }); });
  EXPECT_TRUE(child_renamed(s->child_pid(), device_test::kWaitingName)) << "the child never held the request";
  s->close();
  caller.join();
  EXPECT_EQ(text, kEnded);
  EXPECT_TRUE(s->closed());
  s.reset();  // the channel goes with the object
}

TEST_F(SessionTest, ShutdownAndCloseRepeatInAnyOrder) {
  {
    Session s(kFakeBinding);
    s.shutdown();
    s.shutdown(1);
    s.close();
    s.close();
    s.shutdown();
  }
  {
    Session s(kFakeBinding);
    s.close();
    s.shutdown(0);
    s.close();
  }
  // Dropped without close: its child is ended, and reaped, if not at once, at the next start.
  pid_t dropped = 0;
  {
    Session s(kFakeBinding);
    dropped = s.child_pid();
  }
  const auto start = std::chrono::steady_clock::now();
  while (!device_test::process_has_ended(dropped) && seconds_since(start) < 60)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(device_test::process_has_ended(dropped)) << "the dropped session's child still runs";
  Session next(kFakeBinding);
  EXPECT_EQ(device_test::count_children(), 1) << "the dropped session's child was not reaped";
  next.close();
}

TEST_F(SessionTest, EightSessionsOpenedAtOnceFromEightThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &results] {
      try {
        Session s(kFakeBinding);
        const Value got = s.call("value", {Value(i)});
        const Value bytes = s.call("fread", {Value(100000)});
        results[i] = (got == Value(i) && bytes.as_bytes().data.size() == 100000) ? "ok" : "wrong reply";
        s.close();
      } catch (const std::exception& e) {
        results[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "ok");
}

TEST_F(SessionTest, TwoHundredSessionsLeaveNothingBehind) {
  // Most are closed at once, often before their child has even started running; some serve a request.
  std::vector<std::thread> threads;
  std::vector<int> served(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &served] {
      for (int i = 0; i < 25; ++i) {
        Session s(kFakeBinding);
        if (i % 8 == 0 && s.call("value", {Value(i)}) == Value(i)) ++served[t];
        s.close();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int n : served) EXPECT_EQ(n, 4);
}

}  // namespace
