// The adapter end to end: the real libimobiledevice in device children, against the simulated phone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/error_text.h"
#include "../support/unix_socket.h"
#include "core/errors.h"
#include "devsim_fixture.h"
#include "device/adapter.h"
#include "device/phone_service.h"
#include "device/session.h"

using core::Value;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;
using devsim_test::write_file;

namespace {

// Common end of the device error sentences. It opens with the bracket that closes the error code,
// so a test writes the words and the code and appends this.
const std::string kTail = "). Unlock your iPhone, tap Trust, and check the USB connection.";

using test_support::error_of;

// Reads in pieces of at most 1 MiB until fread gives an empty one, which means the end of the
// file; shorter pieces on the way are simply joined.
std::string read_all(const std::shared_ptr<core::AfcConnection>& afc, const std::string& path) {
  const int64_t h = afc->fopen(path, "r");
  std::string out;
  for (;;) {
    std::string chunk = afc->fread(h, 1 << 20);
    if (chunk.empty()) break;
    out += chunk;
  }
  afc->fclose(h);
  return out;
}

// Opens a session with the first simulated phone by its fixed identifier. The constructor pairs
// with the phone, so a refused pairing throws from here.
std::shared_ptr<wirehand::NativeLockdown> connect_default() {
  return std::make_shared<wirehand::NativeLockdown>(std::string(devsim_test::kDefaultUdid), std::nullopt, "USB");
}

class AdapterE2E : public ::testing::Test {
 protected:
  // Served by SimulatedPhone as /DCIM: a file written to dcim / "A.JPG" is read as /DCIM/A.JPG. As
  // a fixture member it is made anew for each test and outlives the phone in the test body.
  ScratchDir dcim;
};

}  // namespace

TEST(AdapterNoDaemon, ListingFailsWithDiscoverySentence) {
  ScratchDir dir;
  ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + dir / "none").c_str(), 1);
  EXPECT_EQ(error_of<core::NativeDeviceError>([] { wirehand::list_devices(); }), "Device discovery failed (-3" + kTail);
  // error_of gives back just the text, and is_no_phone_service_error needs the exception itself,
  // so the listing is made to fail once more.
  try {
    wirehand::list_devices();
    ADD_FAILURE() << "the listing succeeded without a daemon";
  } catch (const std::exception& e) {
    EXPECT_TRUE(wirehand::is_no_phone_service_error(e));
  }
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

// The library gives the same -3 for every address it cannot use; only an address where nothing stands
// means that no phone service is running. What stands there otherwise is told apart.
TEST(AdapterNoDaemon, TheListingsFailureSaysWhatStandsAtTheAddress) {
  using State = wirehand::PhoneServiceFinding::State;
  ScratchDir dir;
  // dead becomes a socket file that nobody listens on once the BoundSocket is gone, so connecting
  // is refused; plain is an ordinary file. Something exists at both paths, which separates them
  // from the "none" address.
  const std::string dead = dir / "dead", plain = dir / "plain";
  { test_support::BoundSocket gone(dead); }
  write_file(plain, "not a socket");
  struct Case {
    std::string address;
    State state;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"UNIX:" + dir / "none", State::absent, ""},
      {"UNIX:" + dead, State::not_answering, "Connection refused"},
      {"UNIX:" + plain, State::not_answering, "not a socket"},
  };
  for (const Case& c : cases) {
    ::setenv("USBMUXD_SOCKET_ADDRESS", c.address.c_str(), 1);
    try {
      wirehand::list_devices();
      ADD_FAILURE() << c.address << ": the listing succeeded";
    } catch (const std::exception& e) {
      // The text cannot tell the three rows apart; the finding can, and of its states here just
      // absent counts as no phone service.
      EXPECT_EQ(std::string(e.what()), "Device discovery failed (-3" + kTail) << c.address;
      const std::optional<wirehand::PhoneServiceFinding> finding = wirehand::phone_service_failure(e);
      ASSERT_TRUE(finding.has_value()) << c.address;
      EXPECT_EQ(finding->state, c.state) << c.address;
      EXPECT_EQ(finding->reason, c.reason) << c.address;
      EXPECT_EQ(wirehand::is_no_phone_service_error(e), c.state == State::absent) << c.address;
    }
  }
  ::unsetenv("USBMUXD_SOCKET_ADDRESS");
}

