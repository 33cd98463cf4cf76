// The scanner's device session over the fake phone: device choice, the connection thread and its
// time-out, registration and newest-first closing, and the stop that wakes a blocked read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.h"
#include "core/threads.h"
#include "core/timeutil.h"
#include "fakes/fake_phone.h"
#include "scan/session.h"

namespace rollsift {
namespace {

using core::DeviceEntry;
using fakes::Call;
using fakes::FaultKind;

// These texts are compared whole with what the session throws, so a change of wording there has to
// be repeated here.
const char* kNoDevice = "No iPhone found. Connect it by USB, unlock it, and tap Trust This Computer.";
const char* kLibrary = "The iPhone connection library is unavailable. Repair or reinstall Tessalune.";
const char* kTimedOut =
    "Connecting to the iPhone timed out. Check the USB cable, unlock the device, and try scanning again.";
// A prefix: the rows below append the text of the underlying error to it, or in one row the
// error's kind. It is a std::string so that + can join it to a literal.
const std::string kConnectFailed =
    "Could not connect to the iPhone. Unlock it, accept Trust This Computer, and check the USB cable. Details: ";

// Leaves identifier unset. Passing {} as the type gives an entry that names no connection type,
// which is not the same as one with an unknown type: the first is treated as USB, the second is
// passed over.
DeviceEntry entry(const char* serial, std::optional<std::string> type) {
  DeviceEntry e;
  e.serial = serial;
  e.connection_type = std::move(type);
  return e;
}

// Waits (a minute at most: a loaded machine under the sanitizers is slow) for something a detached
// session thread does.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the deadline, so that a condition met during the last sleep still counts.
  return done();
}

// Runs a session whose body does nothing; returns the error text ("" when it succeeded).
std::string open_close(const core::Cradlebay& bay, const core::EventPtr& stop = nullptr,
                       const SessionTiming& timing = scan_timing(), SessionConnections* seen = nullptr) {
  try {
    afc_session(bay, stop, timing, [&](const SessionConnections& c) {
      if (seen) *seen = c;
    });
    return "";
  } catch (const core::Error& e) {
    // The kind goes in front of the text, so a test also pins down which sort of error reached the
    // caller.
    return std::string(e.kind()) + ": " + e.what();
  } catch (const core::ScanCancelled& e) {
    return std::string("ScanCancelled: ") + e.what();
  }
}

// Read together, the rows give the order of choice: the USB selection, then a listed entry that is
// USB or has no type, then a listed Network entry. The Network selection is used where there is no
// listing at all.
TEST(DeviceChoice, UsbBeforeWifiAndListOrder) {
  struct Case {
    const char* label;
    std::optional<DeviceEntry> usb_selected;          // what select_device("USB") answers
    std::optional<std::vector<DeviceEntry>> listing;  // nullopt: the facade has no list_devices
    // False leaves select_device unassigned, which differs from a call that finds nothing: without
    // a listing the first gives kLibrary and the second kNoDevice.
    bool has_select;
    // What select_device answers for every type other than "USB".
    std::optional<DeviceEntry> network_selected;
    std::string want;  // chosen serial, or the error text
  };
  // An empty listing still counts as an answer: in that row the Network selection S is ignored and
  // the result is kNoDevice, while the same selection without a listing gives S. Type names are
  // matched by exact case, so "usb" and "network" are not chosen.
  const Case cases[] = {
      {"USB selection", entry("U", "USB"), std::vector<DeviceEntry>{entry("L", "USB")}, true, {}, "U"},
      {"USB after Wi-Fi in the list", {}, std::vector<DeviceEntry>{entry("W", "Network"), entry("U", "USB")}, true,
       {}, "U"},
      {"entry without type counts as USB", {}, std::vector<DeviceEntry>{entry("W", "Network"), entry("N", {})},
       true, {}, "N"},
      {"Wi-Fi when no USB", {}, std::vector<DeviceEntry>{entry("X", "Bluetooth"), entry("W", "Network")}, true, {},
       "W"},
      {"other types are never chosen", {}, std::vector<DeviceEntry>{entry("X", "usb"), entry("Y", "network")},
       true, {}, kNoDevice},
      {"empty list, no Network selection", {}, std::vector<DeviceEntry>{}, true, entry("S", "Network"), kNoDevice},
      {"no listing: Network selection", {}, std::nullopt, true, entry("S", "Network"), "S"},
      {"no listing, nothing selected", {}, std::nullopt, true, {}, kNoDevice},
      {"listing only", {}, std::vector<DeviceEntry>{entry("L", "USB")}, false, {}, "L"},
      {"neither call", {}, std::nullopt, false, {}, kLibrary},
  };
  for (const Case& c : cases) {
    core::Cradlebay bay;
    std::vector<std::string> asked;
    if (c.has_select) {
      bay.select_device = [&](const std::string& type) {
        asked.push_back(type);
        return type == "USB" ? c.usb_selected : c.network_selected;
      };
    }
    if (c.listing) bay.list_devices = [&] { return *c.listing; };
    std::string got;
    try {
      got = pick_first_device(bay).serial.value_or("");
    } catch (const core::ScanError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.want) << c.label;
  }
}

TEST(Session, OpensBothConnectionsAndClosesNewestFirst) {
  auto phone = fakes::FakePhone::make();
  SessionConnections seen;
  EXPECT_EQ(open_close(phone->make_cradlebay(), core::make_event(), scan_timing(), &seen), "");
  EXPECT_EQ(seen.connection_type, core::ConnectionType::usb);
  ASSERT_TRUE(seen.lockdown && seen.afc);
  EXPECT_EQ(phone->close_order(), "afc_close#1 lockdown_close#1");
  EXPECT_EQ(phone->open_connections(), 0);
  const fakes::ConnectionInfo info = phone->connection(1);
  EXPECT_EQ(info.identifier, "FAKE-0001");
  EXPECT_EQ(info.pair_timeout, 15);
  EXPECT_FALSE(info.via_lockdown_client);
  EXPECT_EQ(info.timeouts, (std::vector<double>{20, 20}));  // both registrations
  // Closing shuts the socket down before each close.
  const auto calls = phone->calls();
  ASSERT_GE(calls.size(), 2u);
  // Both blocking calls run on the session's own named thread, so the caller can give up waiting
  // while one of them hangs, as the time-out tests do.
  EXPECT_EQ(phone->calls(Call::connect).at(0).thread, "scan-connection");
  EXPECT_EQ(phone->calls(Call::afc_start).at(0).thread, "scan-connection");
  // Picks the shutdown and close calls from the log in their order. Each name is followed by a
  // blank, hence the one at the end of the expected text.
  std::string tail;
  for (const auto& r : calls) {
    if (r.call == Call::shutdown || r.call == Call::afc_close || r.call == Call::lockdown_close)
      tail += std::string(fakes::call_name(r.call)) + " ";
  }
  EXPECT_EQ(tail, "shutdown afc_close shutdown lockdown_close ");
}

TEST(Session, ConnectsOverWifiWithTheEntryIdentifier) {
  auto phone = fakes::FakePhone::make();
  DeviceEntry wifi;
  wifi.serial = "";
  wifi.identifier = "WIFI-ID";
  wifi.connection_type = "Network";
  phone->set_devices({wifi});
  SessionConnections seen;
  EXPECT_EQ(open_close(phone->make_cradlebay(), nullptr, scan_timing(), &seen), "");
  EXPECT_EQ(seen.connection_type, core::ConnectionType::network);
  EXPECT_EQ(phone->connection(1).identifier, "WIFI-ID");
  EXPECT_EQ(phone->connection(1).connection_type, "Network");
}

TEST(Session, FailuresOfTheAttempt) {
  struct Case {
    const char* label;
    fakes::FacadeOptions options;
    std::optional<fakes::Fault> fault;
    std::vector<DeviceEntry> devices;
    std::string want;
    // -1 means that no connection was made, so there is no connection 1 to ask and the check is
    // left out.
    int lockdown_closes;  // of connection 1, when one was made
  };
  const std::string opening = "Opening device failed (-3). Unlock your iPhone, tap Trust, and check the USB connection.";
  // The message about unreadable details depends on both the text and the kind of error: a device
  // error with those words gets it, a value error with the same words gets the general prefix. In
  // the two rows with 1 the lockdown client already exists when the service cannot be had, so it
  // has to be closed exactly once.
  const Case cases[] = {
      {"no device", {}, std::nullopt, {}, std::string("ScanError: ") + kNoDevice, -1},
      {"unsupported type", {}, std::nullopt, {entry("X", "Bluetooth")}, std::string("ScanError: ") + kNoDevice, -1},
      {"library error", {}, fakes::Fault{.call = Call::connect, .kind = FaultKind::throw_device_error, .text = opening},
       {entry("FAKE-0001", "USB")}, "ScanError: " + kConnectFailed + opening, -1},
      {"details the device sent that cannot be read", {},
       fakes::Fault{.call = Call::connect, .kind = FaultKind::throw_device_error,
                    .text = "Invalid device details: not well-formed (invalid token)"},
       {entry("FAKE-0001", "USB")}, "ScanError: The iPhone returned device details that could not be read.", -1},
      {"the same words from another kind of error", {},
       fakes::Fault{.call = Call::connect, .kind = FaultKind::throw_value_error, .text = "Invalid device details: x"},
       {entry("FAKE-0001", "USB")}, "ScanError: " + kConnectFailed + "Invalid device details: x", -1},
      {"empty error text gives the kind", {},
       fakes::Fault{.call = Call::connect, .kind = FaultKind::throw_value_error, .text = ""},
       {entry("FAKE-0001", "USB")}, "ScanError: " + kConnectFailed + "ValueError", -1},
      {"AFC fails after the lockdown client", {},
       fakes::Fault{.call = Call::afc_start, .kind = FaultKind::throw_device_error, .text = "no afc"},
       {entry("FAKE-0001", "USB")}, "ScanError: " + kConnectFailed + "no afc", 1},
      {"no AfcService", {.AfcService = false}, std::nullopt, {entry("FAKE-0001", "USB")},
       "ScanError: The iPhone photo service is unavailable. Repair or reinstall Tessalune.", 1},
      {"neither connect call", {.create_using_usbmux = false, .LockdownClient = false}, std::nullopt,
       {entry("FAKE-0001", "USB")}, std::string("ScanError: ") + kLibrary, -1},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    phone->set_devices(c.devices);
    if (c.fault) phone->add_fault(*c.fault);
    EXPECT_EQ(open_close(phone->make_cradlebay(c.options), core::make_event()), c.want) << c.label;
    if (c.lockdown_closes >= 0) {
      EXPECT_EQ(phone->connection(1).lockdown_closes, c.lockdown_closes) << c.label;
    }
    EXPECT_EQ(phone->open_connections(), 0) << c.label;
  }
}

// A listed entry of an unknown type is passed over, but one that select_device hands over is taken
// and then refused by its type. This facade has no connect call either, so the text also shows
// that the type is checked first: otherwise kLibrary would come.
TEST(Session, UnsupportedConnectionTypeOfASelectedEntry) {
  core::Cradlebay bay;
  bay.select_device = [](const std::string&) { return std::optional<DeviceEntry>(entry("X", "Wi-Fi")); };
  EXPECT_EQ(open_close(bay),
            "ScanError: The device reported an unsupported connection. Reconnect the iPhone and try again.");
}

TEST(Session, LockdownClientWhenCreateIsMissing) {
  auto phone = fakes::FakePhone::make();
  EXPECT_EQ(open_close(phone->make_cradlebay({.create_using_usbmux = false})), "");
  EXPECT_TRUE(phone->connection(1).via_lockdown_client);
}

// There is no socket to shut down here, so the session has to skip that step and still close both
// connections in the usual order.
TEST(Session, ConnectionsWithoutSocketsArePassedOver) {
  auto phone = fakes::FakePhone::make();
  phone->set_socketless(true);
  auto stop = core::make_event();
  EXPECT_EQ(open_close(phone->make_cradlebay(), stop), "");
  EXPECT_EQ(phone->close_order(), "afc_close#1 lockdown_close#1");
}

TEST(Session, StopAlreadySetStartsNothing) {
  auto phone = fakes::FakePhone::make();
  auto stop = core::make_event();
  stop->set();
  EXPECT_EQ(open_close(phone->make_cradlebay(), stop), "ScanCancelled: Scan cancelled.");
  EXPECT_TRUE(phone->calls().empty());
}

TEST(Session, TimeOutClosesWhatWasRegisteredAndWhatComesLate) {
  // The AFC service hangs: the lockdown client is closed at the exit, the late service at once.
  auto phone = fakes::FakePhone::make();
  // The connection itself succeeds, so the lockdown client is registered before the hang; the
  // service does not exist yet when the session gives up.
  phone->add_fault({.call = Call::afc_start, .kind = FaultKind::block_until_released});
  // The clock stands still until the AFC start hangs, then jumps past any deadline at each reading, so
  // the time-out lands there however slowly the connection before it was made.
  std::atomic<double> now{0};
  SessionTiming timing = scan_timing();
  // fetch_add returns the old value, so 100 is added once more to give the new one: the first
  // reading after the hang is 100, the next 200. Even a deadline counted from 100, which with 30 s
  // would be 130, is passed by the next reading.
  timing.clock = [&] { return phone->blocked_calls() > 0 ? now.fetch_add(100) + 100 : now.load(); };
  EXPECT_EQ(open_close(phone->make_cradlebay(), core::make_event(), timing), std::string("ScanError: ") + kTimedOut);
  EXPECT_EQ(phone->connection(1).lockdown_closes, 1);
  // Lets the hung call return. The session is over by then, so the connection thread has to close
  // the service itself, and the test has to wait for it.
  phone->release();
  EXPECT_TRUE(eventually([&] { return phone->connection(1).afc_closes == 1; }));
  // The reverse of the usual order: the service was not there to be closed at the exit.
  EXPECT_EQ(phone->close_order(), "lockdown_close#1 afc_close#1");
}

TEST(Session, TimeOutReadsTheInjectedClock) {
  auto phone = fakes::FakePhone::make();
  phone->add_fault({.call = Call::connect, .kind = FaultKind::block_until_released});
  std::atomic<double> now{1000};
  SessionTiming timing = scan_timing();  // the product's 30 s, on a clock that jumps 10 s per reading
  timing.clock = [&] { return now.fetch_add(10); };
  EXPECT_EQ(open_close(phone->make_cradlebay(), nullptr, timing), std::string("ScanError: ") + kTimedOut);
  // The readings are 1000, 1010, 1020 and 1030 against a deadline of 1000 + 30. The fourth leaves
  // now at 1040, and 1050 allows one reading more.
  EXPECT_LE(now.load(), 1050);  // gave up at the first reading at or past the deadline
  phone->release();
  // The connection a slow device hands over after the session gave up is closed and never handed out.
  EXPECT_TRUE(eventually([&] { return phone->connections().size() == 1 && phone->connection(1).closed; }));
  // Having connected too late, the thread must not go on to start the service.
  EXPECT_EQ(phone->count(Call::afc_start), 0);
}

TEST(Session, StopWhileConnectingWins) {
  auto phone = fakes::FakePhone::make();
  phone->add_fault({.call = Call::connect, .kind = FaultKind::block_until_released});
  auto stop = core::make_event();
  std::thread stopper([&] {
    // Waits for the hang, so that the stop arrives while connect is running and not before the
    // session begins, which StopAlreadySetStartsNothing covers.
    phone->wait_until_blocked();
    stop->set();
  });
  EXPECT_EQ(open_close(phone->make_cradlebay(), stop), "ScanCancelled: Scan cancelled.");
  stopper.join();
  phone->release();
  EXPECT_TRUE(eventually([&] { return phone->connections().size() == 1 && phone->connection(1).closed; }));
}

TEST(Session, StopDuringRegistrationKeepsTheConnectionForTheExit) {
  auto phone = fakes::FakePhone::make();
  auto stop = core::make_event();
  // The hook sets the stop while the service is being started, a moment that a second thread could
  // not hit reliably.
  phone->set_on_call([&](const fakes::CallRecord& r) {
    if (r.call == Call::afc_start) stop->set();
  });
  EXPECT_EQ(open_close(phone->make_cradlebay(), stop), "ScanCancelled: Scan cancelled.");
  // The service is closed before the lockdown client, unlike in the time-out test: it was
  // registered in spite of the stop and closed with the rest.
  EXPECT_EQ(phone->close_order(), "afc_close#1 lockdown_close#1");
}

// Both halves share one event, so the half without a stop has to come first.
TEST(Session, ErrorsInsideTheScope) {
  auto phone = fakes::FakePhone::make();
  auto stop = core::make_event();
  // Without a stop the body's error passes unchanged.
  EXPECT_THROW(afc_session(phone->make_cradlebay(), stop, scan_timing(),
                           [](const SessionConnections&) { throw core::ValueError("bad"); }),
               core::ValueError);
  // With the stop set, whatever the body raised reaches the caller as the stop.
  try {
    afc_session(phone->make_cradlebay(), stop, scan_timing(), [&](const SessionConnections&) {
      // The stop has to be set before the throw, because the session decides by it whether the
      // error is replaced.
      stop->set();
      throw std::runtime_error("device read failed");
    });
    FAIL() << "no error";
  } catch (const core::ScanCancelled& e) {
    EXPECT_STREQ(e.what(), "Scan cancelled.");
  }
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST(Session, StopWakesABlockedRead) {
  auto phone = fakes::FakePhone::make();
  // This listdir returns when the socket is shut down, so the read ends by what the session does
  // to the connection and not by a release from the test.
  phone->add_fault({.call = Call::listdir, .kind = FaultKind::block_until_shutdown});
  auto stop = core::make_event();
  std::atomic<double> stopped_at{0};
  std::thread stopper([&] {
    ASSERT_TRUE(phone->wait_until_blocked());
    // Taken before the event is set, so the measured span holds the whole way from the stop to the
    // waking.
    stopped_at = core::monotonic_seconds();
    stop->set();
  });
  double woke_at = 0;
  EXPECT_THROW(afc_session(phone->make_cradlebay(), stop, scan_timing(),
                           [&](const SessionConnections& c) {
                             try {
                               c.afc->listdir("/DCIM");
                             } catch (...) {
                               woke_at = core::monotonic_seconds();
                               throw;
                             }
                           }),
               core::ScanCancelled);
  stopper.join();
  // The watcher polls every 25 ms; the bound only tells "woken by the stop" from "waited for a time-out".
  EXPECT_LT(woke_at - stopped_at, 1.0);
  const auto shutdowns = phone->calls(Call::shutdown);
  ASSERT_FALSE(shutdowns.empty());
  // The closing at the exit also shuts sockets down, so the first shutdown is the one that counts:
  // it has to come from the watcher's thread.
  EXPECT_EQ(shutdowns.front().thread, "scan-cancellation");
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST(StopTest, NoneNeverStopsAndASetEventAlwaysDoes) {
  EXPECT_NO_THROW(check_cancel(nullptr));
  auto stop = core::make_event();
  EXPECT_NO_THROW(check_cancel(stop));
  stop->set();
  // Repeated because reading the stop must not use it up: each later check has to throw as well.
  for (int i = 0; i < 3; ++i) {
    try {
      check_cancel(stop);
      FAIL() << "no stop";
    } catch (const core::ScanCancelled& e) {
      EXPECT_STREQ(e.what(), "Scan cancelled.");
    }
  }
}

}  // namespace
}  // namespace rollsift
