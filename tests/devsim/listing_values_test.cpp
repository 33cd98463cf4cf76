// Listing and lockdown values through the real libimobiledevice.
#include "devsim_fixture.h"
#include "imd_client.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>

using devsim_test::ImdClient;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;

namespace {

// Gives a readable placeholder for a null node or another kind, so a failed comparison shows what
// went wrong. The node stays with the caller; the text that plist allocates is copied and freed
// here.
std::string string_of(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  char* text = nullptr;
  plist_get_string_val(node, &text);
  std::string out = text ? text : "";
  free(text);
  return out;
}

// A missing node or another kind gives 0, which looks the same as a real 0. Use it only where the
// expected number is not 0.
uint64_t uint_of(plist_t node) {
  uint64_t value = 0;
  if (node && plist_get_node_type(node) == PLIST_UINT) plist_get_uint_val(node, &value);
  return value;
}

// Owns a plist that a library call hands out through &p, and frees it at the end of the scope,
// even when an ASSERT leaves the test early. Items fetched with plist_dict_get_item belong to
// their dictionary and must not be put in a Node.
struct Node {
  plist_t p = nullptr;
  ~Node() {
    if (p) plist_free(p);
  }
};

}  // namespace

TEST(DevsimListing, ListsEveryDeviceWithItsConnectionType) {
  ScratchDir dcim;
  // The third device has both connections, so the library reports it twice and list_devices joins
  // the two entries under one UDID.
  SimulatedPhone phone(dcim.path(), R"({"devices": [
    {"udid": "00008110-0000000000000A01", "connection": "USB"},
    {"udid": "00008110-0000000000000A02", "connection": "Network"},
    {"udid": "00008110-0000000000000A03", "connection": "USB+Network"}]})");
  std::map<std::string, std::string> expected = {{"00008110-0000000000000A01", "USB"},
                                                 {"00008110-0000000000000A02", "Network"},
                                                 {"00008110-0000000000000A03", "USB+Network"}};
  // Comparing whole maps also catches a device that should not be listed.
  EXPECT_EQ(devsim_test::list_devices(), expected);
}

TEST(DevsimListing, NetworkDeviceServesLockdownAndAfcOverItsAddress) {
  ScratchDir dcim;
  devsim_test::write_file(dcim / "100APPLE/IMG_0001.JPG", "network bytes");
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"connection": "Network", "name": "Wi-Fi phone"}]})");
  ImdClient client;
  // The lookup option has to be given here: connect() looks for USB devices by default, and this
  // phone is on the network only.
  ASSERT_EQ(client.connect(devsim_test::kDefaultUdid, "Varnelo", IDEVICE_LOOKUP_NETWORK), LOCKDOWN_E_SUCCESS);
  Node name;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, "DeviceName", &name.p), LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(string_of(name.p), "Wi-Fi phone");
  // AFC is opened as well, because it uses a second connection to the device, apart from the
  // lockdown one.
  ASSERT_EQ(client.start_afc(), AFC_E_SUCCESS);
  std::string data;
  ASSERT_EQ(devsim_test::afc_read_all(client.afc, "/DCIM/100APPLE/IMG_0001.JPG", &data), AFC_E_SUCCESS);
  EXPECT_EQ(data, "network bytes");
}

TEST(DevsimLockdown, HandshakeCarriesTheLabelAndValuesAnswer) {
  ScratchDir dcim;
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"name": "Ada’s iPhone", "product_type": "iPhone16,1",
      "product_version": "17.5", "serial": "C39ZZ123", "battery_percent": 42, "battery_charging": true,
      "disk_total": 256000000000, "disk_available": 1000}]})");
  ImdClient client;
  ASSERT_EQ(client.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
  // The label comes from connect()'s default argument, so the two texts must be changed together.
  EXPECT_EQ(phone.last_label(), "Varnelo");

  // The configuration sets the first four under its own field names, such as product_type for
  // ProductType. It gives no UDID, so the last one must be the default.
  const std::pair<const char*, const char*> texts[] = {{"DeviceName", "Ada’s iPhone"},
                                                       {"ProductType", "iPhone16,1"},
                                                       {"ProductVersion", "17.5"},
                                                       {"SerialNumber", "C39ZZ123"},
                                                       {"UniqueDeviceID", devsim_test::kDefaultUdid}};
  for (const auto& [key, want] : texts) {
    Node value;
    // A null domain asks for the device's general values. Each round has a fresh Node, so the
    // value is freed before the next key.
    ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, key, &value.p), LOCKDOWN_E_SUCCESS) << key;
    EXPECT_EQ(string_of(value.p), want) << key;
  }

  Node missing;
  EXPECT_EQ(lockdownd_get_value(client.lockdown, nullptr, "NoSuchKey", &missing.p), LOCKDOWN_E_MISSING_VALUE);
  // The handle must also stay null, so that a caller has nothing to free after a missing value.
  EXPECT_EQ(missing.p, nullptr);

  Node battery;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, "com.apple.mobile.battery", "BatteryCurrentCapacity", &battery.p),
            LOCKDOWN_E_SUCCESS);
  EXPECT_EQ(uint_of(battery.p), 42u);
  Node charging;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, "com.apple.mobile.battery", "BatteryIsCharging", &charging.p),
            LOCKDOWN_E_SUCCESS);
  uint8_t is_charging = 0;
  plist_get_bool_val(charging.p, &is_charging);
  EXPECT_TRUE(is_charging);

  Node disk;
  // A null key asks for the whole domain, which comes back as a dictionary.
  ASSERT_EQ(lockdownd_get_value(client.lockdown, "com.apple.disk_usage", nullptr, &disk.p), LOCKDOWN_E_SUCCESS);
  ASSERT_EQ(plist_get_node_type(disk.p), PLIST_DICT);
  // This number does not fit in 32 bits, so a size cut short on the way would fail here.
  EXPECT_EQ(uint_of(plist_dict_get_item(disk.p, "TotalDiskCapacity")), 256000000000u);
  EXPECT_EQ(uint_of(plist_dict_get_item(disk.p, "AmountDataAvailable")), 1000u);

  Node all;
  // With neither domain nor key the answer is the general domain alone. The disk size is
  // configured, yet it must not appear in it.
  ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, nullptr, &all.p), LOCKDOWN_E_SUCCESS);
  ASSERT_EQ(plist_get_node_type(all.p), PLIST_DICT);
  EXPECT_EQ(string_of(plist_dict_get_item(all.p, "DeviceName")), "Ada’s iPhone");
  EXPECT_EQ(plist_dict_get_item(all.p, "TotalDiskCapacity"), nullptr) << "other domains stay out";

  Node no_domain;
  EXPECT_EQ(lockdownd_get_value(client.lockdown, "com.example.none", nullptr, &no_domain.p), LOCKDOWN_E_MISSING_VALUE);
}

