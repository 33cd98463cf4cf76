// Transfer device sessions against the in-memory phone: device choice, entry checks, the error rule,
// stop and time-out while connecting, and the close order of the connections.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "../support/error_text.h"
#include "core/errors.h"
#include "fakes/fake_phone.h"
#include "transfer/foundations.h"
#include "transfer/session.h"

using fakes::Call;
using fakes::FaultKind;

namespace {

// Runs afc_session against the in-memory phone and checks what the caller sees, and which
// connections are left. A test changes the facade or adds faults first, then goes through open(),
// which returns the device id seen by the work, or session(), which runs work of its own under the
// shared stop event. The phone records calls and closes, so the order and number of closes can be
// checked after the session has ended or thrown.
class Session : public ::testing::Test {
 protected:
  void TearDown() override { phone->release(); }

  // Opens a session and returns what the caller's work saw (its device id), or throws.
  std::string open(const std::optional<std::string>& device_id, core::ConnectionType type = kUsb,
                   core::EventPtr cancel = nullptr) {
    // Filled from inside the work, so it proves that the work ran with an open connection.
    // Exceptions pass through to the test.
    std::string seen;
    copyloom::afc_session(access, device_id, type, cancel, [&](const std::shared_ptr<core::AfcConnection>& afc) {
      seen = afc->tessalune_device_id().value_or("<none>");
    });
    return seen;
  }
  void session(const copyloom::SessionWork& work) { copyloom::afc_session(access, "FAKE-0001", kUsb, stop, work); }

