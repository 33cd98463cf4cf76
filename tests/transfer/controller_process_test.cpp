// Processing one file inside a run: local names reserved without collisions, links in the destination,
// the per-file failures and their receipt rows, and the JPEG copies of HEIC photos.
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "../support/folder_syncs.h"
#include "../support/snapshot_reads.h"
#include "controller_test_support.h"
#include "heic_fixtures.h"

#include "core/child_process.h"
#include "core/errors.h"
#include "core/scope_exit.h"
#include "photo/decode_child.h"
#include "transfer/heic.h"

using copyloom::TransferController;
using copyloom::TransferOptions;
using fakes::Call;
using fakes::Fault;
using fakes::FaultKind;
using test_support::FolderSyncs;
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

// A folder of the destination that is a link is followed only while it leads inside the destination.
// One leading outside fails each file before anything is written, whether its target exists yet or not,
// with an empty local path in the receipt.
TEST_F(ControllerTest, AFolderThatIsALinkIsFollowedOnlyWhileItLeadsInsideTheDestination) {
  TempDir outside;
  struct Case {
    std::string name;
    std::string target;  // of the link at DCIM/100APPLE
    bool exists;         // the target is there before the run
    bool inside;
  };
  const std::vector<Case> cases = {
      {"to a folder outside", outside / "photos", true, false},
      {"to a folder outside that does not exist yet", outside / "later/photos", false, false},
      {"to a folder inside", dest / "elsewhere", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use_new_phone();
    fs::remove_all(dest.path());
    fs::create_directories(dest / "DCIM");
    if (c.exists) fs::create_directories(c.target);
    fs::create_directory_symlink(c.target, dest / "DCIM/100APPLE");
    const std::vector<std::string> outside_before = tree(outside.path());
    const core::MediaEntry item = add_file("LINK.JPG");
    const core::TransferSummary s = make({item}, options())->run();

    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), 1u);
    if (c.inside) {
      EXPECT_EQ(s, (core::TransferSummary{1, 0, 0, false, {}, 1}));
      expect_copied(item, c.target + "/LINK.JPG");
      EXPECT_EQ(rows[0][1], dest / "DCIM/100APPLE/LINK.JPG");
      EXPECT_EQ(rows[0][3], "complete");
      continue;
    }
    const std::string reason = "The destination contains a link outside the selected folder.";
    EXPECT_EQ(s, (core::TransferSummary{0, 0, 1, false, {}, 1}));
    EXPECT_EQ(rec->copy(rec->failed), (std::vector<std::pair<std::string, std::string>>{{item.path, reason}}));
    EXPECT_EQ(rows[0][1], "");
    EXPECT_EQ(rows[0][3], "failed");
    EXPECT_EQ(rows[0][5], reason);
    EXPECT_EQ(tree(outside.path()), outside_before);
    EXPECT_FALSE(fs::exists(outside / "later"));
  }
}

// The worker hands a read and checked copy over to be synced and published while it reads on; a name
// taken meanwhile fails the file there, and the file that took it stays as it is.
TEST_F(ControllerTest, ANameTakenWhileTheCopyIsFinishedFailsTheFileAndKeepsWhatTookIt) {
  const core::MediaEntry bad = add_file("APPEAR.JPG", 3000);
  const core::MediaEntry good = add_file("GOOD.JPG", 3000, "GOOD");
  const std::string taken = dest / "DCIM/100APPLE/APPEAR.JPG";
  phone->set_on_call([&](const fakes::CallRecord& call) {
    if (call.call == Call::fclose && call.path == bad.path) write_file(taken, "someone else's file");
  });
  auto ctl = make({bad, good}, options());
  const core::TransferSummary s = ctl->run();
  phone->set_on_call(nullptr);

  EXPECT_EQ(s, (core::TransferSummary{1, 0, 1, false, {}, 2}));
  EXPECT_EQ(rec->copy(rec->failed),
            (std::vector<std::pair<std::string, std::string>>{{bad.path, "The output appeared during copying: " + taken}}));
  EXPECT_EQ(read_file(taken), "someone else's file");
  expect_copied(good, dest.path() + good.path);
  EXPECT_FALSE(has_temporary_file(dest.path()));
  // Nothing was recorded for it: the next run copies it under the next free name.
  EXPECT_EQ(make({bad}, options())->run().copied, 1);
  expect_copied(bad, dest / "DCIM/100APPLE/APPEAR (1).JPG");
}

