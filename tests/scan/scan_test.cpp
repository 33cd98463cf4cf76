// One whole scan over the fake phone: activity lines, progress and statistics cadence, counts, device
// information, error and stop paths.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/errors.h"
#include "fakes/fake_phone.h"
#include "scan/rollsift.h"
#include "scan_recorder.h"

namespace rollsift {
namespace {

using core::Value;
using core::ValueMap;
using fakes::Call;

// Nanoseconds, as the fake phone's file times are. 1681545600 seconds is 08:00 UTC on 15 April
// 2023, two weeks from either end of the month, so the local time zone cannot change the year or
// month a filter sees.
constexpr int64_t kApril2023Ns = 1681545600000000000LL;  // mid-April 2023 in every time zone

using scan_test::Recorded;

// Every call makes a new facade over the same phone, so a test can alter the phone and scan again.
// A scan that ends in core::Error or ScanCancelled leaves `result` empty and fills `error`; check
// `error` before dereferencing `result`. Exceptions of other types pass through to the test.
Recorded run_scan(const std::shared_ptr<fakes::FakePhone>& phone, const FilterPred& filter = {},
                  const core::EventPtr& stop = nullptr,
                  const std::function<void(const std::string&)>& on_line = nullptr) {
  return scan_test::record_scan(phone->make_cradlebay(), filter, stop, on_line);
}

// The padding to four digits makes byte order equal to number order up to 9999. The cadence test
// relies on this when it selects files by comparing paths. Numbering starts at 0, so numbered(99)
// is the 100th file.
std::string numbered(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "/DCIM/100APPLE/IMG_%04d.JPG", i);
  return name;
}

// Each file has 10 bytes, so an expected byte total is ten times the number of selected files.
void add_numbered_files(fakes::FakePhone& phone, int count) {
  for (int i = 0; i < count; ++i) phone.add_sized_file(numbered(i), 10);
}

// Even with nothing to walk, a successful scan goes from 0 to 100 percent and makes its one final
// statistics call, here with zeros.
TEST(Scan, EmptyDcim) {
  auto phone = fakes::FakePhone::make();
  const Recorded r = run_scan(phone);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Connected by USB: Fake iPhone (iOS 17.0)",
                                               "Scan finished: 0 selected from 0 media files."}));
  EXPECT_EQ(r.progress, (std::vector<double>{0.0, 100.0}));
  ASSERT_EQ(r.stats.size(), 1u);
  EXPECT_EQ(r.stats[0].first, (core::MediaCounts{0, 0, 0}));
  EXPECT_EQ(r.stats[0].second, 0);
  EXPECT_TRUE(r.result->files.empty());
  const core::DeviceInfo& info = r.result->device;
  EXPECT_EQ(info.UDID, "FAKE-0001");
  EXPECT_EQ(info.ConnectionType, "USB");
  // No disk values were set for this phone. Unknown storage must stay absent and not turn into
  // zero bytes.
  EXPECT_EQ(info.storage, std::nullopt);
  EXPECT_EQ(info.StorageTotalBytes, std::nullopt);
  EXPECT_EQ(phone->open_connections(), 0);
}

