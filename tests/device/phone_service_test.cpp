// What stands at the phone service's address: real sockets and files in a scratch folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../support/scratch.h"
#include "../support/unix_socket.h"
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

}  // namespace