// Each copied file costs the device two file-information requests, one before and one after its
// bytes are read, and one open, one close: the link serves bytes, not repeated questions.
TEST_F(ControllerTest, EachCopiedFileAsksTheDeviceTwiceForItsInformation) {
  const std::vector<core::MediaEntry> items = {add_file("A.JPG"), add_file("B.JPG"), add_file("C.MOV")};
  const core::TransferSummary s = make(items, options(2))->run();
  EXPECT_EQ(s.copied, 3);
  EXPECT_EQ(phone->count(Call::stat), 6);
  EXPECT_EQ(phone->count(Call::fopen), 3);
  EXPECT_EQ(phone->count(Call::fclose), 3);
}

// In the one-folder layout an identical photo under the same name in another phone folder, met by a
// later run, gets a copy and a checkpoint row of its own: the outputs the checkpoint records for the
// first photo, its JPEG copy included, are never taken for the second, however alike their bytes.
TEST_F(ControllerTest, AnIdenticalPhotoOfAnotherPhoneFolderGetsACopyAndARowOfItsOwn) {
  struct Case {
    std::string name;
    std::string file;  // the photo's name in both phone folders
    bool heic;         // converted to JPEG copies
    bool delete_heic;
    std::vector<std::string> first_outputs, second_outputs;
  };
  const std::vector<Case> cases = {
      {"plain copies", "IMG_0001.JPG", false, false, {"IMG_0001.JPG"}, {"IMG_0001 (1).JPG"}},
      {"with JPEG copies", "IMG_0001.HEIC", true, false, {"IMG_0001.HEIC", "IMG_0001.jpg"},
       {"IMG_0001 (1).HEIC", "IMG_0001 (1).jpg"}},
      {"JPEG copies in place of the HEIC", "IMG_0001.HEIC", true, true, {"IMG_0001.jpg"}, {"IMG_0001 (1).jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heic && !copyloom::heic_ok()) continue;  // no HEVC decoder here
    fs::remove_all(dest.path());
    fs::create_directory(dest.path());
    std::string bytes(4000, 'q');
    if (c.heic) {
      heic_fixtures::write_heic(receipts / "made.heic", heic_fixtures::HeicSpec{});
      bytes = read_file(receipts / "made.heic");
    }
    const core::MediaEntry first{"/DCIM/100APPLE/" + c.file, static_cast<int64_t>(bytes.size())};
    const core::MediaEntry second{"/DCIM/101APPLE/" + c.file, static_cast<int64_t>(bytes.size())};
    phone->add_file(first.path, bytes);
    phone->add_file(second.path, bytes);
    TransferOptions o = options();
    o.flatten = true;
    o.convert_heic = c.heic;
    o.delete_heic_after_convert = c.delete_heic;
    ASSERT_EQ(make({first}, o)->run().copied, 1);

    EXPECT_EQ(make({first, second}, o)->run(), (core::TransferSummary{1, 1, 0, false, {}, 2}));
    EXPECT_EQ(rec->count_log("Saved: " + c.file), 1);
    const std::map<std::string, std::vector<std::string>> expected = {{first.path, c.first_outputs},
                                                                      {second.path, c.second_outputs}};
    EXPECT_EQ(recorded_outputs(dest.path()), expected);
    std::vector<std::string> files = c.first_outputs;
    files.insert(files.end(), c.second_outputs.begin(), c.second_outputs.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(tree(dest.path()), files);
    EXPECT_EQ(saved_paths(*rec).at(second.path), dest / c.second_outputs.front());
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
      EXPECT_EQ(row[1], dest / (row[0] == first.path ? c.first_outputs : c.second_outputs).front());
    }
    if (!c.heic) expect_copied(second, dest / c.second_outputs.front());

    // Each row proves its own outputs: the next run reuses both photos without reading either.
    const int reads = phone->count(Call::fopen);
    EXPECT_EQ(make({first, second}, o)->run().skipped, 2);
    EXPECT_EQ(phone->count(Call::fopen), reads);
  }
}

// --- Names on disk before the rows that record them ----------------------------------------------

// `top` and every folder under it.
std::set<std::string> folders_under(const std::string& top) {
  std::set<std::string> folders{top};
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_directory() && !entry.is_symlink()) folders.insert(entry.path().string());
  }
  return folders;
}

