// Processing one file inside a run: local names reserved without collisions, links in the destination,
// the per-file failures and their receipt rows, and the JPEG copies of HEIC photos.
#include <atomic>
#include <map>
#include <set>

#include "controller_test_support.h"
#include "heic_fixtures.h"

#include "core/errors.h"
#include "transfer/heic.h"

using copyloom::TransferController;
using copyloom::TransferOptions;
using fakes::Call;
using fakes::Fault;
using fakes::FaultKind;
using namespace controller_test;


namespace {

TransferOptions options(int workers = 1) {
  TransferOptions o;
  o.num_workers = workers;
  o.device_id = "FAKE-0001";
  return o;
}

// The local path each device path was saved to.
std::map<std::string, std::string> saved_paths(const Recorder& rec) {
  std::map<std::string, std::string> out;
  for (const auto& f : rec.copy(rec.saved)) out[f.remote_path] = f.local_path;
  return out;
}

TEST_F(ControllerTest, FilesThatMapToOneNameAtOnceGetDistinctNames) {
  const auto a = add_file("IMG_0001.JPG", 3000, "100APPLE");
  const auto b = add_file("IMG_0001.JPG", 4000, "101APPLE");
  TransferOptions o = options(2);
  o.flatten = true;
  EXPECT_EQ(make({a, b}, o)->run().copied, 2);
  const auto saved = saved_paths(*rec);
  EXPECT_EQ(std::set<std::string>({saved.at(a.path), saved.at(b.path)}),
            std::set<std::string>({dest / "IMG_0001.JPG", dest / "IMG_0001 (1).JPG"}));
  expect_copied(a, saved.at(a.path));
  expect_copied(b, saved.at(b.path));
}

TEST_F(ControllerTest, ADanglingLinkAtTheNameCountsAsTaken) {
  const auto a = add_file("IMG_0001.JPG");
  fs::create_directories(dest / "DCIM/100APPLE");
  fs::create_symlink(dest / "nowhere", dest / "DCIM/100APPLE/IMG_0001.JPG");
  EXPECT_EQ(make({a}, options())->run().copied, 1);
  expect_copied(a, dest / "DCIM/100APPLE/IMG_0001 (1).JPG");
  EXPECT_TRUE(fs::is_symlink(dest / "DCIM/100APPLE/IMG_0001.JPG"));
  EXPECT_FALSE(fs::exists(dest / "nowhere"));
}

// Per-file failures: the file is reported, gets a failed receipt row with the local path known so far,
// and the run goes on with the next file.
TEST_F(ControllerTest, SingleFileFailuresAreRecordedAndTheRunGoesOn) {
  struct Case {
    std::string name;
    std::function<core::MediaEntry()> setup;
    std::string reason;
    std::string receipt_local;  // relative to the destination; "" for none
  };
  TempDir outside;
  const std::vector<Case> cases = {
      {"size changed",
       [this] {
         auto e = add_file("SIZE.JPG", 3000);
         e.size = 2999;
         return e;
       },
       "The source size changed since the scan. Scan again.", ""},
      {"link outside",
       [this, &outside] {
         fs::create_directories(dest / "DCIM");
         fs::create_directory_symlink(outside.path(), dest / "DCIM/100APPLE");
         return add_file("LINK.JPG");
       },
       "The destination contains a link outside the selected folder.", ""},
      {"copy failed",
       [this] {
         auto e = add_file("READ.JPG");
         phone->add_fault({.call = Call::fopen, .path = e.path, .kind = FaultKind::throw_device_error,
                             .text = "Opening photo failed (-1). Unlock your iPhone, tap Trust, and check the USB connection."});
         return e;
       },
       "Opening photo failed (-1). Unlock your iPhone, tap Trust, and check the USB connection.",
       "DCIM/100APPLE/READ.JPG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest / "DCIM");
    const core::MediaEntry bad = c.setup();
    const core::MediaEntry good = add_file("GOOD_" + c.name.substr(0, 4) + ".JPG", 3000, "GOOD");
    auto ctl = make({bad, good}, options());
    const core::TransferSummary s = ctl->run();

    EXPECT_EQ(s, (core::TransferSummary{1, 0, 1, false, {}, 2}));
    EXPECT_EQ(ctl->failed_items(), std::vector<core::MediaEntry>{bad});
    EXPECT_EQ(rec->copy(rec->failed), (std::vector<std::pair<std::string, std::string>>{{bad.path, c.reason}}));
    const std::string base = fs::path(bad.path).filename().string();
    EXPECT_EQ(rec->count_log("Could not finish " + base + ": " + c.reason), 1);
    const auto statuses = rec->statuses_of(1);
    EXPECT_EQ(statuses[1], "copying");
    EXPECT_EQ(statuses[2], "failed");
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], bad.path);
    EXPECT_EQ(rows[0][1], c.receipt_local.empty() ? "" : dest / c.receipt_local);
    EXPECT_EQ(rows[0][3], "failed");
    EXPECT_EQ(rows[0][5], c.reason);
    EXPECT_EQ(rows[1][3], "complete");
    EXPECT_FALSE(fs::exists(dest.path() + bad.path));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_EQ(rec->copy(rec->progress).back(), 100.0);
    EXPECT_EQ(rec->copy(rec->stats).back().files_done, 1);
    EXPECT_EQ(rec->copy(rec->logs).back(), kIssues);
  }
}