  static constexpr core::ConnectionType kUsb = core::ConnectionType::usb;
  // Must come before access, which is built from it, and access before bay, which refers into it.
  std::shared_ptr<fakes::FakePhone> phone = fakes::FakePhone::make();
  copyloom::DeviceAccess access{phone->make_cradlebay()};
  // A reference, not a copy: replacing bay.select_device changes the very facade that the next
  // afc_session call receives.
  core::Cradlebay& bay = access.cradlebay;
  core::EventPtr stop = core::make_event();
};

using test_support::error_of;

TEST_F(Session, WithAnIdentifierNoDeviceIsListedAndTheServiceCarriesIt) {
  // Lets the phone accept an identifier other than its own, so "PHONE-7" can be followed through
  // to the connection.
  phone->set_connect_any(true);
  EXPECT_EQ(open("PHONE-7"), "PHONE-7");
  EXPECT_EQ(phone->count(Call::select_device) + phone->count(Call::list_devices), 0);
  const auto info = phone->connections().at(0);
  EXPECT_EQ(info.identifier, "PHONE-7");
  EXPECT_EQ(info.pair_timeout, 15);
  EXPECT_EQ(info.timeouts, (std::vector<double>{30, 30}));
  // The AFC service is closed first and the lockdown client it was started through last. The
  // number is that of the connection.
  EXPECT_EQ(phone->close_order(), "afc_close#1 lockdown_close#1");
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(Session, DeviceChoiceWithoutAnIdentifier) {
  EXPECT_EQ(open(std::nullopt), "FAKE-0001");
  EXPECT_EQ(open(""), "FAKE-0001");

  // select_device answers a device of another type: it is used as it is.
  bay.select_device = [](const std::string&) {
    return std::optional<core::DeviceEntry>(core::DeviceEntry{"NET-1", "Network", std::nullopt, std::nullopt});
  };
  phone->set_connect_any(true);
  EXPECT_EQ(open(std::nullopt), "NET-1");

  // select_device answers none: the listing decides, a record without a type counting as USB.
  bay.select_device = [](const std::string&) { return std::optional<core::DeviceEntry>(); };
  // "NET-2" is passed over because USB is wanted. The second record has no type and is taken as
  // USB; of its two identifiers "ID-3" is used before "U-3".
  phone->set_devices({{"NET-2", "Network", std::nullopt, std::nullopt}, {std::nullopt, std::nullopt, "ID-3", "U-3"}});
  EXPECT_EQ(open(std::nullopt), "ID-3");
  phone->set_devices({{std::nullopt, "USB", "", "UDID-4"}});
  EXPECT_EQ(open(std::nullopt), "UDID-4");
}

TEST_F(Session, OpeningFailuresCarryTheirTexts) {
  bay.select_device = [](const std::string&) { return std::optional<core::DeviceEntry>(); };
  // The only device listed is on the network, so a USB request finds none, although the list is
  // not empty.
  phone->set_devices({{"NET-2", "Network", std::nullopt, std::nullopt}});
  EXPECT_EQ(error_of<core::RuntimeError>([&] { open(std::nullopt); }),
            "No iPhone is available. Connect it by USB, unlock it, and tap Trust.");
  phone->set_devices({});
  // The same lack of a device gives another text here, because the wanted connection type chooses
  // the advice.
  EXPECT_EQ(error_of<core::RuntimeError>([&] { open(std::nullopt, core::ConnectionType::network); }),
            "The scanned iPhone is no longer available over Wi-Fi. Reconnect it and scan again, or use a USB cable.");
  phone->set_devices({{"", "USB", "", std::nullopt}});
  EXPECT_EQ(error_of<core::RuntimeError>([&] { open(std::nullopt); }),
            "The connected iPhone could not be identified. Reconnect it and scan again.");
  // Only the two exact names are connection types.
  for (const char* type : {"usb", "", "Wifi", "network"}) EXPECT_EQ(core::parse_connection_type(type), std::nullopt) << type;
  EXPECT_EQ(core::parse_connection_type("Network"), core::ConnectionType::network);
}

TEST_F(Session, AnIncompleteFacadeOpensNothing) {
  // All four operations or none: without list_devices even the complete pair is not used.
  fakes::FacadeOptions options;
  options.list_devices = false;
  // The identifier and the stop event given below would otherwise be enough to open a session, so
  // the missing listing alone causes the refusal.
  access.cradlebay = phone->make_cradlebay(options);
  EXPECT_EQ(error_of<core::RuntimeError>([&] { open("FAKE-0001", kUsb, stop); }),
            "The iPhone transfer component is unavailable. Reinstall Tessalune.");
  access.cradlebay = core::Cradlebay{};
  EXPECT_EQ(error_of<core::RuntimeError>([&] { open("FAKE-0001"); }),
            "The iPhone transfer component is unavailable. Reinstall Tessalune.");
  // The facade is checked before its first use: neither of the two tries reached the phone.
  EXPECT_EQ(phone->calls().size(), 0u);
}

TEST_F(Session, AfcFailureReachesTheOpenerUnchangedAndTheLockdownClientIsClosed) {
  phone->add_fault({.call = Call::afc_start, .kind = FaultKind::throw_device_error, .text = "Starting AFC failed (-5)."});
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { open("FAKE-0001", kUsb, stop); }), "Starting AFC failed (-5).");
  // Only the lockdown client had been opened when AFC failed, so it is the only one to close.
  EXPECT_EQ(phone->close_order(), "lockdown_close#1");
}

TEST_F(Session, StopAlreadySetStartsNothing) {
  stop->set();
  EXPECT_THROW(open("FAKE-0001", kUsb, stop), core::TransferCancelled);
  // Opening works on a thread of its own. The pause gives one that was started by mistake time to
  // show up in the calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(phone->calls().size(), 0u);
}

TEST_F(Session, ErrorRuleTurnsAFailureAfterTheStopIntoTransferCancelledAndClosesAfcFirst) {
  EXPECT_THROW(session([&](const std::shared_ptr<core::AfcConnection>&) {
                                        // The order matters: with the stop set before the throw,
                                        // the ValueError counts as a result of stopping and is
                                        // replaced.
                                        stop->set();
                                        throw core::ValueError("work failed");
                                      }),
               core::TransferCancelled);
  EXPECT_EQ(phone->close_order(), "afc_close#1 lockdown_close#1");
}

