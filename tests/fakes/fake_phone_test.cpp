// The fake phone's own machinery: what it answers, its fault table, its blocking calls and its record.
#include "fakes/fake_phone.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "../support/error_text.h"
#include "core/errors.h"
#include "core/threads.h"

namespace fakes {
namespace {

// Runs a fake phone through core's connection types and checks both what it answers and what it
// records. A test puts files, values or faults on the phone, connects through the bay made from
// it, and compares answers, error texts and the log of calls and connections. The fixture makes
// the bay before a test sets anything up, so later changes reach it through state it shares with
// the phone. Tests that block a call run it on a second thread, wait until the phone reports it
// blocked, and only then wake it.
const char kFile[] = "/DCIM/100APPLE/IMG_0001.JPG";

// Tests unpack this by position as [lockdown, afc], so the order of the fields is part of its use.
struct Opened {
  std::shared_ptr<core::LockdownConnection> lockdown;
  std::shared_ptr<core::AfcConnection> afc;
};

// Connects as the device `id` and starts AFC on that same lockdown, so both halves belong to one
// numbered connection and share its socket. ConnectArgs keeps its other defaults, which the phone
// records as connection_type=USB and pair_timeout=15.
Opened open(const core::Cradlebay& bay, const std::string& id = "FAKE-0001") {
  core::ConnectArgs args;
  args.serial = id;
  args.identifier = id;
  auto lockdown = bay.create_using_usbmux(args);
  return {lockdown, bay.AfcService(lockdown)};
}

// Reads a whole file in chunks of `chunk`, as the transfer engine does.
std::string read_all(core::AfcConnection& afc, const std::string& path, int64_t chunk = 1 << 20) {
  int64_t h = afc.fopen(path, "r");
  std::string out;
  // Only an empty answer ends the loop; a short one does not. "abcdef" in chunks of 4 comes as
  // "abcd", "ef" and "", so a file with data costs one read more than its chunks.
  for (std::string part; !(part = afc.fread(h, chunk)).empty();) out += part;
  afc.fclose(h);
  return out;
}

using test_support::error_of;

// GoogleTest builds a new fixture for each test, so faults and files never carry over and the
// first connection is number 1 again. `phone` must stay declared before `bay`, whose initializer
// uses it.
class FakePhoneTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePhone> phone = FakePhone::make();
  core::Cradlebay bay = phone->make_cradlebay();
};

TEST_F(FakePhoneTest, AnswersTreeAsTheAdapterDoes) {
  // The first time is an odd number too large for a double to hold exactly, so passing it through
  // floating point would change the value that stat gives back.
  phone->add_file(kFile, "abcdef", 1700000000123456789, 1600000000000000000);
  phone->add_file("/DCIM/100APPLE/IMG_0000.MOV", "x");
  phone->add_link("/DCIM/100APPLE/link.JPG", "/DCIM");
  auto [lockdown, afc] = open(bay);

  // No folder was added by itself: adding a file also creates the folders above it.
  EXPECT_EQ(afc->listdir("/DCIM"), core::Value(core::ValueList{".", "..", "100APPLE"}));
  // Entries come in the order they were added, not sorted: IMG_0001 was added before IMG_0000.
  EXPECT_EQ(afc->listdir("/DCIM/100APPLE"),
            core::Value(core::ValueList{".", "..", "IMG_0001.JPG", "IMG_0000.MOV", "link.JPG"}));
  core::Value st = afc->stat(kFile);
  EXPECT_EQ(*st.get("st_size"), core::Value(6));
  EXPECT_EQ(*st.get("st_ifmt"), core::Value("S_IFREG"));
  EXPECT_EQ(*st.get("st_mtime"), core::Value(1700000000123456789LL));
  EXPECT_EQ(*st.get("st_birthtime"), core::Value(1600000000000000000LL));
  EXPECT_EQ(*afc->stat("/DCIM/100APPLE").get("st_ifmt"), core::Value("S_IFDIR"));
  // stat describes the link itself and does not follow it, or this would be S_IFDIR, the type of
  // its target /DCIM.
  EXPECT_EQ(*afc->stat("/DCIM/100APPLE/link.JPG").get("st_ifmt"), core::Value("S_IFLNK"));
  EXPECT_EQ(read_all(*afc, kFile, 4), "abcdef");
}

TEST_F(FakePhoneTest, GeneratedFileReadsBackItsBytes) {
  // The size is no multiple of the 1000-byte chunk, so the last data read is a short one of 7
  // bytes.
  phone->add_sized_file(kFile, 3 * 1000 + 7);
  auto [lockdown, afc] = open(bay);
  std::string bytes = read_all(*afc, kFile, 1000);
  EXPECT_EQ(bytes.size(), 3007u);
  EXPECT_EQ(bytes, phone->file_bytes(kFile));
  EXPECT_EQ(phone->count(Call::fread, std::string(kFile)), 5);  // four chunks and the empty end
}

TEST_F(FakePhoneTest, AdapterTextsForBadRequests) {
  phone->add_file(kFile, "abc");
  auto [lockdown, afc] = open(bay);
  // Follows the error code, closing its bracket: "Reading files failed (8" and this tail make one
  // whole sentence.
  const std::string tail = "). Unlock your iPhone, tap Trust, and check the USB connection.";
  // Opened before the table because the read-size cases use this handle; "rb" is accepted as well
  // as "r".
  int64_t h = afc->fopen(kFile, "rb");
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string text;
    // Selects the exception type the loop expects: ValueError for a request refused for its
    // arguments, NativeDeviceError for a failure that carries a device code.
    bool value_error;
  } cases[] = {
      {"fopen w", [&] { afc->fopen(kFile, "w"); }, "Varnelo only reads the phone", true},
      {"fread 0", [&] { afc->fread(h, 0); }, "Invalid read size", true},
      {"fread too big", [&] { afc->fread(h, 4194305); }, "Invalid read size", true},
      {"listdir missing", [&] { afc->listdir("/nope"); }, "Reading files failed (8" + tail, false},
      {"stat missing", [&] { afc->stat("/nope"); }, "Reading files failed (8" + tail, false},
      {"fopen missing", [&] { afc->fopen("/nope", "r"); }, "Opening photo failed (8" + tail, false},
      {"fread bad handle", [&] { afc->fread(999, 1); }, "Reading photo failed (7" + tail, false},
      {"fclose bad handle", [&] { afc->fclose(999); }, "Closing photo failed (7" + tail, false},
      {"missing value", [&] { lockdown->get_value(std::nullopt, "Nope"); },
       "Reading device details failed (-12" + tail, false},
      {"unknown device", [&] { open(bay, "OTHER"); }, "Opening device failed (-3" + tail, false},
  };
  for (const auto& c : cases) {
    std::string got = c.value_error ? error_of<core::ValueError>(c.call) : error_of<core::NativeDeviceError>(c.call);
    EXPECT_EQ(got, c.text) << c.name;
  }
  // 4194304 is the largest count accepted; the table's 4194305 is one past it.
  EXPECT_EQ(afc->fread(h, 4194304), "abc");  // the guards left the handle alone
}