// --- JPEG copies ---------------------------------------------------------------------------------

class HeicControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (!copyloom::heic_ok()) GTEST_SKIP() << "no HEVC decoder";
  }
  core::MediaEntry add_heic(const std::string& name) {
    const std::string made = receipts / "made.heic";
    heic_fixtures::write_heic(made, heic_fixtures::HeicSpec{});
    const std::string bytes = read_file(made);
    const std::string remote = "/DCIM/100APPLE/" + name;
    phone->add_file(remote, bytes);
    return {remote, static_cast<int64_t>(bytes.size())};
  }
};

TEST_F(HeicControllerTest, JpegCopiesKeepOrReplaceTheHeicCopy) {
  struct Case {
    bool delete_heic, keep_heic;
    std::vector<std::string> files;  // in the destination's folder, sorted
    std::string primary;
  };
  const std::vector<Case> cases = {
      {false, false, {"IMG_0001.HEIC", "IMG_0001.jpg", "VID.MOV"}, "IMG_0001.HEIC"},
      {true, true, {"IMG_0001.HEIC", "IMG_0001.jpg", "VID.MOV"}, "IMG_0001.HEIC"},
      {true, false, {"IMG_0001.jpg", "VID.MOV"}, "IMG_0001.jpg"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest / "DCIM");
    fs::remove_all(dest / ".tessalune");
    const auto heic = add_heic("IMG_0001.HEIC");
    const auto video = add_file("VID.MOV");
    TransferOptions o = options();
    o.convert_heic = true;
    o.delete_heic_after_convert = c.delete_heic;
    o.keep_heic_original = c.keep_heic;
    EXPECT_EQ(make({heic, video}, o)->run().copied, 2);

    std::vector<std::string> expected;
    for (const auto& f : c.files) expected.push_back("DCIM/100APPLE/" + f);
    EXPECT_EQ(tree(dest.path()), expected);
    EXPECT_EQ(saved_paths(*rec).at(heic.path), dest / ("DCIM/100APPLE/" + c.primary));
    EXPECT_EQ(receipt_rows(receipt_path).at(0)[1], dest / ("DCIM/100APPLE/" + c.primary));
    EXPECT_EQ(rec->statuses_of(1), (std::vector<std::string>{"idle", "copying", "converting", "ok", "copying", "ok"}));
    EXPECT_EQ(rec->count_log("Created JPEG: IMG_0001.jpg"), 1);

    // The same options reuse what the checkpoint recorded, whichever outputs those are.
    const int reads = phone->count(Call::fopen);
    EXPECT_EQ(make({heic, video}, o)->run().skipped, 2);
    EXPECT_EQ(phone->count(Call::fopen), reads);
  }
}

