// The native binding against a fake library table: labels, limits and release paths.
#include "device/native.h"

#include <gtest/gtest.h>
#include <libimobiledevice/libimobiledevice.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../support/error_text.h"
#include "../support/hostile_keys.h"
#include "core/errors.h"

using core::Value;
using wirehand::Native;
using wirehand::NativeApi;

namespace {

// State of the fake library; reset by each test's fixture.
struct FakeLib {
  // The code fields start at 0, which the fakes pass back as success; a test sets one to another
  // number to make that library call fail.
  int list_code = 0;
  int count = 0;
  std::vector<idevice_info> infos;
  std::vector<idevice_info*> info_ptrs;
  // The free counters let a test prove that a result was released on the failing paths as well as
  // on the good one.
  int list_frees = 0;
  int new_code = 0, handshake_code = 0, get_value_code = 0, start_code = 0, afc_new_code = 0;
  int open_options = -1;
  std::string open_udid;
  std::string handshake_label;
  bool give_node = true;
  std::string xml = "<?xml version=\"1.0\"?><plist><dict><key>DeviceName</key><string>Zoë</string></dict></plist>";
  uint32_t reported_length = 0;  // 0: the real length
  bool xml_null = false;
  int node_frees = 0, xml_frees = 0, descriptor_frees = 0;
  bool give_descriptor = true;
  std::vector<std::string> strings;
  bool list_null = false;
  int dict_frees = 0;
  // -1 stands for "not opened": fake_open overwrites it, so a test that still finds -1 knows the
  // library was not reached.
  int open_mode = -1;
  // Added to the byte count that fake_read reports, without more bytes being copied, to imitate a
  // library that claims more than it delivered.
  uint32_t read_overreport = 0;
  std::string read_data = "abc";
  // Only some fakes log here: listing, opening, reading values and freeing the three handles.
  // Handshake, service start and file calls leave no entry, so an empty log says nothing about
  // them.
  std::vector<std::string> calls;
};
// The library table holds plain function pointers, which carry no context, so the fakes find the
// running test's state through this global. The fixture sets it before the test body and clears it
// afterwards.
FakeLib* lib = nullptr;
// Only the addresses matter: they serve as distinct non-null handles, and the fakes do not look
// behind them.
char kNode, kDevice, kLockdown, kDescriptor, kAfc;

// The array handed out points into lib->infos and ends with a null pointer. The count comes from
// its own field, so a test can report a number that does not match the entries.
int fake_list(idevice_info*** devices, int* count) {
  lib->calls.push_back("list");
  if (lib->list_code != 0) return lib->list_code;
  lib->info_ptrs.clear();
  for (auto& i : lib->infos) lib->info_ptrs.push_back(&i);
  lib->info_ptrs.push_back(nullptr);
  *devices = lib->info_ptrs.data();
  *count = lib->count;
  return 0;
}
int fake_list_free(idevice_info**) { ++lib->list_frees; return 0; }
int fake_new(void** device, const char* udid, int options) {
  lib->calls.push_back("idevice_new");
  lib->open_udid = udid ? udid : "(null)";
  lib->open_options = options;
  if (lib->new_code != 0) return lib->new_code;
  *device = &kDevice;
  return 0;
}
int fake_idevice_free(void*) { lib->calls.push_back("idevice_free"); return 0; }
int fake_handshake(void*, void** client, const char* label) {
  lib->handshake_label = label;
  if (lib->handshake_code != 0) return lib->handshake_code;
  *client = &kLockdown;
  return 0;
}
int fake_lockdown_free(void*) { lib->calls.push_back("lockdownd_client_free"); return 0; }
// The node is set before the code is returned, independently of it, so a test can combine success
// with no node, or a failure with one.
int fake_get_value(void*, const char* domain, const char* key, void** node) {
  lib->calls.push_back(std::string("get_value ") + (domain ? domain : "(null)") + " " + (key ? key : "(null)"));
  if (lib->give_node) *node = &kNode;
  return lib->get_value_code;
}
// Descriptor and return code are independent here too, which lets a test fail the start with or
// without something to release.
int fake_start(void*, const char*, void** service) {
  if (lib->give_descriptor) *service = &kDescriptor;
  return lib->start_code;
}
int fake_descriptor_free(void*) { ++lib->descriptor_frees; return 0; }
int fake_afc_new(void*, void*, void** client) {
  if (lib->afc_new_code != 0) return lib->afc_new_code;
  *client = &kAfc;
  return 0;
}
int fake_afc_free(void*) { lib->calls.push_back("afc_client_free"); return 0; }
// Kept outside the function because the caller reads the pointer array after fake_strings has
// returned.
std::vector<char*> string_ptrs;
// Serves both directory listings and file information, as both are null-terminated arrays of
// strings. With list_null it reports success but leaves the caller's pointer untouched.
int fake_strings(void*, const char*, char*** list) {
  if (lib->list_null) return 0;
  string_ptrs.clear();
  for (auto& s : lib->strings) string_ptrs.push_back(s.data());
  string_ptrs.push_back(nullptr);
  *list = string_ptrs.data();
  return 0;
}
int fake_read_dir_fail(void*, const char*, char***) { return 8; }
int fake_dict_free(char**) { ++lib->dict_frees; return 0; }
int fake_open(void*, const char*, int mode, uint64_t* handle) {
  lib->open_mode = mode;
  *handle = 7;
  return 0;
}
// Copies at most the requested length, so the caller's buffer is not overrun even when the
// reported count is inflated.
int fake_read(void*, uint64_t, char* data, uint32_t length, uint32_t* got) {
  const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(lib->read_data.size()));
  std::memcpy(data, lib->read_data.data(), n);
  *got = n + lib->read_overreport;
  return 0;
}
int fake_read_fail(void*, uint64_t, char*, uint32_t, uint32_t*) { return 4; }
int fake_close(void*, uint64_t) { return 0; }
int fake_close_fail(void*, uint64_t) { return 20; }
void fake_plist_free(void*) { ++lib->node_frees; }
std::string xml_copy;
// There is no return code, so a failed conversion shows only in the output pointer staying as the
// caller set it. The text is copied to a global that outlives the call.
void fake_to_xml(void*, char** xml, uint32_t* length) {
  if (lib->xml_null) return;
  xml_copy = lib->xml;
  *xml = xml_copy.data();
  *length = lib->reported_length ? lib->reported_length : static_cast<uint32_t>(xml_copy.size());
}
void fake_xml_free(char*) { ++lib->xml_frees; }

