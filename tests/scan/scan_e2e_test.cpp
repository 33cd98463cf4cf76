// Whole scans end to end: rollsift over the real adapter (libimobiledevice in device children) against
// the simulated phone serving a host folder as /DCIM.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "../support/scratch.h"
#include "core/errors.h"
#include "core/value.h"
#include "device/adapter.h"
#include "devsim_fixture.h"
#include "scan/rollsift.h"
#include "scan_recorder.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::SimulatedPhone;
using test_support::ScratchDir;
using devsim_test::write_file;

const std::string kDeviceTail = "). Unlock your iPhone, tap Trust, and check the USB connection.";

using scan_test::Recorded;

// Runs one scan through the real facade. on_line runs on the scan's thread after each activity line.
Recorded run_scan(const rollsift::FilterPred& filter = {}, const core::EventPtr& stop = nullptr,
                  const std::function<void(const std::string&)>& on_line = nullptr) {
  return scan_test::record_scan(cradlebay::facade(), filter, stop, on_line);
}

using test_support::set_mtime;

std::vector<std::pair<std::string, int64_t>> items_of(const core::ScanResult& result) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& file : result.files) out.emplace_back(file.path, file.size);
  return out;
}

// A library with nested folders, non-ASCII names (composed and decomposed), links, a non-media file
// and a folder named like a photo. Every file's mtime is mid-January 2020 except IMG_0002.HEIC and the
// Unicode photo, whose mtime lies in mid-June 2023.
class ScanE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& d = dcim.path();
    write_file(d / "IMG_0001.JPG", std::string(1000, 'a'));
    write_file(d / "notes.txt", "not media");
    write_file(d / "100APPLE" / "IMG_0002.HEIC", std::string(2000, 'b'));
    write_file(d / "100APPLE" / "\xC3\x89t\xC3\xA9 \xE2\x98\x80 20230415.MOV", std::string(3000, 'c'));  // "Été ☀"
    write_file(d / "100APPLE" / "U\xCC\x88n\xC3\xAF_\xE5\x86\x99\xE7\x9C\x9F_20220101.PNG", "");  // decomposed Ü
    write_file(d / "100APPLE" / "Nested" / "Deeper" / "clip.mp4", std::string(4000, 'd'));
    write_file(d / "101APPLE" / "IMG_0200.JPEG", std::string(5, 'e'));
    fs::create_symlink("../IMG_0001.JPG", d / "101APPLE" / "link.JPG");
    fs::create_symlink("../100APPLE", d / "101APPLE" / "folder.MOV");
    write_file(d / "102APPLE" / "FOLDER.JPG" / "IMG_0100.JPG", std::string(7, 'f'));
    for (const auto& entry : fs::recursive_directory_iterator(d))
      if (entry.is_regular_file()) set_mtime(entry.path(), 2020, 1, 15);
    set_mtime(d / "100APPLE" / "IMG_0002.HEIC", 2023, 6, 15);
    set_mtime(d / "100APPLE" / "U\xCC\x88n\xC3\xAF_\xE5\x86\x99\xE7\x9C\x9F_20220101.PNG", 2023, 6, 15);
  }

  ScratchDir dcim;
  const std::string kConfig =
      R"({"devices": [{"name": "Zoë’s iPhone", "product_version": "17.4.1", "battery_percent": 64,
          "battery_charging": true, "disk_total": 128000000000, "disk_available": 32000000000}]})";
};

}  // namespace

TEST_F(ScanE2E, WholeLibraryInWalkOrderWithDeviceDetails) {
  SimulatedPhone phone(dcim.path(), kConfig);
  const Recorded r = run_scan();
  ASSERT_EQ(r.error, "");
  // Files of /DCIM, then the sub-folders from the last name down; a folder's own files before its
  // sub-folders; names in byte order ("IMG" < "Nested" < decomposed "Ü" < "É"); links and notes.txt skipped.
  const std::vector<std::pair<std::string, int64_t>> expected = {
      {"/DCIM/IMG_0001.JPG", 1000},
      {"/DCIM/102APPLE/FOLDER.JPG/IMG_0100.JPG", 7},
      {"/DCIM/101APPLE/IMG_0200.JPEG", 5},
      {"/DCIM/100APPLE/IMG_0002.HEIC", 2000},
      {"/DCIM/100APPLE/U\xCC\x88n\xC3\xAF_\xE5\x86\x99\xE7\x9C\x9F_20220101.PNG", 0},
      {"/DCIM/100APPLE/\xC3\x89t\xC3\xA9 \xE2\x98\x80 20230415.MOV", 3000},
      {"/DCIM/100APPLE/Nested/Deeper/clip.mp4", 4000},
  };
  EXPECT_EQ(items_of(*r.result), expected);
  EXPECT_EQ(r.result->counts, (core::MediaCounts{7, 5, 2}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Connected by USB: Zoë’s iPhone (iOS 17.4.1)",
                                               "Scan finished: 7 selected from 7 media files."}));
  EXPECT_EQ(r.progress, (std::vector<double>{0.0, 100.0}));
  ASSERT_EQ(r.stats.size(), 1u);
  EXPECT_EQ(r.stats[0], std::make_pair(core::MediaCounts{7, 5, 2}, int64_t{10012}));

  const core::DeviceInfo& info = r.result->device;
  EXPECT_EQ(info.UDID, devsim_test::kDefaultUdid);
  EXPECT_EQ(info.UniqueDeviceID, devsim_test::kDefaultUdid);
  EXPECT_EQ(info.Name, "Zoë’s iPhone");
  EXPECT_EQ(info.ProductType, "iPhone15,3");
  EXPECT_EQ(info.ConnectionType, "USB");
  // The phone keeps its battery values in their own domain, not in the default one.
  EXPECT_EQ(info.BatteryPercent, 64);
  EXPECT_EQ(info.BatteryCharging, true);
  EXPECT_EQ(info.StorageTotalBytes, 128000000000);
  EXPECT_EQ(info.StorageFreeBytes, 32000000000);
  EXPECT_EQ(info.StorageUsedBytes, 96000000000);
  ASSERT_TRUE(info.storage.has_value());
  EXPECT_EQ(info.storage->percent_used, 75.0);
  EXPECT_EQ(info.storage->sys_total, 18000000000);
  EXPECT_EQ(phone.last_label(), "Varnelo");
}