// A power cut must never leave a checkpoint row that names a file whose name is gone: whichever way an
// output came by its name, the name is synced into its folder before the row that records it commits,
// and every folder the run makes is synced into its parent.
TEST_F(ControllerTest, EveryNameARowRecordsIsOnDiskBeforeTheRowCommits) {
  struct Case {
    std::string name;
    std::string earlier;  // an unrecorded file at the first photo's name before the run: "same", "other" or ""
    bool heic;            // the first photo is a HEIC photo converted to a JPEG copy
    bool delete_heic;
    std::vector<std::string> first_outputs;  // under DCIM/100APPLE
  };
  const std::vector<Case> cases = {
      {"new folders", "", false, false, {"IMG_0001.JPG"}},
      {"an identical unrecorded copy is kept", "same", false, false, {"IMG_0001.JPG"}},
      {"a copy settled beside an unrecorded file of its size", "other", false, false, {"IMG_0001 (1).JPG"}},
      {"JPEG copies", "", true, false, {"IMG_0001.HEIC", "IMG_0001.jpg"}},
      {"JPEG copies in place of the HEIC", "", true, true, {"IMG_0001.jpg"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heic && !copyloom::heic_ok()) continue;  // no HEVC decoder here
    const std::string root = dest / "new/root";
    fs::remove_all(dest / "new");
    std::vector<core::MediaEntry> items;
    if (c.heic) {
      heic_fixtures::write_heic(receipts / "made.heic", heic_fixtures::HeicSpec{});
      const std::string bytes = read_file(receipts / "made.heic");
      phone->add_file("/DCIM/100APPLE/IMG_0001.HEIC", bytes);
      items.push_back({"/DCIM/100APPLE/IMG_0001.HEIC", static_cast<int64_t>(bytes.size())});
    } else {
      items.push_back(add_file("IMG_0001.JPG"));
    }
    items.push_back(add_file("IMG_0002.JPG"));
    items.push_back(add_file("IMG_0003.JPG", 3000, "101APPLE"));
    if (c.earlier == "same") write_file(root + "/DCIM/100APPLE/IMG_0001.JPG", phone->file_bytes(items[0].path));
    if (c.earlier == "other") write_file(root + "/DCIM/100APPLE/IMG_0001.JPG", std::string(3000, 'x'));
    const std::set<std::string> before = folders_under(dest.path());

    FolderSyncs syncs([&] { return store_test::committed_remotes(root + "/.tessalune/checkpoint.sqlite3"); });
    TransferOptions o = options(2);
    o.convert_heic = c.heic;
    o.delete_heic_after_convert = c.delete_heic;
    const core::TransferSummary s = make(items, o, root)->run();
    EXPECT_EQ(s.copied, 3);
    EXPECT_EQ(s.failed, 0);

    for (const std::string& folder : folders_under(dest.path())) {
      if (before.count(folder) == 0) {
        EXPECT_TRUE(syncs.synced_holding(folder)) << folder;
      }
    }
    const auto rows = recorded_outputs(root);
    ASSERT_EQ(rows.size(), 3u);
    std::vector<std::string> first;
    for (const auto& name : c.first_outputs) first.push_back("DCIM/100APPLE/" + name);
    EXPECT_EQ(rows.at(items[0].path), first);
    for (const auto& [remote, outputs] : rows) {
      for (const auto& output : outputs) {
        EXPECT_TRUE(syncs.synced_holding(root + "/" + output, remote)) << remote << ": " << output;
      }
    }
  }
}

// A folder that cannot be synced may lose the copy's name: the file is not recorded and, as when the
// checkpoint cannot be saved at all, the run stops. The copy stays where it was published.
TEST_F(ControllerTest, AFolderThatCannotBeSyncedFailsItsFileAndStopsTheRun) {
  const core::MediaEntry item = add_file("IMG_0001.JPG");
  FolderSyncs syncs;
  syncs.fail(dest / "DCIM/100APPLE");
  const core::TransferSummary s = make({item}, options())->run();
  const std::string text = "Cannot save the transfer checkpoint: Cannot sync the folder " + dest / "DCIM/100APPLE" +
                           ": " + core::errno_text(EIO) +
                           ". Copied files are preserved. Check free space and destination permissions before retrying.";
  EXPECT_EQ(s.errors, std::vector<std::string>{text});
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(rec->copy(rec->failed), (std::vector<std::pair<std::string, std::string>>{{item.path, text}}));
  EXPECT_TRUE(recorded_outputs(dest.path()).empty());
  EXPECT_TRUE(receipt_rows(receipt_path).empty());
  expect_copied(item, dest / "DCIM/100APPLE/IMG_0001.JPG");
}

// Some file systems (shared folders, some network file systems) cannot sync a folder at all: its fsync
// answers EINVAL or ENOTSUP. Each file is still synced and its name is left to the file system: the
// whole run copies and records every file, the receipt is made, and the run says so once.
TEST_F(ControllerTest, ADestinationThatCannotSyncFoldersStillTakesEveryFile) {
  const std::string notice =
      "The destination's file system cannot sync folders; each file is still synced, and its name is left to the "
      "file system to keep.";
  for (const int err : {EINVAL, ENOTSUP}) {
    SCOPED_TRACE(core::errno_text(err));
    use_new_phone();
    const std::string root = dest / ("new-" + std::to_string(err));
    std::vector<core::MediaEntry> items = add_files(3);
    items.push_back(add_file("IMG_0004.JPG", 3000, "101APPLE"));
    FolderSyncs syncs;
    syncs.fail_every_folder(err);
    const core::TransferSummary s = make(items, options(2), root)->run();

    EXPECT_EQ(s, (core::TransferSummary{4, 0, 0, false, {}, 4}));
    EXPECT_EQ(recorded_outputs(root).size(), 4u);
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), 4u);
    for (const auto& row : rows) EXPECT_EQ(row[3], "complete") << row[0];
    for (const auto& item : items) expect_copied(item, root + item.path);
    EXPECT_EQ(rec->count_log(notice), 1);
    EXPECT_FALSE(syncs.folders().empty());
  }
}