// Returns the table by value, so a test can replace single entries in its own copy before building
// a Native from it.
NativeApi fake_api() {
  NativeApi api;
  api.idevice_get_device_list_extended = fake_list;
  api.idevice_device_list_extended_free = fake_list_free;
  api.idevice_new_with_options = fake_new;
  api.idevice_free = fake_idevice_free;
  api.lockdownd_client_new_with_handshake = fake_handshake;
  api.lockdownd_client_free = fake_lockdown_free;
  api.lockdownd_get_value = fake_get_value;
  api.lockdownd_start_service = fake_start;
  api.lockdownd_service_descriptor_free = fake_descriptor_free;
  api.afc_client_new = fake_afc_new;
  api.afc_client_free = fake_afc_free;
  api.afc_read_directory = fake_strings;
  api.afc_get_file_info = fake_strings;
  api.afc_dictionary_free = fake_dict_free;
  api.afc_file_open = fake_open;
  api.afc_file_read = fake_read;
  api.afc_file_close = fake_close;
  api.plist_free = fake_plist_free;
  api.plist_to_xml_void = fake_to_xml;
  api.plist_to_xml_free = fake_xml_free;
  return api;
}

using test_support::error_of;

// Begins with the bracket that closes the error code: "Pairing failed (-17" plus this tail makes
// the full sentence.
const std::string kTail = "). Unlock your iPhone, tap Trust, and check the USB connection.";