TEST_F(FakePhoneTest, ThrowFaultsHonourKindTextSkipAndTimes) {
  phone->add_file(kFile, "abc");
  // The skipped call does not use up `times`: of four stats of this file, the first passes, the
  // second and third throw, and the fourth passes.
  phone->add_fault({.call = Call::stat, .path = kFile, .kind = FaultKind::throw_device_error, .skip = 1, .times = 2});
  // Without a path, a fault matches its call on whatever path is asked for.
  phone->add_fault({.call = Call::listdir, .kind = FaultKind::throw_foreign, .text = "boom"});
  // For get_value, `path` is compared with the key, so ProductVersion is still answered below.
  phone->add_fault({.call = Call::get_value, .path = "DeviceName", .kind = FaultKind::throw_value_error, .text = "v"});
  auto [lockdown, afc] = open(bay);

  EXPECT_NO_THROW(afc->stat(kFile));                                           // skipped
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->stat(kFile); }), "");  // empty text
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->stat(kFile); }), "");
  EXPECT_NO_THROW(afc->stat(kFile));  // retired after two
  EXPECT_NO_THROW(afc->stat("/DCIM"));  // other paths untouched
  EXPECT_EQ(error_of<std::runtime_error>([&] { afc->listdir("/DCIM"); }), "boom");
  EXPECT_EQ(error_of<core::ValueError>([&] { lockdown->get_value(std::nullopt, "DeviceName"); }), "v");
  EXPECT_EQ(lockdown->get_value(std::nullopt, "ProductVersion"), core::Value("17.0"));

  auto stats = phone->calls(Call::stat);
  // Four stats of kFile and one of /DCIM: calls that threw are recorded too.
  ASSERT_EQ(stats.size(), 5u);
  EXPECT_FALSE(stats[0].error);
  // An error with an empty text must stay distinct from no error, hence the comparison with an
  // optional that holds "".
  EXPECT_EQ(stats[1].error, std::optional<std::string>(""));
}