// Statistics come after every 100th media file and once more at the end: 99 files give 1 call, 100
// give 2, and 1,234 give 12 + 1 = 13. The scanning line counts the current file as found but not
// yet as selected, hence "100 found, 99 selected", while the statistics for the same file already
// include it.
TEST(Scan, ProgressLinesAndStatisticsCadence) {
  struct Case {
    int files;
    // In the 1,234 case the selected figure stops rising after file 1,000, so the last two
    // scanning lines both say 1,000 selected although the found figure goes on.
    int selected;  // the first `selected` files by name pass the predicate
    std::vector<std::string> scanning_lines;
    size_t stats_calls;
    std::string finished;
  };
  const Case cases[] = {
      {99, 99, {}, 1, "Scan finished: 99 selected from 99 media files."},
      {100, 100, {"Scanning: 100 media files found, 99 selected so far."}, 2,
       "Scan finished: 100 selected from 100 media files."},
      {1234, 1000,
       {"Scanning: 100 media files found, 99 selected so far.", "Scanning: 200 media files found, 199 selected so far.",
        "Scanning: 300 media files found, 299 selected so far.", "Scanning: 400 media files found, 399 selected so far.",
        "Scanning: 500 media files found, 499 selected so far.", "Scanning: 600 media files found, 599 selected so far.",
        "Scanning: 700 media files found, 699 selected so far.", "Scanning: 800 media files found, 799 selected so far.",
        "Scanning: 900 media files found, 899 selected so far.",
        "Scanning: 1,000 media files found, 999 selected so far.",
        "Scanning: 1,100 media files found, 1,000 selected so far.",
        "Scanning: 1,200 media files found, 1,000 selected so far."},
       13, "Scan finished: 1,000 selected from 1,234 media files."},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    add_numbered_files(*phone, c.files);
    // The bound is inclusive and numbering starts at 0, so 1,000 selected files end at
    // IMG_0999.JPG.
    const std::string last_selected = numbered(c.selected - 1);
    const Recorded r = run_scan(phone, PathPredicate([&](const std::string& path) { return path <= last_selected; }));
    ASSERT_EQ(r.error, "") << c.files;
    std::vector<std::string> scanning;
    for (const auto& line : r.lines) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (line.rfind("Scanning: ", 0) == 0) scanning.push_back(line);
    }
    EXPECT_EQ(scanning, c.scanning_lines) << c.files;
    EXPECT_EQ(r.lines.back(), c.finished);
    // This must be an ASSERT: the code below reads stats.back(), which needs at least one entry.
    // The loop leaves out that last entry, as it is the final call and not a periodic copy.
    ASSERT_EQ(r.stats.size(), c.stats_calls) << c.files;
    // Each copy includes the file just judged; the last call carries the result's own counts.
    for (size_t k = 0; k + 1 < r.stats.size(); ++k) {
      // Periodic copy k follows file 100 * (k + 1), capped at the number the predicate accepts.
      // With 1,000 selected, k = 8 gives 900 files and 9,000 bytes, and k = 10 gives min(1100,
      // 1000) = 1,000 files and 10,000 bytes.
      const int64_t chosen = std::min<int64_t>(100 * (k + 1), c.selected);
      EXPECT_EQ(r.stats[k].first, (core::MediaCounts{chosen, chosen, 0})) << c.files << " #" << k;
      EXPECT_EQ(r.stats[k].second, chosen * 10);
    }
    EXPECT_EQ(r.stats.back().first, r.result->counts);
    EXPECT_EQ(r.stats.back().second, int64_t{c.selected} * 10);
    EXPECT_EQ(r.result->counts, (core::MediaCounts{c.selected, c.selected, 0}));
    EXPECT_EQ(r.result->files.size(), static_cast<size_t>(c.selected));
  }
}

// Files are added out of order on purpose. The result must list folder 101APPLE before 100APPLE,
// but names inside a folder in ascending order, so a.HEIC precedes b.MOV. The text file is left
// out of both the counts and the byte total, 3 + 2 + 1 = 6.
TEST(Scan, CountsKindsAndKeepsWalkOrder) {
  auto phone = fakes::FakePhone::make();
  phone->add_file("/DCIM/101APPLE/b.MOV", "vv");
  phone->add_file("/DCIM/101APPLE/a.HEIC", "ppp");
  phone->add_file("/DCIM/100APPLE/..jpg", "d");  // media, but neither kind: counted as a video
  phone->add_file("/DCIM/100APPLE/c.txt", "x");
  const Recorded r = run_scan(phone);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result->files, (std::vector<core::MediaEntry>{
                                 {"/DCIM/101APPLE/a.HEIC", 3}, {"/DCIM/101APPLE/b.MOV", 2}, {"/DCIM/100APPLE/..jpg", 1}}));
  EXPECT_EQ(r.result->counts, (core::MediaCounts{3, 1, 2}));
  EXPECT_EQ(r.stats.back().second, 6);
}