// --- JPEG copies ---------------------------------------------------------------------------------

class HeicControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (!copyloom::heic_ok()) GTEST_SKIP() << "no HEVC decoder";
  }
  // Whether the first worker has begun a JPEG copy.
  bool converting() const {
    const std::vector<std::string> statuses = rec->statuses_of(1);
    return std::find(statuses.begin(), statuses.end(), "converting") != statuses.end();
  }
  static bool ended(const std::future<core::TransferSummary>& run) {
    return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  core::MediaEntry add_heic(const std::string& name, const heic_fixtures::HeicSpec& spec = {}) {
    const std::string made = receipts / "made.heic";
    heic_fixtures::write_heic(made, spec);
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

// A HEIC that cannot be converted fails its file on every run with JPEG copies, but keeps one copy: a
// rerun keeps the identical copy already there instead of adding a numbered one.
TEST_F(HeicControllerTest, AFailedConversionFailsTheFileButKeepsOneCopyAcrossReruns) {
  const std::string made = receipts / "good.heic";
  heic_fixtures::write_heic(made, heic_fixtures::HeicSpec{});
  const std::string good = read_file(made);
  struct Case {
    std::string name;
    std::string bytes;
    bool delete_heic;
  };
  const std::vector<Case> cases = {
      {"not a HEIF file", "not a HEIF file at all", false},
      {"truncated in the picture", good.substr(0, good.size() - 40), false},
      {"truncated, HEIC copies removed once converted", good.substr(0, good.size() - 40), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest / "DCIM");
    fs::remove_all(dest / ".tessalune");
    phone->add_file("/DCIM/100APPLE/FAKE.HEIC", c.bytes);
    const core::MediaEntry fake{"/DCIM/100APPLE/FAKE.HEIC", static_cast<int64_t>(c.bytes.size())};
    TransferOptions o = options();
    o.convert_heic = true;
    o.delete_heic_after_convert = c.delete_heic;
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const core::TransferSummary s = make({fake}, o)->run();
      EXPECT_EQ(s.failed, 1);
      EXPECT_TRUE(s.errors.empty());
      EXPECT_EQ(tree(dest.path()), std::vector<std::string>{"DCIM/100APPLE/FAKE.HEIC"});
      EXPECT_EQ(read_file(dest / "DCIM/100APPLE/FAKE.HEIC"), c.bytes);
      const auto rows = receipt_rows(receipt_path);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][1], dest / "DCIM/100APPLE/FAKE.HEIC");
      EXPECT_EQ(rows[0][3], "failed");
      EXPECT_FALSE(rows[0][5].empty());
    }
    // No checkpoint row: a run without JPEG copies copies the file again, and keeps the identical copy.
    EXPECT_EQ(make({fake}, options())->run().copied, 1);
    EXPECT_EQ(tree(dest.path()), std::vector<std::string>{"DCIM/100APPLE/FAKE.HEIC"});
  }
}