TEST(DevsimLockdown, ValuesOfOddKindsKeepTheirKind) {
  ScratchDir dcim;
  // The values block sets entries directly, with their kinds. The $data, $date and $uint wrappers
  // express kinds that JSON cannot, and a null makes the key missing.
  SimulatedPhone phone(dcim.path(), R"({"devices": [{"values": {
      "": {"DeviceName": {"$data": "AAH/"}, "BuildVersion": 17, "Ratio": 1.5, "Seen": {"$date": "2024-05-01T12:00:00Z"},
           "Nested": {"list": [1, "x", true]}, "Huge": {"$uint": 18446744073709551615}, "SerialNumber": null},
      "com.apple.mobile.battery": {"BatteryCurrentCapacity": "eighty"}}}]})");
  ImdClient client;
  ASSERT_EQ(client.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
  // DeviceName is normally text and is data here, so the simulator has to pass on the configured
  // kind and not the usual one for the key.
  const std::pair<const char*, plist_type> kinds[] = {{"DeviceName", PLIST_DATA}, {"BuildVersion", PLIST_UINT},
                                                      {"Ratio", PLIST_REAL},      {"Seen", PLIST_DATE},
                                                      {"Nested", PLIST_DICT},     {"Huge", PLIST_UINT}};
  for (const auto& [key, kind] : kinds) {
    Node value;
    ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, key, &value.p), LOCKDOWN_E_SUCCESS) << key;
    EXPECT_EQ(plist_get_node_type(value.p), kind) << key;
  }
  Node data;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, "DeviceName", &data.p), LOCKDOWN_E_SUCCESS);
  char* bytes = nullptr;
  uint64_t length = 0;
  plist_get_data_val(data.p, &bytes, &length);
  // The length is given because the first byte is zero; built from the literal alone, the expected
  // string would be empty.
  EXPECT_EQ(std::string(bytes, length), std::string("\x00\x01\xff", 3));
  free(bytes);
  Node date;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, "Seen", &date.p), LOCKDOWN_E_SUCCESS);
  int32_t sec = 0, usec = 0;
  plist_get_date_val(date.p, &sec, &usec);
  // A plist date counts seconds from the start of 2001, and 978307200 is the distance from 1970 to
  // that moment. For the configured date, sec is 736257600 and the sum is 1714564800, the Unix
  // time of noon UTC on 1 May 2024.
  EXPECT_EQ(sec + 978307200LL, 1714564800LL);
  Node huge;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, nullptr, "Huge", &huge.p), LOCKDOWN_E_SUCCESS);
  // This is the largest 64-bit unsigned number. A signed integer cannot hold it and a double would
  // round it, so it shows that the value stays unsigned all the way.
  EXPECT_EQ(uint_of(huge.p), UINT64_MAX);
  Node serial;
  EXPECT_EQ(lockdownd_get_value(client.lockdown, nullptr, "SerialNumber", &serial.p), LOCKDOWN_E_MISSING_VALUE);
  Node capacity;
  ASSERT_EQ(lockdownd_get_value(client.lockdown, "com.apple.mobile.battery", "BatteryCurrentCapacity", &capacity.p),
            LOCKDOWN_E_SUCCESS);
  // A battery level given as text arrives as text; it is neither turned into a number nor refused.
  EXPECT_EQ(string_of(capacity.p), "eighty");
}