TEST_F(HeicControllerTest, TheJpegNameFollowsTheCopysNumberedName) {
  const auto heic = add_heic("IMG_0001.HeIc");
  write_file(dest / "DCIM/100APPLE/IMG_0001.HeIc", "an earlier file");
  write_file(dest / "DCIM/100APPLE/IMG_0001 (1).jpg", "taken");
  TransferOptions o = options();
  o.convert_heic = true;
  EXPECT_EQ(make({heic}, o)->run().copied, 1);
  EXPECT_TRUE(fs::exists(dest / "DCIM/100APPLE/IMG_0001 (1).HeIc"));
  EXPECT_TRUE(fs::exists(dest / "DCIM/100APPLE/IMG_0001 (1) (1).jpg"));
  EXPECT_EQ(read_file(dest / "DCIM/100APPLE/IMG_0001 (1).jpg"), "taken");
}

TEST_F(HeicControllerTest, AFailedConversionFailsTheFileButKeepsItsCopy) {
  phone->add_file("/DCIM/100APPLE/FAKE.HEIC", "not a HEIF file at all");
  const core::MediaEntry fake{"/DCIM/100APPLE/FAKE.HEIC", 22};
  TransferOptions o = options();
  o.convert_heic = true;
  const core::TransferSummary s = make({fake}, o)->run();
  EXPECT_EQ(s.failed, 1);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(tree(dest.path()), std::vector<std::string>{"DCIM/100APPLE/FAKE.HEIC"});
  const auto rows = receipt_rows(receipt_path);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], dest / "DCIM/100APPLE/FAKE.HEIC");
  EXPECT_EQ(rows[0][3], "failed");
  EXPECT_FALSE(rows[0][5].empty());
  // No checkpoint row: a later run copies the file again, and keeps the identical copy already there.
  EXPECT_EQ(make({fake}, options())->run().copied, 1);
  EXPECT_EQ(tree(dest.path()), std::vector<std::string>{"DCIM/100APPLE/FAKE.HEIC"});
}

// A stop that arrives during the conversion takes effect while the checkpoint hashes the outputs: the
// file ends stopped, with no checkpoint row and no receipt row, and its outputs stay.
TEST_F(HeicControllerTest, AStopDuringConversionEndsTheFileBeforeItsCheckpointRow) {
  const auto heic = add_heic("IMG_0001.HEIC");
  const auto other = add_file("VID.MOV");
  TransferOptions o = options();
  o.convert_heic = true;
  std::weak_ptr<TransferController> weak;
  rec = std::make_shared<Recorder>();
  auto callbacks = rec->callbacks(rec);
  auto record_log = callbacks.log_callback;
  callbacks.log_callback = [&weak, record_log](const std::string& line) {
    record_log(line);
    if (line.rfind("Created JPEG: ", 0) == 0) {
      if (auto t = weak.lock()) t->stop();
    }
  };
  receipt_path = receipts / "stop.csv";
  receipt = std::make_shared<ledgermoss::CsvManifest>(receipt_path);
  callbacks.manifest_writer = copyloom::manifest_writer_for(receipt);
  auto ctl = TransferController::create(device(), {heic, other}, dest.path(), callbacks, o);
  weak = ctl;
  const core::TransferSummary s = ctl->run();

  EXPECT_EQ(s, (core::TransferSummary{0, 0, 0, true, {}, 2}));
  EXPECT_EQ(rec->statuses_of(1).back(), "stopped");
  EXPECT_TRUE(receipt_rows(receipt_path).empty());
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0001.jpg"}));
  // Without a checkpoint row the next run copies the photo again.
  EXPECT_EQ(make({heic, other}, o)->run().copied, 2);
}

TEST_F(ControllerTest, JpegCopiesAskedForWithoutADecoderFailPlanning) {
  const auto item = add_file("IMG_0001.JPG");
  TransferOptions o = options();
  o.convert_heic = true;
  o.heic_decoder_available = [] { return false; };
  const core::TransferSummary s = make({item}, o)->run();
  EXPECT_EQ(s.errors, std::vector<std::string>{"JPEG conversion is unavailable. Turn it off or reinstall Tessalune."});
  EXPECT_EQ(s.failed, 1);
}

}  // namespace