// A decoder that crashes, runs out of memory or loops costs only its photo: the photo's copy is kept
// and the photo is listed as failed with the decoder's sentence, and the photos after it are still
// copied and converted.
TEST_F(HeicControllerTest, ADecoderThatFailsCostsOnlyItsPhotoAndTheRunGoesOn) {
  struct Case {
    const char* name;
    photo::TestOnlyAction action;
    std::optional<photo::DecodeLimits> limits;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"IMG_0002.HEIC", photo::TestOnlyAction::abort, {},
       "The photo could not be converted to JPEG: the decoder stopped unexpectedly."},
      {"IMG_0003.HEIC", photo::TestOnlyAction::spin, photo::DecodeLimits{photo::kJpegCopyLimits.memory_bytes, 1, 60.0},
       "The photo could not be converted to JPEG: it needed more than 1 second of processor time."},
  };
  if (photo::kAddressSpaceLimited)
    cases.push_back({"IMG_0004.HEIC", photo::TestOnlyAction::allocate, {},
                     "The photo could not be converted to JPEG: it needs more memory than a JPEG copy may use (1 GiB)."});
  // Each photo its own picture, so that the decoder can tell them apart by their bytes alone.
  std::vector<core::MediaEntry> items = {add_heic("IMG_0001.HEIC", {.width = 64})};
  std::map<std::string, photo::TestOnlyRequest> failing;  // by the photo's bytes
  for (size_t i = 0; i < cases.size(); ++i) {
    items.push_back(add_heic(cases[i].name, {.width = 66 + 2 * int(i)}));
    failing[phone->file_bytes(items.back().path)] = {cases[i].action, cases[i].limits};
  }
  items.push_back(add_heic("IMG_0009.HEIC", {.width = 80}));
  photo::set_decode_hook_for_testing([failing](photo::RequestKind, std::string_view photo) {
    const auto it = failing.find(std::string(photo));
    return it == failing.end() ? photo::TestOnlyRequest{} : it->second;
  });
  const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });

  TransferOptions o = options();
  o.convert_heic = true;
  const core::TransferSummary s = make(items, o)->run();
  EXPECT_EQ(s.copied, 2);
  EXPECT_EQ(s.failed, int(cases.size()));
  EXPECT_TRUE(s.errors.empty());
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> expected_tree = {"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0001.jpg"};
  for (const Case& c : cases) {
    failed.emplace_back("/DCIM/100APPLE/" + std::string(c.name), c.reason);
    expected_tree.push_back("DCIM/100APPLE/" + std::string(c.name));
    EXPECT_EQ(rec->count_log("Could not finish " + std::string(c.name) + ": " + c.reason), 1) << c.name;
  }
  expected_tree.insert(expected_tree.end(), {"DCIM/100APPLE/IMG_0009.HEIC", "DCIM/100APPLE/IMG_0009.jpg"});
  EXPECT_EQ(rec->copy(rec->failed), failed);
  EXPECT_EQ(tree(dest.path()), expected_tree);
  EXPECT_EQ(heic_fixtures::read_markers(read_file(dest / "DCIM/100APPLE/IMG_0009.jpg")).width, 80);
  const auto rows = receipt_rows(receipt_path);
  ASSERT_EQ(rows.size(), items.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(rows[i + 1][3], "failed");
    EXPECT_EQ(rows[i + 1][5], cases[i].reason);
  }
  EXPECT_FALSE(has_temporary_file(dest.path()));
}

// A stop ends a JPEG copy under way at once, whichever stop it is: its decode child is killed, and the
// run ends without waiting for it. The photo ends stopped: no failure, no receipt row, no checkpoint
// row; its copy is kept, and the next run keeps that copy and makes its JPEG.
TEST_F(HeicControllerTest, AStopEndsAJpegCopyUnderWayAndTheNextRunMakesIt) {
  for (const core::StopCause cause : {core::StopCause::person, core::StopCause::device_gone}) {
    SCOPED_TRACE(cause == core::StopCause::person ? "a person's stop" : "the device gone");
    fs::remove_all(dest / "DCIM");
    fs::remove_all(dest / ".tessalune");
    fs::remove(receipt_path);
    rec = std::make_shared<Recorder>();
    const auto heic = add_heic("IMG_0001.HEIC");
    // A decoder that would take an hour.
    photo::set_decode_hook_for_testing([](photo::RequestKind kind, std::string_view) {
      if (kind != photo::RequestKind::jpeg_copy) return photo::TestOnlyRequest{};
      return photo::TestOnlyRequest{photo::TestOnlyAction::hang, photo::DecodeLimits{photo::kJpegCopyLimits.memory_bytes, 30, 3600.0}};
    });
    const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });
    TransferOptions o = options();
    o.convert_heic = true;
    const auto ctl = make({heic}, o);
    auto run = run_async(ctl);
    const bool converted = wait_until([&] { return converting(); });
    ctl->stop(cause);
    const bool stopped_in_time = wait_until([&] { return ended(run); });
    if (!stopped_in_time) core::end_all_children();  // lets the run end, to fail the test below
    const core::TransferSummary s = run.get();
    ASSERT_TRUE(converted);
    ASSERT_TRUE(stopped_in_time) << "the run waited for its JPEG copy";
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.copied, 0);
    EXPECT_EQ(s.failed, 0);
    EXPECT_TRUE(rec->copy(rec->failed).empty());
    EXPECT_TRUE(receipt_rows(receipt_path).empty());
    EXPECT_EQ(tree(dest.path()), std::vector<std::string>{"DCIM/100APPLE/IMG_0001.HEIC"});
    EXPECT_FALSE(has_temporary_file(dest.path()));

    photo::set_decode_hook_for_testing({});
    EXPECT_EQ(make({heic}, o)->run().copied, 1);
    EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0001.jpg"}));
    const auto rows = receipt_rows(receipt_path);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][3], "complete");
  }
}