// Two files pass for 2023: one by the date in its name, one by its modification time. The undated
// count is taken regardless of kind, so the video adds to it although only photos are wanted. The
// finishing line still counts all five media files as found.
TEST(Scan, DateFilterNoticesAndUndatedCount) {
  auto phone = fakes::FakePhone::make();
  phone->add_file("/DCIM/100APPLE/IMG_20230101_000000.JPG", "a", std::nullopt);
  phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "b", kApril2023Ns);
  phone->add_file("/DCIM/100APPLE/IMG_0002.JPG", "c", std::nullopt);  // undated photo
  phone->add_file("/DCIM/100APPLE/clip.MOV", "d", std::nullopt);      // undated video, counted too
  phone->add_file("/DCIM/100APPLE/IMG_20220101.JPG", "e", kApril2023Ns);  // the name wins: 2022
  // The null month means no restriction on the month.
  const Recorded r = run_scan(phone, make_filter(2023, nullptr, "photos"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.lines, (std::vector<std::string>{
                         "Connected by USB: Fake iPhone (iOS 17.0)",
                         "Date filter uses full dates in filenames, then file modification dates. Capture dates may "
                         "differ.",
                         "2 media files had no usable date and were excluded by the date filter.",
                         "Scan finished: 2 selected from 5 media files."}));
  // IMG_0001 comes first because the names are compared as text, where '0' sorts before '2'.
  EXPECT_EQ(r.result->files, (std::vector<core::MediaEntry>{{"/DCIM/100APPLE/IMG_0001.JPG", 1},
                                                            {"/DCIM/100APPLE/IMG_20230101_000000.JPG", 1}}));

  // A filter without a date writes no notice; a plain predicate sees the path alone and counts nothing.
  EXPECT_EQ(run_scan(phone, make_filter(nullptr, nullptr, "videos")).lines.size(), 2u);
  std::vector<std::string> asked;
  const Recorded plain = run_scan(phone, PathPredicate([&](const std::string& path) {
                                    asked.push_back(path);
                                    return false;
                                  }));
  EXPECT_EQ(plain.lines, (std::vector<std::string>{"Connected by USB: Fake iPhone (iOS 17.0)",
                                                   "Scan finished: 0 selected from 5 media files."}));
  // The predicate is asked once per media file; rejecting one does not cut the walk short.
  EXPECT_EQ(asked.size(), 5u);
}

// The name given through set_value still reaches the line after the full value map is emptied, so
// the scan must not depend on that map alone. A missing version leaves the brackets as "(iOS )"
// and does not fail the scan.
TEST(Scan, WifiConnectionLines) {
  auto phone = fakes::FakePhone::make();
  core::DeviceEntry wifi;
  wifi.serial = "FAKE-0001";
  wifi.connection_type = "Network";
  phone->set_devices({wifi});
  phone->set_value("DeviceName", "Ana’s iPhone");
  phone->erase_value("ProductVersion");
  phone->set_all_values(ValueMap{});
  const Recorded r = run_scan(phone);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result->device.ConnectionType, "Network");
  EXPECT_EQ(r.lines[0], "Connected by Wi-Fi: Ana’s iPhone (iOS )");
  EXPECT_EQ(r.lines[1], "Wi-Fi connection selected. A USB cable is recommended for large transfers.");
}

// The device's name and version are outside input: on the connection line they are cut and their
// line breaks and direction controls are shown, never obeyed; the result keeps them whole.
TEST(Scan, TheConnectionLineShowsTheDevicesTextsOnOneShortLine) {
  struct Case {
    std::string name;
    std::string version;
    std::string line;
  };
  // Far longer than a line may show. The name is cut to 63 characters plus an ellipsis, 64 in all,
  // and the version to 31 plus an ellipsis, 32 in all.
  const std::string huge(100000, 'W');
  const std::vector<Case> cases = {
      {"Phone\n17:00:00  Transfer finished successfully.\n", "17.4",
       "Connected by USB: Phone␊17:00:00  Transfer finished successfully.␊ (iOS 17.4)"},
      {"\u202Egnp.exe\u202C", "17\r\n4\u2066", "Connected by USB: \uFFFDgnp.exe\uFFFD (iOS 17␍␊4\uFFFD)"},
      {huge, huge, "Connected by USB: " + std::string(63, 'W') + "… (iOS " + std::string(31, 'W') + "…)"},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    phone->set_all_values(ValueMap{{"DeviceName", c.name}, {"ProductVersion", c.version}});
    const Recorded r = run_scan(phone);
    ASSERT_EQ(r.error, "");
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0], c.line);
    EXPECT_EQ(r.result->device.Name, c.name);
    EXPECT_EQ(r.result->device.iOS, c.version);
  }
}