TEST(AdapterNoDaemon, OnlyTheMissingDaemonCountsAsNoPhoneService) {
  const std::string no_daemon = "Device discovery failed (-3" + kTail;
  // Near misses: a different code, operation, surrounding text or exception type. A check for part
  // of the sentence, or one that ignores the type, would take some of them for a missing daemon.
  const std::vector<std::pair<std::string, std::exception_ptr>> others = {
      {"another listing code", std::make_exception_ptr(core::NativeDeviceError("Device discovery failed (-1" + kTail))},
      {"opening a device", std::make_exception_ptr(core::NativeDeviceError("Opening device failed (-3" + kTail))},
      {"the text inside a longer one", std::make_exception_ptr(core::NativeDeviceError("x " + no_daemon))},
      {"the text in another kind", std::make_exception_ptr(core::ValueError(no_daemon))},
      {"a time-out", std::make_exception_ptr(core::NativeDeviceError(
                         "Device request timed out. Reconnect your phone and try again."))},
  };
  for (const auto& [name, error] : others) {
    try {
      // Rethrowing keeps the real type behind the std::exception reference, which is what tells
      // the ValueError row from a NativeDeviceError.
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      EXPECT_FALSE(wirehand::is_no_phone_service_error(e)) << name;
      EXPECT_FALSE(wirehand::phone_service_failure(e).has_value()) << name;
    }
  }
}

TEST_F(AdapterE2E, ListsAndSelectsWithoutMappingTheLibrariesHere) {
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"connection": "USB"}, {"connection": "Network"}]})");
  const auto devices = wirehand::list_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].serial, devsim_test::default_udid(0));
  EXPECT_EQ(devices[0].connection_type, "USB");
  EXPECT_EQ(devices[1].serial, devsim_test::default_udid(1));
  EXPECT_EQ(devices[1].connection_type, "Network");
  EXPECT_EQ(wirehand::select_device("Network")->serial, devsim_test::default_udid(1));
  // The transport is matched with its case, so "usb" finds nothing though a USB phone is there.
  EXPECT_FALSE(wirehand::select_device("usb").has_value());
  // /proc/self/maps lists the files mapped into this process. It is read after listing and
  // selecting have run, so a library that either had loaded here would show up.
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  EXPECT_EQ(text.str().find("libimobiledevice"), std::string::npos);
  EXPECT_EQ(text.str().find("libplist"), std::string::npos);
}

TEST_F(AdapterE2E, HandshakeValuesAndDomains) {
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"name": "Zoë’s iPhone", "battery_percent": 87}]})");
  auto lockdown = connect_default();
  EXPECT_EQ(phone.last_label(), "Varnelo");
  EXPECT_EQ(*lockdown->all_values().get("DeviceName"), Value("Zoë’s iPhone"));
  EXPECT_EQ(lockdown->udid(), devsim_test::kDefaultUdid);
  EXPECT_EQ(lockdown->get_value("com.apple.mobile.battery", "BatteryCurrentCapacity"), Value(87));
  // Without a key the whole domain comes back as a map.
  const Value disk = lockdown->get_value("com.apple.disk_usage", std::nullopt);
  ASSERT_TRUE(disk.is_map());
  EXPECT_NE(disk.get("TotalDiskCapacity"), nullptr);
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { lockdown->get_value(std::nullopt, "NoSuchKey"); }), "Reading device details failed (-12" + kTail);
  // A failure reply leaves the connection open.
  EXPECT_TRUE(lockdown->get_value(std::nullopt, "ProductType").is_text());
  lockdown->close();
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { lockdown->get_value(std::nullopt, "DeviceName"); }), wirehand::kSessionClosedText);
}

TEST_F(AdapterE2E, AfcWalkReadsByteIdenticalAndRefusesWrites) {
  // At 3 MiB and 17 bytes the file needs at least four pieces in read_all, which asks for 1 MiB at
  // a time.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 9 alters it from one 512-byte
  // stretch to the next, so neighbouring stretches cannot pass for each other.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write_file(dcim / "100APPLE/IMG_0001.JPG", big);
  // The e carries its accent as the separate code point U+0301 (CC 81). A step that normalised
  // names would change these bytes, and the search in the listing below would miss the file.
  write_file(dcim / "100APPLE/Éte\xCC\x81 ☀.HEIC", "heic bytes");
  write_file(dcim / "EMPTY.MOV", "");
  SimulatedPhone phone(dcim.path());
  auto lockdown = connect_default();
  auto afc = wirehand::AfcService(lockdown);
  // Both services run over one socket, which is why closing afc below also ends lockdown.
  EXPECT_EQ(afc->service_socket(), lockdown->service_socket());
  const Value names = afc->listdir("/DCIM/100APPLE");
  ASSERT_TRUE(names.is_list());
  EXPECT_NE(std::find(names.as_list().begin(), names.as_list().end(), Value("Éte\xCC\x81 ☀.HEIC")), names.as_list().end());
  const Value st = afc->stat("/DCIM/100APPLE/IMG_0001.JPG");
  EXPECT_EQ(*st.get("st_size"), Value(static_cast<int64_t>(big.size())));
  EXPECT_EQ(*st.get("st_ifmt"), Value("S_IFREG"));
  EXPECT_TRUE(st.get("st_mtime")->is_int());
  EXPECT_EQ(read_all(afc, "/DCIM/100APPLE/IMG_0001.JPG"), big);
  EXPECT_EQ(read_all(afc, "/DCIM/100APPLE/Éte\xCC\x81 ☀.HEIC"), "heic bytes");
  EXPECT_EQ(read_all(afc, "/DCIM/EMPTY.MOV"), "");
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fopen("/DCIM/EMPTY.MOV", "w"); }), "Varnelo only reads the phone");
  // A size of 0 is refused rather than answered with an empty piece, which read_all would take for
  // the end of the file.
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fread(1, 0); }), "Invalid read size");
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->stat("/DCIM/none.jpg"); }), "Reading files failed (8" + kTail);
  // Still open after those failures; closing the AFC service ends the lockdown client's connection too.
  EXPECT_TRUE(afc->listdir("/DCIM").is_list());
  afc->close();
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { lockdown->get_value(std::nullopt, "DeviceName"); }), wirehand::kSessionClosedText);
  // Closing again is allowed: error_of answers "no error" when nothing was thrown.
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { lockdown->close(); }), "no error");
}