TEST_F(FakePhoneTest, MalformedAnswers) {
  phone->add_file(kFile, "abc");
  phone->set_listing("/DCIM", core::Value("not a list"));
  // The raw value becomes the whole stat answer for this path, whatever its type, and is reached
  // even though the listing of /DCIM has been replaced.
  phone->add_raw_entry("/DCIM/odd", core::ValueList{1, 2});
  phone->add_fault({.call = Call::stat, .path = kFile, .kind = FaultKind::answer, .value = core::ValueMap{}});
  phone->set_all_values(core::Value(7));
  auto [lockdown, afc] = open(bay);
  EXPECT_EQ(afc->listdir("/DCIM"), core::Value("not a list"));
  EXPECT_EQ(afc->stat("/DCIM/odd"), core::Value(core::ValueList{1, 2}));
  EXPECT_EQ(afc->stat(kFile), core::Value(core::ValueMap{}));
  EXPECT_EQ(lockdown->all_values(), core::Value(7));
}

TEST_F(FakePhoneTest, LockdownValuesAndDomains) {
  phone->set_domain("com.apple.disk_usage", core::ValueMap{{"TotalDiskCapacity", 128}});
  phone->set_domain_value("com.apple.mobile.battery", "BatteryCurrentCapacity", 87);
  // An absent id and an empty one are different answers, and the two must not be merged.
  phone->set_client_ids(std::nullopt, "");
  auto [lockdown, afc] = open(bay);
  EXPECT_EQ(*lockdown->all_values().get("DeviceName"), core::Value("Fake iPhone"));
  EXPECT_EQ(lockdown->get_value("com.apple.disk_usage", std::nullopt),
            core::Value(core::ValueMap{{"TotalDiskCapacity", 128}}));
  EXPECT_EQ(lockdown->get_value("com.apple.mobile.battery", "BatteryCurrentCapacity"), core::Value(87));
  // A domain that was never set is an error, not an empty map.
  EXPECT_THROW(lockdown->get_value("com.apple.unset", std::nullopt), core::NativeDeviceError);
  EXPECT_EQ(lockdown->udid(), std::nullopt);
  EXPECT_EQ(lockdown->identifier(), std::optional<std::string>(""));
}

