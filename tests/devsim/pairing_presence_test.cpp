// Pairing outcomes, and devices that come and go (control command, signal, timer, SIGTERM).
#include "devsim_fixture.h"
#include "imd_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using devsim_test::ImdClient;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;

namespace {

// Polls the listing until `want` says it is as expected; false after a minute (a loaded machine is slow).
template <class Want>
bool listing_becomes(Want want) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pass asks for a new listing, and the first comes before any sleep, so a state that
    // already holds returns at once.
    if (want(devsim_test::list_devices())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(DevsimPairing, EachPairingOutcomeGivesTheLibrarysCode) {
  struct Case {
    const char* pairing;
    const char* version;
    int code;
  } cases[] = {
      {"paired", "17.4", LOCKDOWN_E_SUCCESS},
      {"accept", "17.4", LOCKDOWN_E_SUCCESS},
      {"paired", "6.1.6", LOCKDOWN_E_SUCCESS},  // ValidatePair before the session
      {"PasswordProtected", "17.4", LOCKDOWN_E_PASSWORD_PROTECTED},
      {"UserDeniedPairing", "17.4", LOCKDOWN_E_USER_DENIED_PAIRING},
      {"PairingDialogResponsePending", "17.4", LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING},
      {"no_record", "17.4", LOCKDOWN_E_MISSING_VALUE},
      {"no_host_id", "17.4", LOCKDOWN_E_INVALID_CONF},
      {"InvalidHostID", "17.4", LOCKDOWN_E_INVALID_HOST_ID},
  };
  std::string devices;
  // Case number i becomes the device with default_udid(i). The loop that connects uses the same
  // index, which is how each expected code finds its device.
  for (size_t i = 0; i < std::size(cases); ++i)
    devices += std::string(i ? "," : "") + R"({"udid": ")" + devsim_test::default_udid(static_cast<int>(i)) +
               R"(", "pairing": ")" + cases[i].pairing + R"(", "product_version": ")" + cases[i].version + "\"}";
  ScratchDir dcim;
  SimulatedPhone phone(dcim.path(), R"({"devices": [)" + devices + "]}");
  for (size_t i = 0; i < std::size(cases); ++i) {
    ImdClient client;
    // EXPECT lets the remaining outcomes run after a mismatch, and the message names the row. The
    // client is freed at the end of each round.
    EXPECT_EQ(client.connect(devsim_test::default_udid(static_cast<int>(i))), cases[i].code)
        << cases[i].pairing << " " << cases[i].version;
  }
  // The accepted pairing was saved: the next connection finds the record and needs no Pair.
  ImdClient again;
  // Index 1 is the "accept" row, so that row has to keep its place in the table.
  EXPECT_EQ(again.connect(devsim_test::default_udid(1)), LOCKDOWN_E_SUCCESS);
}

TEST(DevsimPresence, DetachAndAttachReachListenersListingsAndLiveConnections) {
  ScratchDir dcim;
  devsim_test::write_file(dcim / "100APPLE/A.JPG", "abc");
  SimulatedPhone phone(dcim.path());

  // The library calls back on a thread of its own, so the list is guarded by the mutex and the
  // condition variable wakes the waiting test.
  struct Events {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> seen;
  } events;
  // The lambda captures nothing, as it must convert to a plain C function pointer. It reaches the
  // events through the user pointer instead.
  auto callback = [](const idevice_event_t* event, void* user) {
    auto* e = static_cast<Events*>(user);
    std::lock_guard lock(e->mu);
    e->seen.push_back(std::string(event->event == IDEVICE_DEVICE_ADD ? "add " : "remove ") + event->udid);
    e->cv.notify_all();
  };
  // The count is the total since subscribing, not the number of new events. An event that arrived
  // before the call is counted too, so none is missed between two steps.
  auto wait_for = [&](size_t count) {
    std::unique_lock lock(events.mu);
    return events.cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.seen.size() >= count; });
  };
  ASSERT_EQ(idevice_event_subscribe(callback, &events), IDEVICE_E_SUCCESS);
  // Subscribing reports a device that is already present as added. Waiting for that event makes
  // the detach below number 2 and the attach number 3.
  EXPECT_TRUE(wait_for(1));

  // This connection is opened before the detach so that the test can see a live one break.
  ImdClient client;
  ASSERT_EQ(client.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
  ASSERT_EQ(client.start_afc(), AFC_E_SUCCESS);
  phone.detach(devsim_test::kDefaultUdid);
  EXPECT_TRUE(wait_for(2));
  EXPECT_TRUE(devsim_test::list_devices().empty());
  std::string data;
  EXPECT_EQ(devsim_test::afc_read_all(client.afc, "/DCIM/100APPLE/A.JPG", &data), AFC_E_MUX_ERROR);
  ImdClient refused;
  EXPECT_NE(refused.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);

  phone.attach(devsim_test::kDefaultUdid);
  EXPECT_TRUE(wait_for(3));
  // The events end here because the list is read next without the lock, and because the callback
  // holds a pointer to a local variable.
  idevice_event_unsubscribe();
  std::string udid = devsim_test::kDefaultUdid;
  EXPECT_EQ(events.seen, (std::vector<std::string>{"add " + udid, "remove " + udid, "add " + udid}));
  ImdClient back;
  EXPECT_EQ(back.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(phone.command("detach 0000-unknown"), "ERR no device 0000-unknown");
}

TEST(DevsimPresence, SignalsDetachAndAttachEveryDevice) {
  ScratchDir dcim;
  SimulatedPhone phone(dcim.path());
  // kill() returns once the signal is sent, not once the phone has acted on it, so the listing is
  // polled for the result.
  ASSERT_EQ(kill(phone.pid(), SIGUSR1), 0);
  EXPECT_TRUE(listing_becomes([](const auto& list) { return list.empty(); }));
  ASSERT_EQ(kill(phone.pid(), SIGUSR2), 0);
  EXPECT_TRUE(listing_becomes([](const auto& list) { return list.size() == 1; }));
}

TEST(DevsimPresence, TimedDetachThenAttachAgain) {
  ScratchDir dcim;
  // Away for long enough that the listings of a loaded machine, each of which may take a while, see it.
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"detach_after": 0.3, "reattach_after": 3}]})");
  // The empty listing has to be seen first. One device is listed before the detach as well, so the
  // second check alone would prove nothing.
  EXPECT_TRUE(listing_becomes([](const auto& list) { return list.empty(); }));
  EXPECT_TRUE(listing_becomes([](const auto& list) { return list.size() == 1; }));
}

TEST(DevsimPresence, SigtermRemovesTheSocket) {
  ScratchDir dcim;
  SimulatedPhone phone(dcim.path());
  // The socket must exist now, or its absence later would not show that stopping removed it.
  ASSERT_TRUE(std::filesystem::exists(phone.socket_path()));
  int status = phone.stop();
  // stop() gives a wait status. The phone must have ended by itself with code 0, not have been
  // killed by the signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(phone.socket_path()));
  // list_devices gives an empty map when the library call fails too, so this holds with nothing
  // listening.
  EXPECT_TRUE(devsim_test::list_devices().empty());
}