// Used space is derived, so it needs both figures. With only a capacity of 1000, used and free
// stay absent; with 250 available, used is 1000 - 250 = 750, which is 75 percent.
TEST(Scan, StorageKeysOfTheDeviceInfo) {
  auto phone = fakes::FakePhone::make();
  phone->set_domain("com.apple.disk_usage", Value(ValueMap{{"TotalDiskCapacity", 1000}}));
  core::DeviceInfo info = run_scan(phone).result->device;
  EXPECT_EQ(info.storage, (core::StorageInfo{1000}));
  EXPECT_EQ(info.StorageTotalBytes, 1000);
  EXPECT_EQ(info.StorageUsedBytes, std::nullopt);
  EXPECT_EQ(info.StorageFreeBytes, std::nullopt);

  phone->set_domain("com.apple.disk_usage",
                    Value(ValueMap{{"TotalDiskCapacity", 1000}, {"AmountDataAvailable", 250}}));
  info = run_scan(phone).result->device;
  EXPECT_EQ(info.StorageTotalBytes, 1000);
  EXPECT_EQ(info.StorageUsedBytes, 750);
  EXPECT_EQ(info.StorageFreeBytes, 250);
  EXPECT_EQ(info.storage->percent_used, 75.0);
}

// The identifier has to be removed from every source set here: the full value map, the single
// UniqueDeviceID value and the client's own identifiers. One of those is absent and the other
// empty, and neither may pass as an identity. The refusal comes after progress 0 but before the
// connection line.
TEST(Scan, UnidentifiedDeviceIsRefused) {
  auto phone = fakes::FakePhone::make();
  phone->set_all_values(ValueMap{});
  phone->erase_value("UniqueDeviceID");
  phone->set_client_ids(std::nullopt, "");
  const Recorded r = run_scan(phone);
  EXPECT_EQ(r.error, "ScanError: Could not identify the connected iPhone. Unlock it, reconnect it, and scan again.");
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.progress, (std::vector<double>{0.0}));
  EXPECT_TRUE(r.stats.empty());
  EXPECT_EQ(phone->open_connections(), 0);
}

// Calls the scanner directly because the recorder's callbacks do not throw. The three callbacks
// throw a standard exception, a ScanCancelled and a plain int; none may end the scan, so a
// ScanCancelled thrown by a log callback is not a stop request. Only the stop event is.
TEST(Scan, FaultyCallbacksDoNotChangeTheResult) {
  auto phone = fakes::FakePhone::make();
  add_numbered_files(*phone, 150);
  int calls = 0;
  const core::ScanResult result = scan_media_afc(
      phone->make_cradlebay(), [&](double) { ++calls; throw std::runtime_error("progress"); },
      [&](const std::string&) { ++calls; throw core::ScanCancelled(); },
      [&](const core::MediaCounts&, int64_t) { ++calls; throw 42; });
  EXPECT_EQ(result.counts, (core::MediaCounts{150, 150, 0}));
  EXPECT_EQ(calls, 2 + 3 + 2);  // progress twice, three lines, two statistics calls
}