TEST_F(FakePhoneTest, ShutdownWakesBlockedReadAndEndsTheConnection) {
  phone->add_file(kFile, "abcdef");
  phone->add_fault({.call = Call::fread, .path = kFile, .kind = FaultKind::block_until_shutdown});
  auto [lockdown, afc] = open(bay);
  int64_t h = afc->fopen(kFile, "r");
  std::string error;
  // The thread holds its own reference to the connection, but writes `error` in this frame, which
  // may be read only after the join.
  std::thread reader = core::start_thread("fake-reader", [&, a = afc] {
    error = error_of<core::NativeDeviceError>([&] { a->fread(h, 6); });
  });
  // Without this wait the shutdown could come before the read, and the test would see a refused
  // call rather than a woken one.
  ASSERT_TRUE(phone->wait_until_blocked());
  // The blocked read is on the AFC side; cutting the lockdown's socket wakes it because both sides
  // share one.
  lockdown->service_socket()->shutdown(2);
  reader.join();

  EXPECT_EQ(error, "Device session closed");
  EXPECT_EQ(phone->blocked_calls(), 0);
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->stat(kFile); }), "Device session closed");
  auto reads = phone->calls(Call::fread);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].thread, "fake-reader");
  EXPECT_EQ(reads[0].args, "handle=" + std::to_string(h) + " count=6");
  EXPECT_TRUE(phone->connection(1).shut_down);
  EXPECT_FALSE(phone->wait_until_all_closed(0));  // cut, but not closed
  afc->close();
  // Closing AFC is enough for the connection to count as closed, since lockdown is never closed
  // here.
  EXPECT_TRUE(phone->wait_until_all_closed(0));
}

TEST_F(FakePhoneTest, ReleaseWakesHungConnectWhichThenSucceeds) {
  phone->add_fault({.call = Call::connect, .kind = FaultKind::block_until_released});
  std::shared_ptr<core::LockdownConnection> lockdown;
  // `lockdown` is assigned on this thread and so must not be looked at before the join.
  std::thread connector = core::start_thread("fake-connect", [&, b = bay] {
    core::ConnectArgs args;
    args.serial = "FAKE-0001";
    lockdown = b.create_using_usbmux(args);
  });
  ASSERT_TRUE(phone->wait_until_blocked());
  // A connect that is still hanging has no connection yet; one appears, as number 1, once the
  // connect succeeds.
  EXPECT_TRUE(phone->connections().empty());
  phone->release();
  ASSERT_TRUE(phone->wait_for_calls(Call::connect));
  connector.join();
  ASSERT_TRUE(lockdown);
  EXPECT_EQ(phone->connections().size(), 1u);
  EXPECT_EQ(phone->calls(Call::connect)[0].connection, 1);
}

TEST_F(FakePhoneTest, DropMidFileOnceThenTheRetryReadsEverything) {
  phone->add_sized_file(kFile, 2000);
  phone->add_fault({.call = Call::fread, .path = kFile, .kind = FaultKind::drop_after_bytes, .bytes = 1000, .times = 1});
  {
    auto [lockdown, afc] = open(bay);
    int64_t h = afc->fopen(kFile, "r");
    // The read that crosses the limit still delivers the bytes before it: 1500 are asked for, 1000
    // arrive, and the next read reports the drop.
    EXPECT_EQ(afc->fread(h, 1500).size(), 1000u);
    EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fread(h, 1000); }), "Device connection ended");
    // Only the read that meets the drop says the connection ended; calls after it find the session
    // closed.
    EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fclose(h); }), "Device session closed");
    EXPECT_TRUE(phone->connection(1).dropped);
    // The drop released the handle, although fclose itself failed.
    EXPECT_EQ(phone->connection(1).open_handles, 0);
  }
  // The single drop is used up, so the new connection reads all 2000 bytes.
  auto [lockdown, afc] = open(bay);
  EXPECT_EQ(read_all(*afc, kFile), phone->file_bytes(kFile));
}