// GoogleTest builds a new fixture for each test, so state starts from its defaults. A Native local
// to the test body is destroyed before TearDown, while lib still points at the state its release
// calls would use.
class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override { lib = &state; }
  void TearDown() override { lib = nullptr; }
  FakeLib state;
};

}  // namespace

TEST_F(NativeTest, CheckSentence) {
  EXPECT_EQ(error_of([] { Native::check(-17, "Pairing"); }), "Pairing failed (-17" + kTail);
  EXPECT_EQ(error_of([] { Native::check(8, "Reading files"); }), "Reading files failed (8" + kTail);
  // error_of gives "no error" when nothing was thrown, so that text means success wherever these
  // tests compare against it.
  EXPECT_EQ(error_of([] { Native::check(0, "Pairing"); }), "no error");
}

// Each case breaks one library call, by a state field or by a replaced table entry, then runs the
// operation that reaches it. The label must show up at the start of the resulting sentence.
TEST_F(NativeTest, EveryLabelReachesItsSentence) {
  struct Case {
    const char* label;
    std::function<void(NativeApi&)> break_it;
    std::function<void(Native&)> call;
  };
  auto connected = [](Native& n) { n.connect(Value("udid-1"), Value("USB")); };
  const Case cases[] = {
      {"Device discovery", [](NativeApi&) { lib->list_code = -3; }, [](Native& n) { n.devices(); }},
      {"Opening device", [](NativeApi&) { lib->new_code = -1; }, connected},
      {"Pairing", [](NativeApi&) { lib->handshake_code = -17; }, connected},
      {"Reading device details", [](NativeApi&) { lib->get_value_code = -12; }, connected},
      {"Decoding device details", [](NativeApi&) { lib->xml_null = true; }, connected},
      {"Starting photo access", [](NativeApi&) { lib->start_code = -5; },
       [&](Native& n) { connected(n); n.start_afc(); }},
      {"Opening photo access", [](NativeApi&) { lib->afc_new_code = -2; },
       [&](Native& n) { connected(n); n.start_afc(); }},
      {"Reading files", [](NativeApi& api) { api.afc_read_directory = fake_read_dir_fail; },
       [](Native& n) { n.listdir("/DCIM"); }},
      {"Reading photo", [](NativeApi& api) { api.afc_file_read = fake_read_fail; },
       [](Native& n) { n.fread(1, 10); }},
      {"Closing photo", [](NativeApi& api) { api.afc_file_close = fake_close_fail; },
       [](Native& n) { n.fclose(1); }},
  };
  for (const auto& c : cases) {
    // The reset must come before break_it, which may write through lib. Assigning keeps the
    // address of state, so lib stays valid.
    state = FakeLib();
    NativeApi api = fake_api();
    c.break_it(api);
    Native n(api);
    const std::string text = error_of([&] { c.call(n); });
    // " failed (" has 9 characters, so for "Pairing" the first 7 + 9 = 16 characters are compared.
    // The code after the bracket is left out because it differs by case.
    EXPECT_EQ(text.substr(0, std::strlen(c.label) + 9), std::string(c.label) + " failed (") << text;
    EXPECT_NE(text.find(kTail), std::string::npos) << text;
  }
}

