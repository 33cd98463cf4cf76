// Device identity, battery and storage figures read over a lockdown client of the fake phone.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/value.h"
#include "fakes/fake_phone.h"
#include "scan/device_info.h"

namespace rollsift {
namespace {

using core::Value;
using core::ValueMap;
using fakes::Call;

// The battery tests put values here with set_domain_value, while set_value puts them in the
// default domain, so one key can hold different answers in the two places.
constexpr const char* kBatteryDomain = "com.apple.mobile.battery";

// The client comes from the phone's own cradlebay, so its lookups are counted on that phone and
// can be read back through asked(). Values changed on the phone after connecting still reach the
// client, which the battery domain test relies on.
std::shared_ptr<core::LockdownConnection> connect(const std::shared_ptr<fakes::FakePhone>& phone) {
  core::Cradlebay bay = phone->make_cradlebay();
  return bay.create_using_usbmux(core::ConnectArgs{"FAKE-0001", "FAKE-0001", "USB", 15});
}

// The count takes the key alone and not the domain, so a lookup in the default domain followed by
// one in the battery domain adds two. It also adds up over the phone's lifetime, so a second read
// on the same phone continues from the first one's total.
int asked(const std::shared_ptr<fakes::FakePhone>& phone, const std::string& key) {
  return phone->count(Call::get_value, key);
}

TEST(DeviceInfo, CachedValuesFirstAndMissingOnesAskedOneByOne) {
  auto phone = fakes::FakePhone::make();
  // The three entries cover a plain text, a key held as none and a value that is not text.
  // ProductType and UniqueDeviceID are left out altogether, to show that an absent key is treated
  // like one held as none.
  phone->set_all_values(ValueMap{{"DeviceName", "Cached"}, {"ProductVersion", Value()}, {"SerialNumber", 42}});
  auto lockdown = connect(phone);
  const core::DeviceInfo info = get_device_info(*lockdown);
  EXPECT_EQ(asked(phone, "DeviceName"), 0);
  EXPECT_EQ(asked(phone, "SerialNumber"), 0);
  EXPECT_EQ(asked(phone, "ProductVersion"), 1);  // held as none: asked
  EXPECT_EQ(asked(phone, "ProductType"), 1);
  EXPECT_EQ(asked(phone, "UniqueDeviceID"), 1);
  EXPECT_EQ(info.DeviceName, "Cached");
  EXPECT_EQ(info.SerialNumber, "42");  // an integer is written in decimal
  // The cached mapping has no usable version, so this text can only be the answer to the single
  // request counted above.
  EXPECT_EQ(info.ProductVersion, "17.0");
  // Name, iOS and UDID repeat the device's own keys under a second name, so both spellings must
  // agree.
  EXPECT_EQ(info.Name, "Cached");
  EXPECT_EQ(info.iOS, "17.0");
  EXPECT_EQ(info.UDID, "FAKE-0001");
  EXPECT_EQ(info.UniqueDeviceID, "FAKE-0001");
}

TEST(DeviceInfo, AllValuesThatIsNoMappingCountsAsEmpty) {
  auto phone = fakes::FakePhone::make();
  // The list contains the name of a key on purpose: finding "DeviceName" inside the answer must
  // not be taken for holding a value under it.
  phone->set_all_values(Value(core::ValueList{"DeviceName"}));
  auto lockdown = connect(phone);
  get_device_info(*lockdown);
  // Exactly one request per key shows both that nothing was taken from the list and that no key is
  // asked twice.
  for (const char* key : {"DeviceName", "ProductVersion", "ProductType", "SerialNumber", "UniqueDeviceID"})
    EXPECT_EQ(asked(phone, key), 1) << key;
}

TEST(DeviceInfo, IdentityAndIdentifierRules) {
  struct Case {
    const char* label;
    std::optional<Value> device_name;  // nullopt: the device withholds it
    std::optional<Value> unique_id;
    std::optional<std::string> udid, identifier;
    std::optional<std::string> want_device_name;
    // DeviceName may be missing, but Name is a plain string and needs a fallback; the same split
    // holds for UniqueDeviceID and UDID below.
    std::string want_name;
    std::optional<std::string> want_unique;
    std::string want_udid;
  };
  // The device's own id comes first, then the client's udid, then the client's identifier. In
  // "client udid" the device withholds its id, so U-CLI is used and I-CLI is passed over; with
  // U-DEV present, both client values "c" are ignored. A withheld name leaves DeviceName unset and
  // turns only Name into "iPhone".
  const Case cases[] = {
      {"empty name stays empty", Value(""), Value("U-DEV"), "c", "c", "", "", "U-DEV", "U-DEV"},
      {"no name gives iPhone", std::nullopt, Value("U-DEV"), "c", "c", std::nullopt, "iPhone", "U-DEV", "U-DEV"},
      {"client udid", Value("N"), std::nullopt, "U-CLI", "I-CLI", "N", "N", "U-CLI", "U-CLI"},
      {"empty device id, client identifier", Value("N"), Value(""), "", "I-CLI", "N", "N", "I-CLI", "I-CLI"},
      {"no identifier anywhere", Value("N"), std::nullopt, std::nullopt, "", "N", "N", std::nullopt, ""},
      {"device's own empty value kept", Value("N"), Value(""), std::nullopt, std::nullopt, "N", "N", "", ""},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    // An empty mapping forces each identity value to be requested singly, so the answers set below
    // decide the outcome.
    phone->set_all_values(ValueMap{});
    // The fake has answers of its own, such as the version 17.0 in the first test, so withholding
    // a value takes an explicit erase rather than just not setting it.
    if (c.device_name) phone->set_value("DeviceName", *c.device_name);
    else phone->erase_value("DeviceName");
    if (c.unique_id) phone->set_value("UniqueDeviceID", *c.unique_id);
    else phone->erase_value("UniqueDeviceID");
    phone->set_client_ids(c.udid, c.identifier);
    auto lockdown = connect(phone);
    const core::DeviceInfo info = get_device_info(*lockdown);
    EXPECT_EQ(info.DeviceName, c.want_device_name) << c.label;
    EXPECT_EQ(info.Name, c.want_name) << c.label;
    EXPECT_EQ(info.UniqueDeviceID, c.want_unique) << c.label;
    EXPECT_EQ(info.UDID, c.want_udid) << c.label;
  }
}

TEST(DeviceInfo, DeviceThatAnswersNothing) {
  auto phone = fakes::FakePhone::make();
  phone->set_all_values(Value());
  // The fault names no key, so it is not tied to one value. The device error must end inside
  // get_device_info and leave the fields unset instead of reaching the caller.
  phone->add_fault({.call = Call::get_value, .kind = fakes::FaultKind::throw_device_error, .text = "gone"});
  // Without this the client's ids could fill UniqueDeviceID and UDID, as in the table above.
  phone->set_client_ids(std::nullopt, std::nullopt);
  auto lockdown = connect(phone);
  const core::DeviceInfo info = get_device_info(*lockdown);
  core::DeviceInfo expected;
  expected.Name = "iPhone";
  // Comparing the whole structure also catches a field that was filled by mistake and that no
  // single check would name.
  EXPECT_EQ(info, expected);
}

TEST(DeviceInfo, BatteryValues) {
  struct Case {
    Value capacity, charging;
    std::optional<int64_t> percent;
    std::optional<bool> is_charging;
  };
  // Capacity is turned into a whole number and must lie in 0 to 100: 87.9 is cut to 87, " 87 " is
  // trimmed and true counts as 1, while 101 and -1 are dropped rather than clamped. Charging takes
  // a boolean or a number equal to 0 or 1, so 1.0 is true but 2 and 0.5 give nothing. The text "1"
  // is refused there, although capacity accepts texts.
  const Case cases[] = {
      {87, true, 87, true},        {"87", false, 87, false}, {" 87 ", 1, 87, true},
      {87.9, 0, 87, false},        {101, 2, std::nullopt, std::nullopt},
      {-1, "1", std::nullopt, std::nullopt},                  {0, 1.0, 0, true},
      {100, 0.0, 100, false},      {"87.5", 0.5, std::nullopt, std::nullopt},
      {ValueMap{}, ValueMap{}, std::nullopt, std::nullopt},  {true, false, 1, false},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    phone->set_value("BatteryCurrentCapacity", c.capacity);
    phone->set_value("BatteryIsCharging", c.charging);
    auto lockdown = connect(phone);
    const core::DeviceInfo info = get_device_info(*lockdown);
    EXPECT_EQ(info.BatteryPercent, c.percent) << c.capacity.repr();
    EXPECT_EQ(info.BatteryCharging, c.is_charging) << c.charging.repr();
  }
}

TEST(DeviceInfo, BatteryFromTheBatteryDomainWhenTheDefaultDomainWithholdsIt) {
  // Real phones keep these values in com.apple.mobile.battery only.
  auto phone = fakes::FakePhone::make();
  phone->set_domain_value(kBatteryDomain, "BatteryCurrentCapacity", 64);
  phone->set_domain_value(kBatteryDomain, "BatteryIsCharging", true);
  auto lockdown = connect(phone);
  core::DeviceInfo info = get_device_info(*lockdown);
  EXPECT_EQ(info.BatteryPercent, 64);
  EXPECT_EQ(info.BatteryCharging, true);
  // One request went to the default domain, which had no answer, and the second to the battery
  // domain.
  EXPECT_EQ(asked(phone, "BatteryCurrentCapacity"), 2);

  // A value the default domain answers is used as it is; one it answers as none is looked up.
  phone->set_value("BatteryCurrentCapacity", 101);
  phone->set_value("BatteryIsCharging", Value());
  info = get_device_info(*lockdown);
  // The default domain's 101 is out of range, yet the 64 still held by the battery domain does not
  // replace it: the fallback depends on an answer being there, not on its being usable.
  EXPECT_EQ(info.BatteryPercent, std::nullopt);
  EXPECT_EQ(info.BatteryCharging, true);
  // Only one request was added to the earlier two, because the default domain answered.
  EXPECT_EQ(asked(phone, "BatteryCurrentCapacity"), 3);
  // Two requests from the first read and two from this one, since an answer of none sends the
  // lookup on to the battery domain.
  EXPECT_EQ(asked(phone, "BatteryIsCharging"), 4);

  // Neither domain answers: the keys are left out.
  auto bare = fakes::FakePhone::make();
  // A new phone is needed because the first one still holds both values in its battery domain.
  auto bare_lockdown = connect(bare);
  info = get_device_info(*bare_lockdown);
  EXPECT_EQ(info.BatteryPercent, std::nullopt);
  EXPECT_EQ(info.BatteryCharging, std::nullopt);
}

TEST(Storage, FiguresFromTheDiskUsageDomain) {
  struct Case {
    const char* label;
    ValueMap disk;
    // The figures stand in the order capacity, free, used, percent used, data capacity, system
    // capacity. Figures left off the end of an initializer are expected to be unset.
    core::StorageInfo want;
  };
  // Used is capacity minus free, and the percentage is used over capacity: 128 - 32 = 96 billion,
  // and 96 / 128 = 75.0. Both are left out when capacity or free is missing or free exceeds
  // capacity, as with 11 free of 10. A free figure of 0 is valid and gives 100.0.
  // TotalDataCapacity stands in for a capacity that is none, but not for one that is present and
  // unreadable, such as "lots".
  const Case cases[] = {
      {"full set",
       {{"TotalDiskCapacity", 128000000000LL}, {"AmountDataAvailable", 32000000000LL},
        {"TotalDataCapacity", 120000000000LL}, {"TotalSystemCapacity", 8000000000LL}},
       {128000000000LL, 32000000000LL, 96000000000LL, 75.0, 120000000000LL, 8000000000LL}},
      {"capacity 0", {{"TotalDiskCapacity", 0}, {"AmountDataAvailable", 5}}, {std::nullopt, 5}},
      {"free above capacity", {{"TotalDiskCapacity", 10}, {"FreeDiskCapacity", 11}}, {10, 11}},
      {"free 0", {{"TotalDiskCapacity", 10}, {"TotalDataAvailable", 0}}, {10, 0, 10, 100.0}},
      {"preferred key unusable", {{"TotalDiskCapacity", "lots"}, {"TotalDataCapacity", 100}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, 100}},
      {"none is not present", {{"TotalDiskCapacity", Value()}, {"TotalDataCapacity", 100}},
       {100, std::nullopt, std::nullopt, std::nullopt, 100}},
      {"texts and reals", {{"TotalDiskCapacity", " 200 "}, {"AmountDataAvailable", 50.9}}, {200, 50, 150, 75.0}},
      {"negative free", {{"TotalDiskCapacity", 10}, {"AmountDataAvailable", -1}}, {10}},
      {"odd kinds", {{"TotalDiskCapacity", ValueMap{}}, {"TotalSystemCapacity", core::Bytes{"7"}}},
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7}},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    phone->set_domain("com.apple.disk_usage", Value(c.disk));
    auto lockdown = connect(phone);
    EXPECT_EQ(read_storage_from_lockdown(*lockdown), c.want) << c.label;
    // A domain that answers with figures must not cost a further request for the fallback value.
    EXPECT_EQ(asked(phone, "DiskUsage"), 0) << c.label;
  }
}

TEST(Storage, FallsBackToTheDiskUsageValue) {
  struct Case {
    const char* label;
    std::optional<Value> domain;  // nullopt: the request fails
    std::optional<Value> disk_usage;
    core::StorageInfo want;
  };
  // None of these domains holds a figure, so an expected capacity of 4 can only come from
  // DiskUsage. An empty mapping, a failed request and an answer of another kind all lead to the
  // fallback, and a fallback that is no mapping either yields an empty result, not an error.
  const Case cases[] = {
      {"empty domain", Value(ValueMap{}), Value(ValueMap{{"TotalDiskCapacity", 4}}), {4}},
      {"failed domain", std::nullopt, Value(ValueMap{{"TotalDiskCapacity", 4}}), {4}},
      {"domain no mapping", Value("x"), Value(ValueMap{{"TotalDiskCapacity", 4}}), {4}},
      {"nothing usable", std::nullopt, std::nullopt, {}},
      {"value no mapping", Value(ValueMap{}), Value(12), {}},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    if (c.domain) phone->set_domain("com.apple.disk_usage", *c.domain);
    if (c.disk_usage) phone->set_value("DiskUsage", *c.disk_usage);
    auto lockdown = connect(phone);
    EXPECT_EQ(read_storage_from_lockdown(*lockdown), c.want) << c.label;
  }
}

TEST(ValueHelpers, SafeInt) {
  struct Case {
    Value value;
    std::optional<int64_t> want;
  };
  // Reals are cut toward zero, so -3.9 gives -3, while a text with a fraction such as "1.5" is
  // refused. Values outside the signed 64-bit range are refused rather than wrapped:
  // 18446744073709551615 would otherwise become -1. The smallest value has no positive
  // counterpart, so it cannot be parsed as a positive number and then negated. The bytes with a
  // zero in the middle need their explicit length of 3, or they would end after "4" and pass as a
  // number.
  const Case cases[] = {
      {7, 7},           {false, 0},        {true, 1},          {-3.9, -3},         {3.9, 3},
      {" -12 ", -12},   {"+5", 5},         {"\t9\n", 9},       {core::Bytes{"42"}, 42},
      {"1.5", {}},      {"", {}},          {"-", {}},          {"12a", {}},        {"ten", {}},
      {Value(), {}},    {ValueMap{}, {}},  {core::ValueList{}, {}},
      {std::numeric_limits<double>::infinity(), {}},          {std::nan(""), {}},
      {"99999999999999999999", {}},        {18446744073709551615ULL, {}},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {core::Bytes{std::string("4\0" "2", 3)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_int(c.value), c.want) << c.value.repr();
  // The second argument replaces the empty result, so a caller passing -1 cannot tell a failed
  // conversion from a real -1.
  EXPECT_EQ(safe_int(Value(), 5), 5);
  EXPECT_EQ(safe_int("x", -1), -1);
}

TEST(ValueHelpers, FirstPresentSkipsMissingAndNone) {
  // The 0 under "b" is there to show that presence is judged by none alone: a test for truth would
  // skip it and return 3.
  const Value values = ValueMap{{"a", Value()}, {"b", 0}, {"c", 3}};
  const Value* found = first_present(values, {"a", "b", "c"});
  // This has to be the fatal form of the check, because the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, Value(0));
  EXPECT_EQ(first_present(values, {"x", "a"}), nullptr);
  // A value that is no mapping is answered with null, like a missing key, so callers need no check
  // of their own first.
  EXPECT_EQ(first_present(Value(5), {"a"}), nullptr);
}

TEST(ValueHelpers, SummarizeCounts) {
  EXPECT_EQ(summarize_counts({}), (core::MediaCounts{0, 0, 0}));
  // The total counts entries and ignores their mapped numbers, which would add up to 10.
  // "/DCIM/..jpg" is media without being a photo or a video, so the total of 4 exceeds 2 photos
  // plus 1 video.
  EXPECT_EQ(summarize_counts({{"/DCIM/a.JPG", 1}, {"/DCIM/b.mov", 2}, {"/DCIM/..jpg", 3}, {"/DCIM/c.heic", 4}}),
            (core::MediaCounts{4, 2, 1}));
}

}  // namespace
}  // namespace rollsift