// Pause cuts nothing: a JPEG copy under way is finished, and the run holds after it.
TEST_F(HeicControllerTest, PauseLetsAJpegCopyUnderWayFinish) {
  const auto first = add_heic("IMG_0001.HEIC", {.width = 64});
  const auto second = add_heic("IMG_0002.HEIC", {.width = 66});
  // The first photo's decode waits until the run is paused.
  const auto paused = std::make_shared<std::atomic<bool>>(false);
  const std::string first_bytes = phone->file_bytes(first.path);
  photo::set_decode_hook_for_testing([paused, first_bytes](photo::RequestKind kind, std::string_view photo) {
    if (kind == photo::RequestKind::jpeg_copy && photo == first_bytes)
      while (!paused->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return photo::TestOnlyRequest{};
  });
  const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });
  TransferOptions o = options();
  o.convert_heic = true;
  const auto ctl = make({first, second}, o);
  auto run = run_async(ctl);
  EXPECT_TRUE(wait_until([&] { return converting(); }));
  ctl->pause();
  *paused = true;
  EXPECT_TRUE(wait_until([&] { return rec->count_log("Created JPEG: IMG_0001.jpg") == 1; }));
  ctl->resume();
  const core::TransferSummary s = run.get();
  EXPECT_EQ(s.copied, 2);
  EXPECT_FALSE(s.stopped);
}

// Outputs a run published but did not record (it was killed in between, or it ran without JPEG copies)
// are kept when they are identical to what this run makes, and recorded, instead of being joined by
// numbered duplicates. An earlier HEIC copy kept that way is never removed, also where HEIC copies are
// removed once converted: only a file of this run is.
TEST_F(HeicControllerTest, IdenticalUnrecordedOutputsOfAConvertedPhotoAreKeptAndRecorded) {
  struct Case {
    std::string name;
    bool first_run_converts;
    bool forget_first_run;           // the checkpoint is lost, as when a run is killed before recording
    std::string removed_after_first;  // "" for none
    bool delete_heic;                // in the second run
    std::string primary;
  };
  const std::string heic_copy = "DCIM/100APPLE/IMG_0001.HEIC";
  const std::string jpeg_copy = "DCIM/100APPLE/IMG_0001.jpg";
  const std::vector<Case> cases = {
      {"HEIC and JPEG left unrecorded", true, true, "", false, heic_copy},
      {"HEIC left before its JPEG was made", true, true, jpeg_copy, false, heic_copy},
      {"JPEG copies turned on for a destination filled without them", false, false, "", false, heic_copy},
      {"HEIC left before its JPEG was made, HEIC copies removed once converted", true, true, jpeg_copy, true,
       jpeg_copy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest / "DCIM");
    fs::remove_all(dest / ".tessalune");
    const auto heic = add_heic("IMG_0001.HEIC");
    const auto still = add_file("IMG_0002.JPG");
    TransferOptions first = options();
    first.convert_heic = c.first_run_converts;
    EXPECT_EQ(make({heic, still}, first)->run().copied, 2);
    if (c.forget_first_run) fs::remove_all(dest / ".tessalune");
    if (!c.removed_after_first.empty()) fs::remove(dest / c.removed_after_first);
    const std::string heic_before = read_file(dest / heic_copy);

    TransferOptions o = options();
    o.convert_heic = true;
    o.delete_heic_after_convert = c.delete_heic;
    const core::TransferSummary s = make({heic, still}, o)->run();
    EXPECT_EQ(s.copied, 2);
    EXPECT_EQ(s.failed, 0);
    const std::vector<std::string> expected = {heic_copy, jpeg_copy, "DCIM/100APPLE/IMG_0002.JPG"};
    EXPECT_EQ(tree(dest.path()), expected);
    EXPECT_EQ(read_file(dest / heic_copy), heic_before);
    EXPECT_EQ(saved_paths(*rec).at(heic.path), dest / c.primary);
    const auto jpeg = heic_fixtures::read_markers(read_file(dest / jpeg_copy));
    EXPECT_TRUE(jpeg.sos);
    EXPECT_EQ(jpeg.width, 64);

    // The outputs are recorded: the next run reuses them without reading the phone's files.
    const int reads = phone->count(Call::fopen);
    EXPECT_EQ(make({heic, still}, o)->run().skipped, 2);
    EXPECT_EQ(phone->count(Call::fopen), reads);
    EXPECT_EQ(tree(dest.path()), expected);
  }
}