TEST_F(NativeTest, DeviceListingLimitsAndRelease) {
  // Even entries are USB and odd ones network, so the first two results cover both connection
  // names.
  auto make = [](int n) {
    lib->infos.clear();
    for (int i = 0; i < n; ++i)
      lib->infos.push_back({const_cast<char*>("00008110-000A"), i % 2 ? CONNECTION_NETWORK : CONNECTION_USBMUXD, nullptr});
    lib->count = n;
  };
  Native n(fake_api());
  make(1024);
  const Value all = n.devices();
  ASSERT_EQ(all.as_list().size(), 1024u);
  EXPECT_EQ(*all.as_list()[0].get("connection_type"), Value("USB"));
  EXPECT_EQ(*all.as_list()[1].get("connection_type"), Value("Network"));
  EXPECT_EQ(all.as_list()[0].as_map().items()[0].first, "serial");
  EXPECT_EQ(state.list_frees, 1);
  // 1025 is one above the accepted 1024, and -1 is below zero. Only 1024 entries exist, so the
  // count has to be refused before the array is walked; both refusals still free it, taking
  // list_frees from 1 to 3.
  for (int bad : {1025, -1}) {
    make(1024);
    state.count = bad;
    EXPECT_EQ(error_of([&] { n.devices(); }), "Invalid device count");
  }
  EXPECT_EQ(state.list_frees, 3);
  // An empty listing still hands out an array, holding just the null terminator, and it has to be
  // freed like the others.
  make(0);
  EXPECT_TRUE(n.devices().as_list().empty());
  EXPECT_EQ(state.list_frees, 4);
}

TEST_F(NativeTest, ConnectGuards) {
  {
    Native n(fake_api());
    EXPECT_EQ(error_of([&] { n.connect(Value("u"), Value("usb")); }), "Invalid transport");
    EXPECT_EQ(error_of([&] { n.connect(Value("u"), Value("Wi-Fi")); }), "Invalid transport");
    EXPECT_TRUE(state.calls.empty());
    // An empty or missing identifier would make the library pick the first device.
    EXPECT_NE(error_of([&] { n.connect(Value(""), Value("USB")); }), "no error");
    EXPECT_NE(error_of([&] { n.connect(Value(), Value("USB")); }), "no error");
    // As a C string this identifier would end at the zero byte and reach the library as "a", a
    // different device.
    EXPECT_NE(error_of([&] { n.connect(Value(std::string("a\0b", 3)), Value("USB")); }), "no error");
    EXPECT_TRUE(state.calls.empty());
  }
  Native n(fake_api());
  const Value values = n.connect(Value("udid-1"), Value("Network"));
  EXPECT_EQ(state.open_options, 4);
  EXPECT_EQ(state.open_udid, "udid-1");
  EXPECT_EQ(state.handshake_label, "Varnelo");
  EXPECT_EQ(*values.get("DeviceName"), Value("Zoë"));
  // A second connect would leak the first handles.
  EXPECT_NE(error_of([&] { n.connect(Value("udid-1"), Value("USB")); }), "no error");
  n.start_afc();
  EXPECT_NE(error_of([&] { n.start_afc(); }), "no error");
  n.close();
  // Earlier calls are in the log as well, so only the last three are compared. They must run in
  // reverse order of creation: photo client, lockdown client, device.
  const std::vector<std::string> tail(state.calls.end() - 3, state.calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"afc_client_free", "lockdownd_client_free", "idevice_free"}));
}

TEST_F(NativeTest, ValueSizeLimitNoNodeAndRelease) {
  Native n(fake_api());
  n.connect(Value("u"), Value("USB"));
  // Empty texts count as none.
  n.value(Value(""), Value(""));
  EXPECT_EQ(state.calls.back(), "get_value (null) (null)");
  state.give_node = false;
  EXPECT_TRUE(n.value(Value("com.apple.mobile.battery"), Value("BatteryIsCharging")).is_none());
  state.give_node = true;
  // The markup takes 53 characters and the text 60 fewer than the limit, so the document is 7
  // short of 16,777,216. The resize fills those with trailing spaces and lands exactly on the
  // limit.
  state.xml = "<?xml version=\"1.0\"?><plist><string>" + std::string(16'777'216 - 60, 'x') + "</string></plist>";
  state.xml.resize(16'777'216, ' ');
  const int frees_before = state.node_frees;
  EXPECT_TRUE(n.value(Value(), Value("K")).is_text());
  // One more byte crosses the limit while the document stays well-formed, so the refusal can only
  // come from its size.
  state.xml += " ";
  EXPECT_EQ(error_of([&] { n.value(Value(), Value("K")); }), "Device details exceed size limit");
  // The accepted and the refused call each release their node; the earlier call without a node has
  // nothing to release.
  EXPECT_EQ(state.node_frees, frees_before + 2);
  EXPECT_EQ(state.xml_frees, 4);  // connect, empty domain and key, accepted, refused
}

