// Each AFC fault of the simulator, as libimobiledevice reports it.
#include "devsim_fixture.h"
#include "imd_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

using devsim_test::ImdClient;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;

namespace {

// Shared content of the test files: 10000 bytes of a rolling pattern. Index 0 gives 3, index 1
// gives 10, index 36 gives 255 and index 37 wraps to 6. As 7 is odd, the pattern repeats only
// after 256 bytes, so a lost or shifted piece shows up unless its length is a multiple of 256.
const std::string kBytes = [] {
  std::string s(10000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}();

// One phone with every file of `names` in 100APPLE and the given faults.
class DevsimFaults : public ::testing::Test {
 protected:
  // Each test calls this first, with a JSON array of faults that is spliced into the configuration
  // as it stands. It returns void because the ASSERT macros leave with a plain return.
  void start(const std::string& faults_json) {
    for (const std::string name : {"A.JPG", "B.JPG", "C.JPG", "D.JPG", "E.JPG"})
      devsim_test::write_file(dir_ / ("100APPLE/" + name), kBytes);
    phone_ = std::make_unique<SimulatedPhone>(dir_.path(), R"({"faults": )" + faults_json + "}");
    ASSERT_EQ(client_.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
    ASSERT_EQ(client_.start_afc(), AFC_E_SUCCESS);
  }
  // Gives only the AFC code, for tests that expect a stat to fail. stat() below expects success
  // and gives the attributes, whose values are all strings.
  int stat_code(const char* path) {
    std::map<std::string, std::string> info;
    return devsim_test::afc_stat(client_.afc, path, &info);
  }
  std::map<std::string, std::string> stat(const char* path) {
    std::map<std::string, std::string> info;
    EXPECT_EQ(devsim_test::afc_stat(client_.afc, path, &info), AFC_E_SUCCESS) << path;
    return info;
  }

  // Members are destroyed in reverse order, so the client lets go of its handles while the phone
  // still exists, and the folder goes last.
  ScratchDir dir_;
  std::unique_ptr<SimulatedPhone> phone_;
  ImdClient client_;
};

}  // namespace

TEST_F(DevsimFaults, ErrorCodesForStatOpenReadAndListing) {
  // Each fault is tied to one operation, so the other operations on the same file must still work:
  // A.JPG fails its stat but can be read whole.
  start(R"([{"path": "/DCIM/100APPLE/A.JPG", "op": "stat", "afc_error": 10},
            {"path": "/DCIM/100APPLE/B.JPG", "op": "open", "afc_error": 17},
            {"path": "/DCIM/100APPLE/C.JPG", "op": "read", "afc_error": 4},
            {"path": "/DCIM/101*", "op": "readdir", "afc_error": 20}])");
  // This folder is added after the phone has started. The listing fault covers it through the
  // wildcard, while 100APPLE does not match and serves as the control.
  devsim_test::write_file(dir_ / "101APPLE/F.JPG", "x");
  struct Case {
    const char* path;
    // The read column holds the result of afc_read_all, which returns the first code that is not
    // success. B.JPG's open code and C.JPG's read code therefore both belong here.
    int stat, read;
  } cases[] = {{"/DCIM/100APPLE/A.JPG", 10, AFC_E_SUCCESS},
               {"/DCIM/100APPLE/B.JPG", AFC_E_SUCCESS, 17},
               {"/DCIM/100APPLE/C.JPG", AFC_E_SUCCESS, 4},
               {"/DCIM/100APPLE/D.JPG", AFC_E_SUCCESS, AFC_E_SUCCESS}};
  for (const auto& c : cases) {
    EXPECT_EQ(stat_code(c.path), c.stat) << c.path;
    std::string data;
    EXPECT_EQ(devsim_test::afc_read_all(client_.afc, c.path, &data), c.read) << c.path;
  }
  std::vector<std::string> names;
  EXPECT_EQ(devsim_test::afc_list(client_.afc, "/DCIM/101APPLE", &names), 20);
  EXPECT_EQ(devsim_test::afc_list(client_.afc, "/DCIM/100APPLE", &names), AFC_E_SUCCESS);
}

TEST_F(DevsimFaults, CountLetsAFaultPassAfterItFired) {
  // With a count of 1 the first read uses the fault up, and the second attempt must deliver the
  // full content.
  start(R"([{"path": "*/A.JPG", "op": "read", "afc_error": 4, "count": 1}])");
  std::string data;
  EXPECT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/A.JPG", &data), 4);
  ASSERT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/A.JPG", &data), AFC_E_SUCCESS);
  EXPECT_TRUE(data == kBytes);
}

TEST_F(DevsimFaults, DroppedConnectionAfterNBytes) {
  start(R"([{"path": "/DCIM/100APPLE/A.JPG", "drop_after_bytes": 3000}])");
  uint64_t handle = 0;
  ASSERT_EQ(afc_file_open(client_.afc, "/DCIM/100APPLE/A.JPG", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
  std::string got;
  char buffer[1024];
  int rc = AFC_E_SUCCESS;
  // 3000 is not a multiple of 1024, so a short read has to come before the failure, for example
  // 1024 + 1024 + 952. The limit of 20 calls, enough for 20480 bytes, ends the loop even if the
  // fault does not fire.
  for (int i = 0; i < 20 && rc == AFC_E_SUCCESS; ++i) {
    uint32_t n = 0;
    rc = afc_file_read(client_.afc, handle, buffer, sizeof buffer, &n);
    if (rc == AFC_E_SUCCESS) got.append(buffer, n);
  }
  EXPECT_EQ(rc, AFC_E_MUX_ERROR);
  EXPECT_TRUE(got == kBytes.substr(0, 3000));
  // B.JPG has no fault of its own, so its failure can only come from the lost connection.
  EXPECT_NE(stat_code("/DCIM/100APPLE/B.JPG"), AFC_E_SUCCESS) << "the connection stays gone";
}

TEST_F(DevsimFaults, ShortReadsStillDeliverTheWholeFile) {
  start(R"([{"path": "/DCIM/100APPLE/A.JPG", "short_read": 700}])");
  uint64_t handle = 0;
  ASSERT_EQ(afc_file_open(client_.afc, "/DCIM/100APPLE/A.JPG", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
  std::string got;
  char buffer[4096];
  // Only a read of 0 bytes means the end of the file. At 700 bytes a call the 10000 bytes need at
  // least 15 reads, so a loop that stopped at the first short read would keep just the start.
  for (;;) {
    uint32_t n = 0;
    ASSERT_EQ(afc_file_read(client_.afc, handle, buffer, sizeof buffer, &n), AFC_E_SUCCESS);
    ASSERT_LE(n, 700u);
    if (n == 0) break;
    got.append(buffer, n);
  }
  EXPECT_TRUE(got == kBytes);
}

TEST_F(DevsimFaults, SizeAndTimeChangeWhileTheFileIsRead) {
  start(R"([{"path": "/DCIM/100APPLE/A.JPG", "change": "size", "count": 1},
            {"path": "/DCIM/100APPLE/B.JPG", "change": "mtime"}])");
  // Both values are taken before the reads, because reading is what sets off the changes.
  auto size_before = stat("/DCIM/100APPLE/A.JPG")["st_size"];
  auto time_before = stat("/DCIM/100APPLE/B.JPG")["st_mtime"];
  std::string data;
  ASSERT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/A.JPG", &data), AFC_E_SUCCESS);
  EXPECT_EQ(data.size(), kBytes.size()) << "the copy in flight sees the old content";
  ASSERT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/B.JPG", &data), AFC_E_SUCCESS);
  EXPECT_EQ(size_before, std::to_string(kBytes.size()));
  EXPECT_EQ(stat("/DCIM/100APPLE/A.JPG")["st_size"], std::to_string(kBytes.size() + 1));
  // The time moves by 1000000000, which is one second in the nanoseconds that AFC uses for
  // st_mtime.
  EXPECT_EQ(std::stoull(stat("/DCIM/100APPLE/B.JPG")["st_mtime"]), std::stoull(time_before) + 1000000000ULL);

  // The fault has fired its once: a second copy sees a consistent, grown file.
  ASSERT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/A.JPG", &data), AFC_E_SUCCESS);
  // The added byte is a zero byte at the end, so the second copy has 10001 bytes.
  EXPECT_TRUE(data == kBytes + std::string(1, '\0'));
  EXPECT_EQ(stat("/DCIM/100APPLE/A.JPG")["st_size"], std::to_string(kBytes.size() + 1));
}

TEST_F(DevsimFaults, StalledReadAnswersOnlyWhenTheDeviceGoes) {
  start(R"([{"path": "/DCIM/100APPLE/A.JPG", "op": "read", "stall": true}])");
  uint64_t handle = 0;
  ASSERT_EQ(afc_file_open(client_.afc, "/DCIM/100APPLE/A.JPG", AFC_FOPEN_RDONLY, &handle), AFC_E_SUCCESS);
  // Both are atomic because the main thread may look at them while the reader runs. The reader
  // sets rc before done, so done also tells that rc is final.
  std::atomic<bool> done{false};
  std::atomic<int> rc{-1};
  std::thread reader([&] {
    char buffer[100];
    uint32_t n = 0;
    rc = afc_file_read(client_.afc, handle, buffer, sizeof buffer, &n);
    done = true;
  });
  // Waiting for the simulator to hold the request comes first. Without it, done could be false
  // just because the thread had not sent anything yet.
  EXPECT_TRUE(phone_->wait_until_stalled(1));
  EXPECT_FALSE(done.load()) << "a stalled request gets no answer";
  // Detaching is what ends the blocked read, so it has to come before the join, which would
  // otherwise wait forever.
  phone_->detach();
  reader.join();
  EXPECT_EQ(rc.load(), AFC_E_MUX_ERROR);
  EXPECT_TRUE(phone_->wait_until_none_stalled());
}

// A test holds requests back until its scene is set, then lets them go: each held request gets the
// answer it would have had, and the stall faults hold nothing more.
TEST_F(DevsimFaults, ReleasedStallsAnswerTheHeldRequestsAndHoldNoMore) {
  start(R"([{"path": "*/A.JPG", "op": "stat", "stall": true},
            {"path": "*/B.JPG", "op": "open", "stall": true},
            {"path": "*/C.JPG", "op": "read", "stall": true}])");
  // Each thread gets its own connection. An AFC client runs one request at a time, so three
  // threads sharing one could not have three requests held at once.
  ImdClient second, third;
  ASSERT_EQ(second.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
  ASSERT_EQ(second.start_afc(), AFC_E_SUCCESS);
  ASSERT_EQ(third.connect(devsim_test::kDefaultUdid), LOCKDOWN_E_SUCCESS);
  ASSERT_EQ(third.start_afc(), AFC_E_SUCCESS);
  // The counter is atomic because it is read while the threads run. The plain result variables are
  // read only after the joins.
  std::atomic<int> answered{0};
  std::map<std::string, std::string> info;
  int stat_rc = -1;
  std::thread stat_thread([&] {
    stat_rc = devsim_test::afc_stat(client_.afc, "/DCIM/100APPLE/A.JPG", &info);
    ++answered;
  });
  std::string opened_data;
  int open_rc = -1;
  std::thread open_thread([&] {
    open_rc = devsim_test::afc_read_all(second.afc, "/DCIM/100APPLE/B.JPG", &opened_data);
    ++answered;
  });
  std::string read_data;
  int read_rc = -1;
  std::thread read_thread([&] {
    // Chunks of 4000 split the file into 4000, 4000 and 2000 bytes, so more reads follow the one
    // that is held.
    read_rc = devsim_test::afc_read_all(third.afc, "/DCIM/100APPLE/C.JPG", &read_data, 4000);
    ++answered;
  });
  // All three requests must be held before the counter is checked and the phone released. A
  // request that arrived after the release would not test the holding.
  EXPECT_TRUE(phone_->wait_until_stalled(3));
  EXPECT_EQ(answered.load(), 0);
  phone_->release();
  stat_thread.join();
  open_thread.join();
  read_thread.join();
  EXPECT_EQ(stat_rc, AFC_E_SUCCESS);
  EXPECT_EQ(info["st_size"], std::to_string(kBytes.size()));
  EXPECT_EQ(open_rc, AFC_E_SUCCESS);
  EXPECT_TRUE(opened_data == kBytes);
  EXPECT_EQ(read_rc, AFC_E_SUCCESS);
  EXPECT_TRUE(read_data == kBytes) << "the held read and the ones after it deliver the file whole";
  EXPECT_TRUE(phone_->wait_until_none_stalled());
  // The same requests again go through at once.
  EXPECT_EQ(stat("/DCIM/100APPLE/A.JPG")["st_size"], std::to_string(kBytes.size()));
  std::string again;
  EXPECT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/B.JPG", &again), AFC_E_SUCCESS);
  EXPECT_EQ(devsim_test::afc_read_all(client_.afc, "/DCIM/100APPLE/C.JPG", &again), AFC_E_SUCCESS);
  EXPECT_EQ(phone_->command("release 0000-unknown"), "ERR no device 0000-unknown");
}