// A file at the JPEG's name that is not what the conversion makes now is never taken for it: the
// fresh JPEG gets the next free name, as any other file would, and the other file stays untouched.
TEST_F(HeicControllerTest, AnUnrecordedJpegThatDiffersFromAFreshConversionIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& jpeg)> change;
  };
  const std::vector<Case> cases = {
      {"same size, one byte changed",
       [](std::string jpeg) {
         jpeg[jpeg.size() / 2] = static_cast<char>(jpeg[jpeg.size() / 2] ^ 0x20);
         return jpeg;
       }},
      {"another size", [](const std::string& jpeg) { return jpeg.substr(0, jpeg.size() - 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest / "DCIM");
    fs::remove_all(dest / ".tessalune");
    const auto heic = add_heic("IMG_0001.HEIC");
    TransferOptions o = options();
    o.convert_heic = true;
    EXPECT_EQ(make({heic}, o)->run().copied, 1);
    fs::remove_all(dest / ".tessalune");
    const std::string fresh = read_file(dest / "DCIM/100APPLE/IMG_0001.jpg");
    const std::string other = c.change(fresh);
    write_file(dest / "DCIM/100APPLE/IMG_0001.jpg", other);

    EXPECT_EQ(make({heic}, o)->run().copied, 1);
    EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001 (1).jpg",
                                                            "DCIM/100APPLE/IMG_0001.HEIC",
                                                            "DCIM/100APPLE/IMG_0001.jpg"}));
    EXPECT_EQ(read_file(dest / "DCIM/100APPLE/IMG_0001.jpg"), other);
    EXPECT_EQ(read_file(dest / "DCIM/100APPLE/IMG_0001 (1).jpg"), fresh);
    EXPECT_EQ(rec->count_log("Created JPEG: IMG_0001 (1).jpg"), 1);
    EXPECT_FALSE(has_temporary_file(dest.path()));
    // The fresh JPEG is the one recorded.
    EXPECT_EQ(make({heic}, o)->run().skipped, 1);
    fs::remove(dest / "DCIM/100APPLE/IMG_0001 (1).jpg");
    EXPECT_EQ(make({heic}, o)->run().skipped, 0);
  }
}