// Two failures after connecting. In the first the service has started and its descriptor must be
// released although the client cannot be made; in the second no descriptor was given, so the
// counter stays at 1.
TEST_F(NativeTest, StartAfcReleasesDescriptor) {
  Native n(fake_api());
  n.connect(Value("u"), Value("USB"));
  state.afc_new_code = -2;
  EXPECT_NE(error_of([&] { n.start_afc(); }), "no error");
  EXPECT_EQ(state.descriptor_frees, 1);
  state.give_descriptor = false;
  state.start_code = -5;
  EXPECT_NE(error_of([&] { n.start_afc(); }), "no error");
  EXPECT_EQ(state.descriptor_frees, 1);
}

TEST_F(NativeTest, StringListLimitsAndStat) {
  Native n(fake_api());
  // 999,999 entries pass and the next one, the millionth, is refused. dict_frees reaches 2 because
  // the refused list is released too.
  state.strings.assign(999'999, "IMG.JPG");
  EXPECT_EQ(n.listdir("/DCIM").as_list().size(), 999'999u);
  state.strings.push_back("ONE_MORE.JPG");
  EXPECT_EQ(error_of([&] { n.listdir("/DCIM"); }), "Directory exceeds item limit");
  EXPECT_EQ(state.dict_frees, 2);
  // An empty string ends the listing: "B" comes after it and is dropped, while "." and ".." are
  // kept.
  state.strings = {".", "..", "A", "", "B"};
  EXPECT_EQ(n.listdir("/DCIM"), Value(core::ValueList{".", "..", "A"}));
  // The strings alternate between key and value. The repeated st_size keeps its last value, 4097,
  // and digits become integers while st_ifmt stays text.
  state.strings = {"st_size", "4096", "st_ifmt", "S_IFREG", "st_size", "4097", "st_mtime", "1700000000000000000"};
  const Value st = n.stat("/DCIM/a.jpg");
  EXPECT_EQ(*st.get("st_size"), Value(4097));
  EXPECT_EQ(*st.get("st_ifmt"), Value("S_IFREG"));
  EXPECT_EQ(*st.get("st_mtime"), Value(1700000000000000000LL));
  // Three strings leave st_ifmt without a value, so the metadata is refused as a whole.
  state.strings = {"st_size", "4096", "st_ifmt"};
  EXPECT_EQ(error_of([&] { n.stat("/x"); }), "Invalid file metadata");
  // A size must be a whole number: trailing letters, nothing at all, a leading space, a fraction
  // and a number too large for 64 bits all fail.
  for (const char* bad : {"12a", "", " 1", "1.5", "99999999999999999999999"}) {
    state.strings = {"st_size", bad};
    EXPECT_NE(error_of([&] { n.stat("/x"); }), "no error") << bad;
  }
  state.strings = {"\xff\xfe"};
  EXPECT_NE(error_of([&] { n.listdir("/x"); }), "no error");
  // The library reports success here yet gives no list, which must become an error instead of an
  // empty directory.
  state.list_null = true;
  EXPECT_NE(error_of([&] { n.listdir("/x"); }), "no error");
}

TEST_F(NativeTest, StatOfManyKeysTakesLinearTime) {
  Native n(fake_api());
  // Each key is followed by the value "1", so 100,000 keys make 200,000 strings, well below the
  // item limit tested above.
  const std::function<std::vector<std::string>(size_t)> info = [](size_t count) {
    std::vector<std::string> strings;
    for (std::string& key : test_support::distinct_keys(count)) {
      strings.push_back(std::move(key));
      strings.push_back("1");
    }
    return strings;
  };
  const std::function<void(const std::vector<std::string>&)> stat = [this, &n](const std::vector<std::string>& strings) {
    state.strings = strings;
    EXPECT_EQ(n.stat("/DCIM/a.jpg").as_map().size(), strings.size() / 2);
  };
  // 100,000 is 16 times 6,250. A lookup that scans all earlier keys would cost about 16 times as
  // much per key, far over the bound of 4.
  EXPECT_LT(test_support::growth_per_item(6'250, 100'000, info, stat, 4.0), 4.0);
}

TEST_F(NativeTest, ReadOnlyModesAndReadSizes) {
  Native n(fake_api());
  EXPECT_EQ(n.fopen("/DCIM/a.jpg", "rb"), 7);
  EXPECT_EQ(state.open_mode, 1);
  for (const char* mode : {"w", "a", "r+", "R", "RB", "wb", ""}) {
    // Reset on each round, so that the check below proves this mode was refused before the
    // library's open was called.
    state.open_mode = -1;
    EXPECT_EQ(error_of([&] { n.fopen("/DCIM/a.jpg", mode); }), "Varnelo only reads the phone") << mode;
    EXPECT_EQ(state.open_mode, -1);
  }
  for (int64_t bad : {int64_t{0}, int64_t{-1}, int64_t{4'194'305}})
    EXPECT_EQ(error_of([&] { n.fread(7, bad); }), "Invalid read size");
  EXPECT_EQ(n.fread(7, 1), Value(core::Bytes{"a"}));
  // The largest accepted size, one less than the refused 4,194,305. The fake has three bytes, and
  // a short read returns just those.
  EXPECT_EQ(n.fread(7, 4'194'304), Value(core::Bytes{"abc"}));
  // Reading zero bytes is a valid result and gives empty bytes, not an error.
  state.read_data.clear();
  EXPECT_EQ(n.fread(7, 10), Value(core::Bytes{""}));
  state.read_data = "abc";
  // The fake copies 3 bytes but reports 3 + 10 = 13 for a request of 5; trusting that count would
  // reach past the requested length.
  state.read_overreport = 10;
  EXPECT_EQ(error_of([&] { n.fread(7, 5); }), "Invalid read length");
}

TEST_F(NativeTest, ReusedReadBufferCarriesOnlyTheNewBytes) {
  Native n(fake_api());
  // The recycled buffer is far longer than the 3 bytes read next, so leftover x characters would
  // show up in the result if it were not cut to length.
  n.reuse(Value(core::Bytes{std::string(4096, 'x')}));
  state.read_data = "abc";
  EXPECT_EQ(n.fread(7, 5), Value(core::Bytes{"abc"}));
  n.reuse(n.fread(7, 2));  // a buffer smaller than the next read
  EXPECT_EQ(n.fread(7, 4096), Value(core::Bytes{"abc"}));
  // A value that holds no bytes cannot serve as a buffer; handing one in must not disturb the next
  // read.
  n.reuse(Value("not bytes"));
  EXPECT_EQ(n.fread(7, 3), Value(core::Bytes{"abc"}));
}

TEST_F(NativeTest, DispatchRefusesUnknownOperations) {
  Native n(fake_api());
  EXPECT_EQ(error_of([&] { n.dispatch("remove", {Value("/DCIM")}); }), "Unsupported operation");
  // A size of the wrong type gives the same message as one out of range.
  EXPECT_EQ(error_of([&] { n.dispatch("fread", {Value(1), Value("ten")}); }), "Invalid read size");
}

// With no handles open there is nothing to free, so close must not pass null handles to the
// library.
TEST_F(NativeTest, CloseOnFreshBindingCallsNothing) {
  Native n(fake_api());
  n.close();
  EXPECT_TRUE(state.calls.empty());
}