TEST_F(ScanE2E, DateAndKindFiltersUseNamesThenModificationTimes) {
  SimulatedPhone phone(dcim.path(), kConfig);
  struct Case {
    std::optional<int> year, month;
    std::string kind;
    std::vector<std::string> selected;
    std::string finished;
  };
  const std::vector<Case> cases = {
      // The name's date (2023-04) selects the video; the HEIC is dated by its mtime; the Unicode photo's
      // name says 2022, which wins over its 2023 mtime.
      {2023, std::nullopt, "all",
       {"/DCIM/100APPLE/IMG_0002.HEIC", "/DCIM/100APPLE/\xC3\x89t\xC3\xA9 \xE2\x98\x80 20230415.MOV"},
       "Scan finished: 2 selected from 7 media files."},
      {2023, 6, "photos", {"/DCIM/100APPLE/IMG_0002.HEIC"}, "Scan finished: 1 selected from 7 media files."},
      {std::nullopt, 1, "videos", {"/DCIM/100APPLE/Nested/Deeper/clip.mp4"},
       "Scan finished: 1 selected from 7 media files."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.finished + " " + c.kind);
    const Recorded r = run_scan(rollsift::make_filter(c.year ? core::Value(*c.year) : core::Value(),
                                                      c.month ? core::Value(*c.month) : core::Value(),
                                                      core::Value(c.kind)));
    ASSERT_EQ(r.error, "");
    std::vector<std::string> paths;
    for (const auto& file : r.result->files) paths.push_back(file.path);
    EXPECT_EQ(paths, c.selected);
    EXPECT_EQ(r.lines, (std::vector<std::string>{
                           "Connected by USB: Zoë’s iPhone (iOS 17.4.1)",
                           "Date filter uses full dates in filenames, then file modification dates. Capture dates may "
                           "differ.",
                           c.finished}));
  }
}

TEST_F(ScanE2E, UntrustworthyEntriesEndTheScanWithTheirSentence) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string fault_config;  // extra keys of the device, or empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {"backslash in a name", [](const fs::path& d) { write_file(d / "100APPLE" / "a\\b.txt", "x"); }, "",
       "ScanError: Could not read /DCIM/100APPLE. Keep the iPhone unlocked and connected, then scan again. "
       "Details: the phone returned an unsafe or invalid filename"},
      {"media-named pipe", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "101APPLE" / "pipe.MOV").c_str(), 0600), 0); },
       "", "ScanError: Unexpected file type for /DCIM/101APPLE/pipe.MOV. Please reconnect the iPhone and scan again."},
      {"refused listing", [](const fs::path&) {},
       R"(, "faults": [{"path": "/DCIM/101APPLE", "op": "readdir", "afc_error": 4}])",
       "ScanError: Could not read /DCIM/101APPLE. Keep the iPhone unlocked and connected, then scan again. "
       "Details: Reading files failed (4" + kDeviceTail},
      {"refused file information", [](const fs::path&) {},
       R"(, "faults": [{"path": "*/clip.mp4", "op": "stat", "afc_error": 8}])",
       "ScanError: Could not inspect /DCIM/100APPLE/Nested/Deeper/clip.mp4. Keep the iPhone connected and scan "
       "again. Details: Reading files failed (8" + kDeviceTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    fs::copy(dcim.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    c.spoil(dir.path());
    SimulatedPhone phone(dir.path(), R"({"devices": [{"name": "Ada")" + c.fault_config + "}]}");
    const Recorded r = run_scan();
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Connected by USB: Ada (iOS 17.4.1)"}));
    EXPECT_EQ(r.progress, (std::vector<double>{0.0}));
    EXPECT_TRUE(r.stats.empty());
  }
}

