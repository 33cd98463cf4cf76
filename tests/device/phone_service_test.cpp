// What stands at the phone service's address: real sockets and files in a scratch folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/scratch.h"
#include "../support/unix_socket.h"
#include "core/device_api.h"
#include "core/errors.h"
#include "device/adapter.h"
#include "device/native.h"
#include "device/phone_service.h"

namespace {

using State = wirehand::PhoneServiceFinding::State;

TEST(PhoneService, SocketAddressFromTheEnvironment) {
  EXPECT_EQ(wirehand::usbmuxd_socket_path(nullptr), std::filesystem::path("/var/run/usbmuxd"));
  EXPECT_EQ(wirehand::usbmuxd_socket_path(""), std::filesystem::path("/var/run/usbmuxd"));
  EXPECT_EQ(wirehand::usbmuxd_socket_path("UNIX:/tmp/sim.sock"), std::filesystem::path("/tmp/sim.sock"));
  EXPECT_EQ(wirehand::usbmuxd_socket_path("127.0.0.1:27015"), std::nullopt);
}

TEST(PhoneService, SaysWhatStandsAtTheSocketPath) {
  test_support::ScratchDir dir;
  const std::string listening = dir / "listening", refusing = dir / "refusing", stale = dir / "stale",
                    plain = dir / "plain";
  test_support::BoundSocket listener(listening);
  listener.listen();
  test_support::BoundSocket bound(refusing);
  {
    test_support::BoundSocket gone(stale);
    gone.listen();
  }
  test_support::write_file(plain, "not a socket");
  std::filesystem::create_symlink(listening, dir / "link");

  struct Case {
    std::string path;
    State state;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {dir / "missing", State::absent, ""},
      {dir / "no-folder/usbmuxd", State::absent, ""},
      {plain + "/usbmuxd", State::absent, ""},  // a file where the folder should be
      {listening, State::answers, ""},
      {dir / "link", State::answers, ""},
      {refusing, State::not_answering, "Connection refused"},  // bound, nobody listening
      {stale, State::not_answering, "Connection refused"},     // left behind by a listener that ended
      {plain, State::not_answering, "not a socket"},
      {dir.path(), State::not_answering, "not a socket"},
  };
  for (const Case& c : cases) {
    const wirehand::PhoneServiceFinding found = wirehand::probe_unix_socket(c.path);
    EXPECT_EQ(found.state, c.state) << c.path;
    EXPECT_EQ(found.address, c.path);
    EXPECT_EQ(found.reason, c.reason) << c.path;
    // The variable's "UNIX:<path>" form finds the same.
    const wirehand::PhoneServiceFinding named = wirehand::find_phone_service(("UNIX:" + c.path).c_str());
    EXPECT_EQ(named.state, c.state) << c.path;
    EXPECT_EQ(named.reason, c.reason) << c.path;
  }
}

TEST(PhoneService, ATcpAddressIsNotLookedAt) {
  const wirehand::PhoneServiceFinding found = wirehand::find_phone_service("127.0.0.1:27015");
  EXPECT_EQ(found.state, State::not_probed);
  EXPECT_EQ(found.address, "127.0.0.1:27015");
}

// Asked over and over on a thread of its own until the process has ended: the presence monitor's
// query thread and a transfer's device threads are not waited for when the program exits. The exit
// handler registered first runs last, after the statics a first question made were destroyed, and
// lets that thread ask a thousand more times; then the process ends with 0. Reading a destroyed
// static is what the sanitizers' build reports (and ends the process for).
[[noreturn]] void ask_while_exiting(const std::function<bool(const std::exception&)>& recognises,
                                    const std::exception& error) {
  static std::atomic<long> asked{0};
  std::atexit([] {
    const long before = asked.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (asked.load() < before + 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  if (!recognises(error)) std::_Exit(3);
  std::thread([&] {
    for (;;) {
      recognises(error);
      ++asked;
    }
  }).detach();
  while (asked.load() < 10) std::this_thread::yield();
  std::exit(0);
}

TEST(PhoneService, ErrorsAreStillRecognisedWhileTheProgramExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::ScratchDir dir;  // nothing listens there: no phone service
  ASSERT_EQ(::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (dir / "usbmuxd")).c_str(), 1), 0);
  const core::NativeDeviceError no_service(wirehand::library_failure_text(wirehand::kDiscoveryOperation,
                                                                          wirehand::kNoDeviceService));
  const core::NativeDeviceError mux_lost("Reading files" + core::library_failure_text("", core::kAfcMuxError));
  const struct {
    const char* name;
    std::function<bool(const std::exception&)> recognises;
    const std::exception& error;
  } cases[] = {
      {"no phone service", [](const std::exception& e) { return wirehand::is_no_phone_service_error(e); }, no_service},
      {"connection lost", [](const std::exception& e) { return core::is_connection_lost(e); }, mux_lost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ask_while_exiting(c.recognises, c.error), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