TEST_F(Session, WorkThatEndsNormallyWhileStoppedIsNoError) {
  // A stop that comes while the work still ends well changes nothing: the finished work is kept,
  // and the connections are closed as usual.
  EXPECT_NO_THROW(session([&](const std::shared_ptr<core::AfcConnection>&) { stop->set(); }));
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(Session, WorkErrorWithoutStopPassesUnchanged) {
  // The counterpart of the stop case: with no stop set, both the type and the text of the error
  // must survive.
  EXPECT_EQ(error_of<core::ValueError>([&] {
              session([&](const std::shared_ptr<core::AfcConnection>&) {
                throw core::ValueError("work failed");
              });
            }),
            "work failed");
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(Session, StopWhileConnectingEndsTheOpeningAndClosesWhatOpens) {
  // The AFC start hangs (a hung library call); the stop ends the opening at once, and the lockdown
  // client registered before is shut down and closed.
  phone->add_fault({.call = Call::afc_start, .kind = FaultKind::block_until_released});
  // 1 is the expected cancel, 2 a normal return and 3 another exception, so a failure shows which
  // of them happened.
  std::atomic<int> outcome{0};
  std::thread opener([&] {
    try {
      open("FAKE-0001", kUsb, stop);
      outcome = 2;
    } catch (const core::TransferCancelled&) {
      outcome = 1;
    } catch (...) {
      outcome = 3;
    }
  });
  // By now the lockdown client is registered and the AFC start hangs, which is the state the stop
  // has to deal with.
  ASSERT_TRUE(phone->wait_until_blocked(1));
  stop->set();
  // Returns although the library call is still blocked, as the phone is released only further
  // down: the opening does not wait for it.
  opener.join();
  EXPECT_EQ(outcome.load(), 1);
  // At least one shutdown is asked for, since more would do no harm, while the close must happen
  // exactly once.
  EXPECT_EQ(phone->connection(1).shutdowns >= 1, true);
  EXPECT_EQ(phone->connection(1).lockdown_closes, 1);
  // The AFC service that opens afterwards is closed as it registers.
  phone->release();
  EXPECT_TRUE(phone->wait_until_all_closed());
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(Session, TimeOutGivesUpAndALateConnectionIsClosedWhenItRegisters) {
  // A tenth of a second keeps the test short; the blocked connect would outlast any limit.
  access.timing.connection_timeout = 0.1;
  phone->add_fault({.call = Call::connect, .kind = FaultKind::block_until_released});
  EXPECT_EQ(error_of<core::RuntimeError>([&] { open("FAKE-0001", kUsb, stop); }),
            "Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again.");
  // Lets the abandoned connect finish after the caller has already had its error. Nobody is left
  // to use that connection, so it has to be closed on arrival.
  phone->release();
  // The close is logged as it begins; the connection counts as closed once it has ended.
  EXPECT_TRUE(phone->wait_for_calls(Call::lockdown_close));
  EXPECT_TRUE(phone->wait_until_all_closed());
  EXPECT_EQ(phone->count(Call::lockdown_close), 1);
  EXPECT_EQ(phone->count(Call::afc_start), 0);  // the late connect thread stopped after registering
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(Session, WithoutAStopEventNoWatcherRunsAndOnlyTheResultEndsTheOpening) {
  std::string thread_names;
  // Notes the thread of each call to the phone, so the check below can see that the opening ran on
  // the connection thread and not on the caller's.
  phone->set_on_call([&](const fakes::CallRecord& call) { thread_names += call.thread + ";"; });
  EXPECT_EQ(open("FAKE-0001"), "FAKE-0001");
  EXPECT_NE(thread_names.find("transfer-connection"), std::string::npos);
}

TEST_F(Session, SocketlessConnectionsOpenAndClose) {
  // Covers connections that offer no socket: opening, passing on the device id and closing must
  // all work without one.
  phone->set_socketless(true);
  EXPECT_EQ(open("FAKE-0001", kUsb, stop), "FAKE-0001");
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(Session, ShutdownOsErrorsAreIgnored) {
  // The error strikes while the connection is being shut down. The result of the work must still
  // come back, and the close that follows must still take place.
  phone->add_fault({.call = Call::shutdown, .kind = FaultKind::throw_os_error, .text = "gone"});
  EXPECT_EQ(open("FAKE-0001", kUsb, stop), "FAKE-0001");
  EXPECT_EQ(phone->open_connections(), 0);
}

}  // namespace