TEST_F(FakePhoneTest, ReadShapingFaults) {
  // Each case reads a 1000-byte file, 400 bytes at a time. short_read caps each answer at 150;
  // end_early stops at 500 in all, giving 400, 100 and an empty end; read_too_much adds 10 to the
  // count asked for, giving 410.
  struct Case {
    FaultKind kind;
    int64_t bytes;
    std::vector<size_t> chunk_sizes;  // answers to reads of 400 bytes until empty (or the 4th)
  } cases[] = {
      {FaultKind::short_read, 150, {150, 150, 150, 150}},
      {FaultKind::end_early, 500, {400, 100, 0}},
      {FaultKind::read_too_much, 10, {410, 410, 410, 410}},
  };
  for (const auto& c : cases) {
    // A phone for each case keeps one case's fault from acting on the next.
    auto p = FakePhone::make();
    p->add_sized_file(kFile, 1000);
    // With no `times`, the fault stays in force for every read of the loop.
    p->add_fault({.call = Call::fread, .path = kFile, .kind = c.kind, .bytes = c.bytes});
    auto [lockdown, afc] = open(p->make_cradlebay());
    int64_t h = afc->fopen(kFile, "r");
    std::vector<size_t> got;
    std::string all;
    for (int i = 0; i < 4; ++i) {
      std::string part = afc->fread(h, 400);
      got.push_back(part.size());
      all += part;
      if (part.empty()) break;
    }
    EXPECT_EQ(got, c.chunk_sizes) << static_cast<int>(c.kind);
    size_t same = std::min(all.size(), size_t{1000});
    // Oversized answers are checked by length alone; the other two kinds must give a true
    // beginning of the file, 600 and 500 bytes long.
    if (c.kind != FaultKind::read_too_much) {
      EXPECT_EQ(all, p->file_bytes(kFile).substr(0, same));
    }
  }
}

TEST_F(FakePhoneTest, SizeAndTimeChangeWhileReading) {
  phone->add_file(kFile, std::string(100, 'x'), 5);
  // `bytes` is a threshold on what has been read. After 40 bytes nothing has changed, after 80 the
  // size is 101, and the third read reaches 100, which changes the time as well.
  phone->add_fault({.call = Call::fread, .path = kFile, .kind = FaultKind::change_size, .bytes = 50, .value = 101});
  phone->add_fault({.call = Call::fread, .path = kFile, .kind = FaultKind::change_mtime, .bytes = 100, .value = 6});
  auto [lockdown, afc] = open(bay);
  int64_t h = afc->fopen(kFile, "r");
  afc->fread(h, 40);
  EXPECT_EQ(*afc->stat(kFile).get("st_size"), core::Value(100));
  afc->fread(h, 40);
  EXPECT_EQ(*afc->stat(kFile).get("st_size"), core::Value(101));
  EXPECT_EQ(*afc->stat(kFile).get("st_mtime"), core::Value(5));
  afc->fread(h, 40);
  EXPECT_EQ(*afc->stat(kFile).get("st_mtime"), core::Value(6));
  phone->set_stat_field(kFile, "st_mtime", core::Value());
  // Setting an empty Value removes the field, so get returns a null pointer rather than a pointer
  // to an empty value.
  EXPECT_EQ(afc->stat(kFile).get("st_mtime"), nullptr);
}

TEST_F(FakePhoneTest, RecordsTimeoutsCloseOrderAndSharedClose) {
  auto [lockdown, afc] = open(bay);
  EXPECT_EQ(lockdown->service_socket(), afc->service_socket());
  lockdown->service_socket()->settimeout(20);
  afc->service_socket()->settimeout(20.5);
  afc->set_tessalune_device_id("FAKE-0001");
  afc->close();
  // Closing AFC has already ended the session for lockdown too.
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { lockdown->get_value(std::nullopt, "DeviceName"); }),
            "Device session closed");
  lockdown->close();
  // A repeated close does not throw, but is counted and logged like the first.
  lockdown->close();

  ConnectionInfo c = phone->connection(1);
  // Timeouts set through either side land in one list, in the order they were set.
  EXPECT_EQ(c.timeouts, (std::vector<double>{20, 20.5}));
  EXPECT_EQ(c.afc_closes, 1);
  EXPECT_EQ(c.lockdown_closes, 2);
  EXPECT_EQ(c.tessalune_device_id, std::optional<std::string>("FAKE-0001"));
  EXPECT_EQ(c.identifier, "FAKE-0001");
  EXPECT_EQ(c.pair_timeout, 15);
  EXPECT_EQ(phone->close_order(), "afc_close#1 lockdown_close#1 lockdown_close#1");
  EXPECT_EQ(phone->open_connections(), 0);
  EXPECT_EQ(phone->calls()[0].args, "serial=FAKE-0001 identifier=FAKE-0001 connection_type=USB pair_timeout=15");
}