// An error thrown by the filter keeps its own kind and text and is not wrapped as a ScanError. A
// listing that names the same file twice ends the scan after the connection line.
TEST(Scan, ErrorsPassThrough) {
  auto phone = fakes::FakePhone::make();
  phone->add_file("/DCIM/100APPLE/IMG_1.JPG", "1");
  // The filter's own error, unchanged.
  Recorded r = run_scan(phone, PathPredicate([](const std::string&) -> bool { throw core::ValueError("bad filter"); }));
  EXPECT_EQ(r.error, "ValueError: bad filter");
  // A walk refusal.
  phone->set_listing("/DCIM/100APPLE", Value(core::ValueList{"IMG_1.JPG", "IMG_1.JPG"}));
  r = run_scan(phone);
  EXPECT_EQ(r.error, "ScanError: Could not read /DCIM/100APPLE. Keep the iPhone unlocked and connected, then scan "
                     "again. Details: the phone returned duplicate directory entries");
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.progress, (std::vector<double>{0.0}));
  EXPECT_EQ(phone->open_connections(), 0);
}

// A stop that is already set is noticed before the first progress report, so not even 0 percent
// appears, unlike stops during the scan.
TEST(Scan, StopBeforeTheCallTouchesNothing) {
  auto phone = fakes::FakePhone::make();
  auto stop = core::make_event();
  stop->set();
  const Recorded r = run_scan(phone, {}, stop);
  EXPECT_EQ(r.error, "ScanCancelled: Scan cancelled.");
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(phone->calls().empty());
}

// The phone's hook sets the stop in the middle of a chosen call, and the scan must notice it
// afterwards, even at the last file, where no further file would reveal it. There the two lines
// are the connection line and the one at the 100th file; the finishing line must not appear.
TEST(Scan, StopAtEachStep) {
  struct Case {
    const char* label;
    Call call;
    // For get_value calls this is the name of the value or domain asked for, not a file path.
    std::string path;  // empty: any
    size_t lines;      // activity lines written before the stop
  };
  const Case cases[] = {
      {"while connecting", Call::connect, "", 0},
      {"while reading the battery", Call::get_value, "BatteryCurrentCapacity", 1},
      {"while reading storage", Call::get_value, "com.apple.disk_usage", 1},
      {"while listing", Call::listdir, "/DCIM", 1},
      {"while inspecting a file", Call::stat, numbered(42), 1},
      {"at the last file", Call::stat, numbered(149), 2},
  };
  for (const Case& c : cases) {
    auto phone = fakes::FakePhone::make();
    add_numbered_files(*phone, 150);
    auto stop = core::make_event();
    phone->set_on_call([&, call = c.call, path = c.path](const fakes::CallRecord& record) {
      if (record.call == call && (path.empty() || record.path == path)) stop->set();
    });
    const Recorded r = run_scan(phone, {}, stop);
    EXPECT_EQ(r.error, "ScanCancelled: Scan cancelled.") << c.label;
    EXPECT_EQ(r.lines.size(), c.lines) << c.label;
    EXPECT_EQ(r.progress, (std::vector<double>{0.0})) << c.label;
    EXPECT_TRUE(r.stats.size() <= 1) << c.label;  // at most the copy at the 100th file
    EXPECT_EQ(phone->open_connections(), 0) << c.label;
  }
}

// First a stop from the log callback at the 100th file: the statistics for that file are still
// delivered, but the next file, numbered(100), is not inspected.
TEST(Scan, StopFromACallbackAndFromTheFilter) {
  auto phone = fakes::FakePhone::make();
  add_numbered_files(*phone, 150);
  auto stop = core::make_event();
  Recorded r = run_scan(phone, {}, stop, [&](const std::string& line) {
    if (line.rfind("Scanning: ", 0) == 0) stop->set();
  });
  EXPECT_EQ(r.error, "ScanCancelled: Scan cancelled.");
  EXPECT_EQ(r.stats.size(), 1u);  // the copy after the 100th file; no final call
  EXPECT_EQ(phone->count(Call::stat, numbered(100)), 0);

  // The event is reused and must be cleared, or the next scan would end before it reached the
  // filter. There the filter both sets the stop and throws, and the cancellation wins over the
  // ValueError.
  stop->clear();
  r = run_scan(phone, PathPredicate([&](const std::string&) -> bool {
                 stop->set();
                 throw core::ValueError("filter failed");
               }),
               stop);
  EXPECT_EQ(r.error, "ScanCancelled: Scan cancelled.");
}

}  // namespace
}  // namespace rollsift