// A lockdown value that cannot be read as text (not UTF-8, or a character XML does not allow) fails
// the scan with a sentence that says so, instead of sending the user to the cable and Trust.
TEST_F(ScanE2E, DetailsThatCannotBeReadEndTheScanWithTheirSentence) {
  struct Case {
    const char* name;
    const char* values;  // the default domain's spoilt keys
  };
  const Case cases[] = {
      {"a byte that is not UTF-8", R"({"DeviceName": {"$raw_string": "Qf9C"}})"},                // "A\xffB"
      {"an encoded surrogate", R"({"ProductVersion": {"$raw_string": "MTftoIA="}})"},           // "17\xed\xa0\x80"
      {"a character XML forbids", R"({"DeviceName": "Ada\uffff"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedPhone phone(dcim.path(), std::string(R"({"devices": [{"values": {"": )") + c.values + "}}]}");
    const Recorded r = run_scan();
    EXPECT_EQ(r.error, "ScanError: The iPhone returned device details that could not be read.");
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST(ScanE2ENoPhone, UnpluggedPhoneGivesTheNoIphoneSentence) {
  ScratchDir dcim;
  SimulatedPhone phone(dcim.path());
  phone.detach();
  const Recorded r = run_scan();
  EXPECT_EQ(r.error, "ScanError: No iPhone found. Connect it by USB, unlock it, and tap Trust This Computer.");
  EXPECT_TRUE(r.lines.empty());
}

namespace {

// 250 photos in one folder, so the scan reports progress after the 100th and 200th.
class ScanE2EInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 250; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%04d.JPG", i);
      write_file(dcim / ("100APPLE/" + std::string(name)), "x");
    }
  }

  // Runs a scan on its own thread; its log callback holds the scan at the first "Scanning:" line until
  // act() (on this thread, which owns the phone) has run, then lets it go on.
  Recorded scan_interrupted_at_first_progress(const std::function<void()>& act, const core::EventPtr& stop) {
    auto reached = core::make_event();
    auto acted = core::make_event();
    Recorded r;
    std::thread scan([&] {
      r = run_scan({}, stop, [&](const std::string& line) {
        if (line.rfind("Scanning: ", 0) == 0 && !reached->is_set()) {
          reached->set();
          acted->wait();
        }
      });
      reached->set();  // a scan that ended before its first progress line frees the waiting test
    });
    reached->wait();
    act();
    acted->set();
    scan.join();
    return r;
  }

  ScratchDir dcim;
};

}  // namespace

TEST_F(ScanE2EInterrupted, UnpluggedMidScanGivesTheInspectionError) {
  SimulatedPhone phone(dcim.path());
  const Recorded r = scan_interrupted_at_first_progress([&] { phone.detach(); }, core::make_event());
  // The 100th file was reported; the next information request meets the cut connection.
  EXPECT_EQ(r.error,
            "ScanError: Could not inspect /DCIM/100APPLE/IMG_0100.JPG. Keep the iPhone connected and scan again. "
            "Details: Reading files failed (30" + kDeviceTail);
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines.back(), "Scanning: 100 media files found, 99 selected so far.");
  EXPECT_EQ(r.progress, (std::vector<double>{0.0}));
  // A replugged phone scans again from the start.
  phone.attach();
  const Recorded again = run_scan();
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(again.result->counts.total, 250);
}

TEST_F(ScanE2EInterrupted, StopMidScanGivesScanCancelled) {
  SimulatedPhone phone(dcim.path());
  auto stop = core::make_event();
  const Recorded r = scan_interrupted_at_first_progress([&] { stop->set(); }, stop);
  EXPECT_EQ(r.error, "ScanCancelled: Scan cancelled.");
  EXPECT_EQ(r.lines.back(), "Scanning: 100 media files found, 99 selected so far.");
  EXPECT_EQ(r.progress, (std::vector<double>{0.0}));
  EXPECT_EQ(r.stats.size(), 1u);  // the copy after the 100th file, no final call
}

TEST_F(ScanE2EInterrupted, StopWakesARequestTheDeviceNeverAnswers) {
  // The information request for IMG_0150.JPG is never answered. The request limit stays at its 20 s
  // default, so only the session's shutdown of the connection can end the scan well before it.
  SimulatedPhone phone(dcim.path(), R"({"faults": [{"path": "*/IMG_0150.JPG", "op": "stat", "stall": true}]})");
  auto stop = core::make_event();
  auto reported = core::make_event();
  Recorded r;
  std::thread scan([&] {
    r = run_scan({}, stop, [&](const std::string& line) {
      if (line.rfind("Scanning: ", 0) == 0) reported->set();
    });
    reported->set();
  });
  reported->wait();
  // The stop comes once the phone holds the request.
  EXPECT_TRUE(phone.wait_until_stalled(1)) << "the phone never held the request";
  const auto stopped_at = std::chrono::steady_clock::now();
  stop->set();
  scan.join();
  EXPECT_EQ(r.error, "ScanCancelled: Scan cancelled.");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(10));
  EXPECT_EQ(r.lines.back(), "Scanning: 100 media files found, 99 selected so far.");
}