TEST_F(FakePhoneTest, CloseAndSocketFaultsStillTakeEffect) {
  // A fault on shutdown or close throws only in addition to the effect: the connection still ends
  // up cut and closed.
  phone->add_fault({.call = Call::shutdown, .kind = FaultKind::throw_os_error, .text = "gone"});
  phone->add_fault({.call = Call::lockdown_close, .kind = FaultKind::throw_runtime_error});
  auto [lockdown, afc] = open(bay);
  EXPECT_THROW(afc->service_socket()->shutdown(2), core::OsError);
  EXPECT_THROW(lockdown->close(), core::RuntimeError);
  EXPECT_TRUE(phone->connection(1).shut_down);
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(FakePhoneTest, HookCanCutTheThirdRead) {
  phone->add_sized_file(kFile, 10000);
  auto [lockdown, afc] = open(bay);
  int reads = 0;
  phone->set_on_call([&](const CallRecord& r) {
    // The test for fread comes first so that other calls, including the shutdown made here, do not
    // advance the count. The hook runs before the read is answered, so the cut fails the third
    // read itself.
    if (r.call == Call::fread && ++reads == 3) afc->service_socket()->shutdown(2);
  });
  int64_t h = afc->fopen(kFile, "r");
  afc->fread(h, 100);
  afc->fread(h, 100);
  EXPECT_EQ(error_of<core::NativeDeviceError>([&] { afc->fread(h, 100); }), "Device session closed");
  auto log = phone->calls();
  // Guards the index size() - 2 below, which would wrap round on a shorter log.
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].call, Call::fread);  // the hook's shutdown is logged after the read
  EXPECT_EQ(log.back().call, Call::shutdown);
}

TEST_F(FakePhoneTest, DevicesSelectionAndFacadeOptions) {
  phone->set_devices({{"W1", "Network", std::nullopt, std::nullopt}, {"U1", std::nullopt, std::nullopt, std::nullopt}});
  // Queues one answer, an empty list, which is used up before the set devices are given.
  phone->queue_device_lists({{}});
  EXPECT_TRUE(bay.list_devices().empty());       // the queued answer first
  EXPECT_EQ(bay.list_devices().size(), 2u);      // then the set list
  // U1 has no connection type and is still chosen for "USB", so a missing type counts as USB.
  EXPECT_EQ(bay.select_device("USB")->serial, "U1");
  EXPECT_EQ(bay.select_device("Network")->serial, "W1");
  EXPECT_FALSE(bay.select_device("Bluetooth"));
  auto via_client = bay.LockdownClient({std::nullopt, "Network", std::nullopt, "W1"});
  EXPECT_TRUE(phone->connection(1).via_lockdown_client);
  EXPECT_EQ(phone->connection(1).connection_type, "Network");

  phone->add_fault({.call = Call::list_devices, .kind = FaultKind::throw_device_error, .text = "x", .times = 1});
  EXPECT_THROW(bay.list_devices(), core::NativeDeviceError);

  // Options set to false leave those members of the bay empty, which callers can test for as
  // below.
  core::Cradlebay bare = phone->make_cradlebay({.list_devices = false, .LockdownClient = false, .NATIVE = true});
  EXPECT_TRUE(bare.create_using_usbmux && bare.AfcService && bare.select_device);
  EXPECT_FALSE(bare.list_devices || bare.LockdownClient);
  EXPECT_TRUE(bare.NATIVE);

  phone->set_socketless(true);
  // U1 is named because set_devices replaced the default device. A connection without a socket
  // gives null here, while opening it still succeeds.
  EXPECT_EQ(open(bay, "U1").afc->service_socket(), nullptr);
}

}  // namespace
}  // namespace fakes