// The JPEG copy shows the photo that was copied and verified, or nothing: another program (a sync
// client, a person) may rewrite the saved photo before or while the copy is made. Where the file
// system's clock moves once a tick, a rewrite of the same size within one tick leaves the file's size
// and times as they were, so a read that crosses it can only be told by its bytes.
TEST_F(HeicControllerTest, TheJpegCopyIsMadeFromTheVerifiedPhotoOrNotAtAll) {
  const std::string made = receipts / "made.heic";
  const auto heic = add_heic("IMG_0001.HEIC");
  const std::string photo = read_file(made);
  copyloom::maybe_convert_heic_to_jpeg(made, nullptr, copyloom::SourcePhoto::keep, receipts / "made.jpg");
  const std::string jpeg = read_file(receipts / "made.jpg");
  std::string rewritten = photo;  // another version of the same size: its later half is other bytes
  for (size_t i = photo.size() / 2; i < photo.size(); ++i) rewritten[i] = static_cast<char>(rewritten[i] ^ 0x5a);
  heic_fixtures::write_heic(receipts / "other.heic", heic_fixtures::HeicSpec{.width = 48, .height = 64});
  const std::string other = read_file(receipts / "other.heic");
  const std::string saved = dest / "DCIM/100APPLE/IMG_0001.HEIC";

  struct Case {
    std::string name;
    std::function<std::optional<size_t>(int pass)> tear_at;  // where a read of the photo crosses the rewrite
    std::string replacement;  // the photo saved in its place as its JPEG copy begins ("": none)
    bool converted;
  };
  const std::vector<Case> cases = {
      {"a read crosses a rewrite in place",
       [&](int pass) { return pass == 1 ? std::optional<size_t>(photo.size() / 2) : std::nullopt; }, "", true},
      {"another photo is saved in its place", [](int) { return std::nullopt; }, other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dest / "DCIM");
    fs::remove_all(dest / ".tessalune");
    const test_support::SnapshotReads reads(rewritten, c.tear_at);
    TransferOptions o = options();
    o.convert_heic = true;
    const core::TransferSummary s = make({heic}, o, "", [&](copyloom::TransferCallbacks& callbacks) {
      callbacks.worker_callback = [record = callbacks.worker_callback, &c, &saved](int64_t wid,
                                                                                   const core::WorkerStatus& status) {
        if (status.status == "converting" && !c.replacement.empty()) write_file(saved, c.replacement);
        record(wid, status);
      };
    })->run();

    if (c.converted) {
      EXPECT_EQ(s.copied, 1);
      EXPECT_TRUE(read_file(dest / "DCIM/100APPLE/IMG_0001.jpg") == jpeg) << "a JPEG of another picture";
    } else {
      EXPECT_EQ(s.failed, 1);
      EXPECT_EQ(rec->copy(rec->failed),
                (std::vector<std::pair<std::string, std::string>>{
                    {heic.path, "Cannot read the HEIC photo: another program kept changing it while it was read."}}));
      EXPECT_EQ(tree(dest.path()), std::vector<std::string>{"DCIM/100APPLE/IMG_0001.HEIC"});
    }
  }
}

// A stop that arrives during the conversion takes effect while the checkpoint hashes the outputs: the
// file ends stopped, with no checkpoint row and no receipt row, and its outputs stay.
TEST_F(HeicControllerTest, AStopDuringConversionEndsTheFileBeforeItsCheckpointRow) {
  const auto heic = add_heic("IMG_0001.HEIC");
  const auto other = add_file("VID.MOV");
  TransferOptions o = options();
  o.convert_heic = true;
  std::weak_ptr<TransferController> weak;
  auto ctl = make({heic, other}, o, "", [&weak](copyloom::TransferCallbacks& callbacks) {
    callbacks.log_callback = [&weak, record_log = callbacks.log_callback](const std::string& line) {
      record_log(line);
      if (line.rfind("Created JPEG: ", 0) == 0) {
        if (auto t = weak.lock()) t->stop();
      }
    };
  });
  weak = ctl;
  const core::TransferSummary s = ctl->run();

  EXPECT_EQ(s, (core::TransferSummary{0, 0, 0, true, {}, 2}));
  EXPECT_EQ(rec->statuses_of(1).back(), "stopped");
  EXPECT_TRUE(receipt_rows(receipt_path).empty());
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0001.jpg"}));
  // Without a checkpoint row the next run copies the photo again.
  EXPECT_EQ(make({heic, other}, o)->run().copied, 2);
}

// Whether libheif decodes HEIC photos is asked of a decode child, and only a yes is kept: a child that
// fails to answer (here it crashes) fails that run's planning with what happened, and the next run asks
// again and converts.
TEST_F(ControllerTest, ADecoderThatCouldNotBeAskedIsAskedAgainByTheNextRun) {
  const std::string made = receipts / "made.heic";
  heic_fixtures::write_heic(made, heic_fixtures::HeicSpec{});
  phone->add_file("/DCIM/100APPLE/IMG_0001.HEIC", read_file(made));
  const core::MediaEntry heic{"/DCIM/100APPLE/IMG_0001.HEIC", static_cast<int64_t>(fs::file_size(made))};
  TransferOptions o = options();
  o.convert_heic = true;
  {
    photo::set_decode_hook_for_testing([](photo::RequestKind kind, std::string_view) {
      return photo::TestOnlyRequest{kind == photo::RequestKind::describe ? photo::TestOnlyAction::abort
                                                                         : photo::TestOnlyAction::none,
                                    std::nullopt};
    });
    const core::ScopeExit no_hook([] { photo::set_decode_hook_for_testing({}); });
    const core::TransferSummary s = make({heic}, o)->run();
    EXPECT_EQ(s.errors,
              std::vector<std::string>{"The HEIF decoder could not be asked: the decoder stopped unexpectedly."});
  }
  const core::TransferSummary s = make({heic}, o)->run();
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.copied, 1);
  EXPECT_EQ(tree(dest.path()), (std::vector<std::string>{"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0001.jpg"}));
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