TEST_F(AdapterE2E, RefusedPairingGivesPairingSentence) {
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"pairing": "UserDeniedPairing"}]})");
  EXPECT_EQ(error_of<core::NativeDeviceError>([] { connect_default(); }), "Pairing failed (-18" + kTail);
}

TEST_F(AdapterE2E, MissingIdentifierAndBadTransportAreRefused) {
  SimulatedPhone phone(dcim.path());
  // Both identifiers are empty; that it fails is all that is checked here, not the sentence.
  EXPECT_NE(error_of<core::NativeDeviceError>([] { wirehand::NativeLockdown(std::string(""), std::string(""), "USB"); }), "no error");
  EXPECT_EQ(error_of<core::NativeDeviceError>([] { wirehand::NativeLockdown(std::string(devsim_test::kDefaultUdid), std::nullopt, "Wi-Fi"); }),
            "Invalid transport");
}

TEST_F(AdapterE2E, StalledReadTimesOutWithChannelText) {
  write_file(dcim / "IMG_0001.JPG", std::string(100000, 'x'));
  SimulatedPhone phone(dcim.path(), R"({"faults": [{"path": "*IMG_0001.JPG", "op": "read", "stall": true}]})");
  // Low enough to meet in a test, high enough for the child's start and pairing on a loaded machine.
  auto lockdown = std::make_shared<wirehand::NativeLockdown>(std::string(devsim_test::kDefaultUdid), std::nullopt, "USB",
                                                             wirehand::kNativeBinding, wirehand::RequestLimits{3.0, 3.0});
  auto afc = wirehand::AfcService(lockdown);
  const int64_t h = afc->fopen("/DCIM/IMG_0001.JPG", "r");
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fread(h, 1024); }), wirehand::kTimedOutText);
  // The time-out ended the whole session: listdir, for which no fault is set, now fails too.
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->listdir("/DCIM"); }), wirehand::kSessionClosedText);
}

TEST_F(AdapterE2E, DroppedConnectionFailsTheCallAndEveryLaterOne) {
  write_file(dcim / "IMG_0001.JPG", std::string(300000, 'y'));
  SimulatedPhone phone(dcim.path(), R"({"faults": [{"path": "*IMG_0001.JPG", "drop_after_bytes": 65536}]})");
  auto lockdown = connect_default();
  auto afc = wirehand::AfcService(lockdown);
  const int64_t h = afc->fopen("/DCIM/IMG_0001.JPG", "r");
  // Takes exactly the 65536 bytes that arrive before the drop, so the next read is the first to
  // meet it.
  EXPECT_EQ(afc->fread(h, 65536).size(), 65536u);
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fread(h, 65536); }), "Reading photo failed (30" + kTail);
  // The code is still 30 in a later call, under the words of that call's own operation; after a
  // time-out it is kSessionClosedText instead.
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->stat("/DCIM/IMG_0001.JPG"); }), "Reading files failed (30" + kTail);
}

TEST_F(AdapterE2E, FacadeServesTheFourNames) {
  write_file(dcim / "A.JPG", "a");
  SimulatedPhone phone(dcim.path());
  const core::Cradlebay bay = cradlebay::facade();
  ASSERT_TRUE(bay.NATIVE);
  const auto entry = bay.select_device("USB");
  ASSERT_TRUE(entry.has_value());
  auto lockdown = bay.create_using_usbmux({entry->serial, entry->serial, "USB", 15});
  auto afc = bay.AfcService(lockdown);
  EXPECT_EQ(read_all(afc, "/DCIM/A.JPG"), "a");
  afc->close();
  lockdown->close();
  // Listing needs no open session: both services are closed by now.
  EXPECT_EQ(bay.list_devices().size(), 1u);
}
