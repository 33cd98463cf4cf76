// The verified copy of one file against the in-memory phone: success, each fault of the copy, stop and
// pause, the revision token, the non-replacing publish, and a crash test that kills a copying child.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/folder_syncs.h"
#include "core/errors.h"
#include "fakes/fake_phone.h"
#include "transfer/pull.h"
#include "transfer/session.h"
#include "pipeline_test_support.h"

namespace fs = std::filesystem;
using copyloom::PullOptions;
using copyloom::PullResult;
using fakes::Call;
using fakes::Fault;
using fakes::FaultKind;
using pipeline_test::open_afc;
using pipeline_test::read_file;
using pipeline_test::ScratchDir;
using pipeline_test::write_file;
using test_support::tree;

namespace {

// Most copies in these tests read this path. Retry lines name only its last component, which is
// why the expected texts begin with "Retrying IMG_0001.JPG".
const std::string kRemote = "/DCIM/100APPLE/IMG_0001.JPG";
// Fault cases move the time to kMtime + 1, so the smallest possible difference must already count
// as a new revision.
constexpr int64_t kMtime = 1700000000000000000;


// Walks the whole tree, not just the top folder, because a temporary file lies next to its target,
// which may be several folders down. Only the last path component is compared; rfind with position
// 0 can match at the start alone, so the test is "begins with".
bool has_staging_file(const std::string& root) {
  for (const std::string& name : tree(root)) {
    if (fs::path(name).filename().string().rfind(".tsl-", 0) == 0) return true;
  }
  return false;
}

// Gives bytes that repeat every 251 positions, starting 7, 138, 18. As 251 is prime and divides
// neither 1,000 nor 1,048,576, neighbouring chunks start at different points of the cycle, so a
// chunk that is repeated, skipped or swapped changes the content and fails the comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) % 251);
  return s;
}

// A phone with one file and a connection to it, with the back-off recorded instead of waited.
struct Rig {
  std::shared_ptr<fakes::FakePhone> phone = fakes::FakePhone::make();
  // Built from phone, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  core::Cradlebay bay = phone->make_cradlebay();
  std::shared_ptr<core::AfcConnection> afc;
  std::vector<std::string> log;
  // One entry for each back-off asked for, in seconds. Tests compare it with the number of retry
  // lines.
  std::vector<double> waits;
  // Read at the time of pull(), so a test may change any option between building the Rig and
  // copying.
  PullOptions options;

  // Adds the file before connecting and sets the expected size to the real one, so a plain Rig
  // copies without error and each test spoils just the part it is about.
  explicit Rig(const std::string& content = pattern(5000)) {
    phone->add_file(kRemote, content, kMtime);
    afc = open_afc(bay);
    options.expected_size = static_cast<int64_t>(content.size());
    // Stands in for the real wait. Returning false lets the next attempt go ahead, so three
    // attempts run without sleeping. The lambda holds this, so a Rig must not be copied or moved
    // once built.
    options.backoff_wait_for_testing = [this](double s) {
      waits.push_back(s);
      return false;
    };
  }
  ~Rig() { phone->release(); }

  // Runs one complete pull_file, including its retries, and gathers the retry lines in log.
  // Calling it twice on one Rig appends to the same log and adds to the same call counts of the
  // phone.
  PullResult pull(const std::string& local) {
    return copyloom::pull_file(*afc, kRemote, local, [this](const std::string& line) { log.push_back(line); },
                                options);
  }
};

TEST(PullFile, CopiesTheDeviceFileExactlyAndLeavesOnlyTheFinalFile) {
  ScratchDir dir;
  // 3 × 1,048,576 + 17 bytes need three full reads and a last one of 17, so both the full chunk
  // and the short remainder are covered.
  Rig rig(pattern(3 * 1048576 + 17));
  // The token is taken from the unchanged file, so this also shows that a matching revision lets
  // the copy through.
  rig.options.expected_revision = copyloom::source_revision_of(rig.afc->stat(kRemote));
  const std::string local = dir / "DCIM/100APPLE/IMG_0001.JPG";
  const PullResult result = rig.pull(local);
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.error);
  EXPECT_EQ(read_file(local), rig.phone->file_bytes(kRemote));
  // The complete listing proves two things at once: the missing folders were made, and no
  // temporary file stayed beside the result.
  EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"DCIM", "DCIM/100APPLE", "DCIM/100APPLE/IMG_0001.JPG"}));
  EXPECT_TRUE(rig.log.empty());
  // Reads never ask for more than a chunk nor more than remains.
  for (const auto& call : rig.phone->calls(Call::fread)) {
    EXPECT_TRUE(call.args.find("count=1048576") != std::string::npos ||
                call.args.find("count=17") != std::string::npos)
        << call.args;
  }
  // One open handle, closed once: a second close or a forgotten one would change this count.
  EXPECT_EQ(rig.phone->count(Call::fclose), 1);
}

// A copy published under a hidden temporary name (to be compared before it gets its final name) is
// still a temporary: a sweep of another run must leave it alone until its caller lets it go.
TEST(PullFile, ACopyPublishedUnderATemporaryNameStaysLockedForItsCaller) {
  ScratchDir dir;
  Rig rig;
  std::unique_ptr<copyloom::StagingFile> handed;
  // With hand_over set, pull() leaves the checked bytes in the staging file and publishes nothing,
  // so the name passed to it is not taken until publish_staged below.
  rig.options.hand_over = &handed;
  const std::string hidden = dir / copyloom::temporary_name("unpublished-");
  ASSERT_TRUE(rig.pull(hidden).ok);
  // Receives the lock of the published file. As long as it is held, the sweep has to treat the
  // file as in use, even though its name marks it as a temporary.
  core::UniqueFd lock;
  copyloom::publish_staged(*handed, hidden, {}, &lock);
  EXPECT_EQ(copyloom::remove_abandoned_temporaries(dir.path(), {""}).removed, 0);
  EXPECT_EQ(read_file(hidden), rig.phone->file_bytes(kRemote));
  // Letting the lock go is the only change between the two sweeps, so the step from 0 to 1 removed
  // files is due to the lock and not to the name or age of the file.
  lock.reset();
  EXPECT_EQ(copyloom::remove_abandoned_temporaries(dir.path(), {""}).removed, 1);
  EXPECT_FALSE(fs::exists(hidden));
}

// Temporary files are often created with mode 0600. The published file must instead have the mode
// an ordinary new file gets: 0666 without the bits of umask 022 is 0644.
TEST(PullFile, OutputFileModeFollowsTheUmaskNotPrivate) {
  ScratchDir dir;
  Rig rig;
  // The umask belongs to the whole process, so it is put back right after the copy and before the
  // first assertion that could leave the test early.
  const mode_t old = ::umask(022);
  const PullResult result = rig.pull(dir / "a.jpg");
  ::umask(old);
  ASSERT_TRUE(result.ok);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a.jpg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// One fault of the phone, and how the copy must end.
struct FaultCase {
  const char* name;
  // Put on the phone after the connection is open, so they hit the copy and not the connecting. An
  // empty list means the failure comes from the options alone.
  std::vector<Fault> faults;
  std::optional<int64_t> expected_size;  // nullopt: the right size
  // When true, the token is taken from a stat before the copy, and every attempt is held to that
  // revision. When false, each attempt may accept the revision it finds at its start.
  bool give_expected_revision;
  bool ok;
  // Stays empty for a case that ends well, where it is not compared.
  std::string error;  // exact text of the last failure
  // One line for each failed attempt that is followed by another. The last of three failures gives
  // no line, so a complete failure has two. The number of lines also fixes the number of waits
  // expected.
  std::vector<std::string> retry_lines;
};

// A fault with times = 1 hits the first attempt only and leaves the second to succeed or to meet
// the changed file; one without it keeps firing. Example: after the time moves to kMtime + 1
// during attempt 1, attempt 2 succeeds without a token, because it starts from the new time. With
// the caller's token it fails before copying, and so does attempt 3.
std::vector<FaultCase> fault_cases() {
  // The counter that follows is the attempt that just failed out of three, so "(2/3)" announces
  // the third and last one.
  const std::string t = "Retrying IMG_0001.JPG ";
  return {
      {"size changed since the scan", {}, 5001, false, false,
       "The source changed since the scan (5,001 to 5,000 bytes). Scan again.",
       {t + "(1/3): The source changed since the scan (5,001 to 5,000 bytes). Scan again.",
        t + "(2/3): The source changed since the scan (5,001 to 5,000 bytes). Scan again."}},
      {"revision changes while copying, then the next attempt copies the new revision",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::change_mtime, .bytes = 1000,
         .value = core::Value(int64_t{kMtime + 1}), .times = 1}},
       std::nullopt, false, true, "",
       {t + "(1/3): The source changed while it was being copied. Scan again."}},
      {"revision changes while copying, the caller's token no longer holds",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::change_mtime, .bytes = 1000,
         .value = core::Value(int64_t{kMtime + 1})}},
       std::nullopt, true, false, "The source changed before copying. Scan again.",
       {t + "(1/3): The source changed while it was being copied. Scan again.",
        t + "(2/3): The source changed before copying. Scan again."}},
      {"size changes while copying",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::change_size, .bytes = 1000,
         .value = core::Value(int64_t{6000}), .times = 1}},
       std::nullopt, false, false, "The source changed since the scan (5,000 to 6,000 bytes). Scan again.",
       {t + "(1/3): The source changed while it was being copied. Scan again.",
        t + "(2/3): The source changed since the scan (5,000 to 6,000 bytes). Scan again."}},
      {"dropped connection: every later call fails as a closed session",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::drop_after_bytes, .bytes = 2000}},
       std::nullopt, false, false, "Device session closed",
       {t + "(1/3): Device connection ended", t + "(2/3): Device session closed"}},
      {"stall cut by the adapter's request time limit, then the read goes through",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::throw_device_error,
         .text = "Device request timed out. Reconnect your phone and try again.", .times = 1}},
       std::nullopt, false, true, "",
       {t + "(1/3): Device request timed out. Reconnect your phone and try again."}},
      {"the file ends early", {{.call = Call::fread, .path = kRemote, .kind = FaultKind::end_early, .bytes = 1000}},
       std::nullopt, false, false, "Incomplete copy: expected 5,000 bytes, received 1,000.",
       {t + "(1/3): Incomplete copy: expected 5,000 bytes, received 1,000.",
        t + "(2/3): Incomplete copy: expected 5,000 bytes, received 1,000."}},
      {"the device answers more than asked",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::read_too_much, .bytes = 10}},
       std::nullopt, false, false, "Incomplete copy: expected 5,000 bytes, received 5,010.",
       {t + "(1/3): Incomplete copy: expected 5,000 bytes, received 5,010.",
        t + "(2/3): Incomplete copy: expected 5,000 bytes, received 5,010."}},
      {"short reads are gathered into the whole file",
       {{.call = Call::fread, .path = kRemote, .kind = FaultKind::short_read, .bytes = 333}},
       std::nullopt, false, true, "", {}},
      {"a failed close fails the attempt",
       {{.call = Call::fclose, .path = kRemote, .kind = FaultKind::throw_device_error,
         .text = "Closing photo failed (-1). Unlock your iPhone, tap Trust, and check the USB connection.",
         .times = 1}},
       std::nullopt, false, true, "",
       {t + "(1/3): Closing photo failed (-1). Unlock your iPhone, tap Trust, and check the USB connection."}},
      {"an error outside the device error kinds is a failed attempt too",
       {{.call = Call::stat, .path = kRemote, .kind = FaultKind::throw_foreign, .text = "odd"}},
       std::nullopt, false, false, "odd", {t + "(1/3): odd", t + "(2/3): odd"}},
  };
}

TEST(PullFile, EachFaultEndsAsItMustAndLeavesNoTemporaryFile) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    // A new folder and a new phone for each case: faults, call counts and files of one case must
    // not reach the next.
    ScratchDir dir;
    Rig rig;
    for (const Fault& f : c.faults) rig.phone->add_fault(f);
    if (c.expected_size) rig.options.expected_size = c.expected_size;
    // This stat already runs with the faults in place. A case that makes stat throw must therefore
    // leave give_expected_revision false, or the exception would end the test before the copy
    // starts.
    if (c.give_expected_revision) rig.options.expected_revision = copyloom::source_revision_of(rig.afc->stat(kRemote));
    // The folder "out" does not exist yet, so each case also passes through the making of folders.
    const std::string local = dir / "out/IMG_0001.JPG";
    const PullResult result = rig.pull(local);
    EXPECT_EQ(result.ok, c.ok);
    if (c.ok) {
      EXPECT_FALSE(result.error);
      EXPECT_EQ(read_file(local), rig.phone->file_bytes(kRemote));
    } else {
      EXPECT_EQ(result.error.value_or("<none>"), c.error);
      // A failed copy must leave its final name free, not hold an empty or short file there.
      EXPECT_FALSE(fs::exists(local));
    }
    EXPECT_EQ(rig.log, c.retry_lines);
    std::vector<double> expected_waits;
    // The wait grows by a quarter of a second with each failure: two retry lines mean waits of
    // 0.25 and 0.5 seconds. Both values are exact in binary, so comparing doubles for equality is
    // sound here.
    for (size_t k = 1; k <= c.retry_lines.size(); ++k) expected_waits.push_back(0.25 * static_cast<double>(k));
    EXPECT_EQ(rig.waits, expected_waits);
    EXPECT_FALSE(has_staging_file(dir.path()));
  }
}

// The setting counts attempts, not extra tries, and has a floor of one: with 0 or -3 the file is
// still tried once instead of being reported without any look at the phone.
TEST(PullFile, FewerThanOneRetryMakesExactlyOneAttempt) {
  for (int retries : {0, -3}) {
    ScratchDir dir;
    Rig rig;
    rig.options.retries = retries;
    // The file has 5,000 bytes, so expecting 1 fails at the first stat. The number of stats then
    // equals the number of attempts.
    rig.options.expected_size = 1;
    const PullResult result = rig.pull(dir / "a.jpg");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(rig.phone->count(Call::stat), 1);
    EXPECT_TRUE(rig.log.empty());
  }
}

TEST(PullFile, WithoutExpectedSizeTheCurrentSizeIsUsed) {
  ScratchDir dir;
  Rig rig;
  // Rig fills in the size, so it has to be cleared to reach the case where the caller knows none.
  rig.options.expected_size.reset();
  EXPECT_TRUE(rig.pull(dir / "a.jpg").ok);
  EXPECT_EQ(read_file(dir / "a.jpg"), rig.phone->file_bytes(kRemote));
}

// Without a modification time there is no revision token to compare. The copy must not take the
// missing token for a change, and relies on the size instead. Rig is not used here because it
// always gives its file a time.
TEST(PullFile, FileWithoutModificationTimeCopiesWhileItsSizeHolds) {
  ScratchDir dir;
  auto phone = fakes::FakePhone::make();
  phone->add_file(kRemote, "abc", std::nullopt);
  auto bay = phone->make_cradlebay();
  auto afc = open_afc(bay);
  PullOptions options;
  options.expected_size = 3;
  EXPECT_TRUE(copyloom::pull_file(*afc, kRemote, dir / "a", {}, options).ok);
  EXPECT_EQ(read_file(dir / "a"), "abc");
}

// The file arrives during the first read, after any check made at the start. Only a publish that
// itself refuses an existing name can protect it.
TEST(PullFile, AFileThatAppearsAtTheTargetIsNeverReplaced) {
  ScratchDir dir;
  Rig rig;
  const std::string local = dir / "IMG_0001.JPG";
  rig.phone->set_on_call([&](const fakes::CallRecord& call) {
    // The exists test makes the hook write once. Later attempts read again and find the same file
    // still in place.
    if (call.call == Call::fread && !fs::exists(local)) write_file(local, "someone else's file");
  });
  const PullResult result = rig.pull(local);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error.value_or(""), "The output appeared during copying: " + local);
  EXPECT_EQ(read_file(local), "someone else's file");
  // Two retry lines mean all three attempts were made: a taken name is handled as a failed
  // attempt, not as an immediate end.
  EXPECT_EQ(rig.log.size(), 2u);
  EXPECT_FALSE(has_staging_file(dir.path()));
}

// With a hand-over the checked copy comes back unpublished, to be synced and published by the caller;
// a first stat the caller already took is not asked for again, while a retry asks afresh.
TEST(PullFile, HandsTheCheckedCopyOverUnpublished) {
  for (const bool first_read_fails : {false, true}) {
    SCOPED_TRACE(first_read_fails ? "retried" : "first attempt");
    ScratchDir dir;
    Rig rig;
    if (first_read_fails) {
      rig.phone->add_fault({.call = Call::fread, .path = kRemote, .kind = FaultKind::throw_device_error,
                            .text = "Reading photo failed (-1).", .times = 1});
    }
    // Taken before the count below is saved, so this stat, which stands for the caller's own, is
    // left out of the difference. It must outlive the copy, since the options hold only its
    // address.
    const core::Value first = rig.afc->stat(kRemote);
    const int stats_before = rig.phone->count(Call::stat);
    std::unique_ptr<copyloom::StagingFile> handed;
    rig.options.first_stat = &first;
    rig.options.hand_over = &handed;
    const std::string local = dir / "IMG_0001.JPG";
    const PullResult result = rig.pull(local);
    ASSERT_TRUE(result.ok) << result.error.value_or("");
    ASSERT_TRUE(handed);
    // Success with a hand-over means "checked", not "published": the final name is still free at
    // this point.
    EXPECT_FALSE(fs::exists(local));
    EXPECT_EQ(read_file(handed->path()), rig.phone->file_bytes(kRemote));
    // The stat after the bytes; a retry also asks before them (the failed read came before its own).
    EXPECT_EQ(rig.phone->count(Call::stat) - stats_before, first_read_fails ? 2 : 1);
    // Publishing consumes the temporary name: afterwards the bytes are found under the final name,
    // and the search for a staging file finds nothing.
    copyloom::publish_staged(*handed, local);
    EXPECT_EQ(read_file(local), rig.phone->file_bytes(kRemote));
    EXPECT_FALSE(has_staging_file(dir.path()));
  }
}

TEST(PullFile, FolderThatCannotBeCreatedEndsTheCopyAtOnce) {
  ScratchDir dir;
  Rig rig;
  // A regular file in the middle of the path makes creating "sub" fail with "Not a directory".
  write_file(dir / "blocker", "a file where a folder should be");
  const PullResult result = rig.pull(dir / "blocker/sub/a.jpg");
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.value_or("").find("Not a directory"), std::string::npos) << *result.error;
  // The target folder is prepared before the phone is asked anything. Trying again could not help,
  // so there is no retry line either.
  EXPECT_EQ(rig.phone->count(Call::stat), 0);
  EXPECT_TRUE(rig.log.empty());
}

// A power cut must not take a folder a copy is published into: each folder the copy makes is synced
// into its parent, and one whose parent cannot be synced ends the copy at once, as a folder that
// cannot be made does.
TEST(PullFile, TheFoldersACopyMakesAreSyncedIntoTheirParents) {
  ScratchDir dir;
  Rig rig;
  // Set up before the copy, because it has to watch the syncs while they happen.
  test_support::FolderSyncs syncs;
  ASSERT_TRUE(rig.pull(dir / "new/DCIM/100APPLE/IMG_0001.JPG").ok);
  // All three levels are checked: the entry of a new folder is kept in its parent, so syncing only
  // the deepest one would not secure those above it.
  for (const char* folder : {"new", "new/DCIM", "new/DCIM/100APPLE"}) {
    EXPECT_TRUE(syncs.synced_holding(dir / folder)) << folder;
  }

  // "other" is the first new folder of the next path, so the failure comes before "other/DCIM" and
  // long before any bytes are asked for.
  syncs.fail(dir / "other");
  const PullResult result = rig.pull(dir / "other/DCIM/IMG_0001.JPG");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Cannot sync the folder " + dir / "other" + ": " + core::errno_text(EIO));
  EXPECT_EQ(rig.phone->count(Call::fopen), 1);  // the first copy's only
  EXPECT_TRUE(rig.log.empty());
}

TEST(PullFile, WriteFailureIsRetriedAndReported) {
  ScratchDir dir;
  // A small file-size limit makes writing the temporary file fail (EFBIG) in a child, where the
  // limit and the SIGXFSZ it raises stay contained.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports only through its exit status, as assertion results recorded in its own
  // memory would never reach the parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 1,024 bytes is less than the 5,000 of the file, so every attempt fails while writing. With
    // SIGXFSZ ignored, the write returns an error instead of the signal ending the child.
    struct rlimit lim = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Rig rig;
    const PullResult result = rig.pull(dir / "a.jpg");
    // Two retry lines stand for three attempts. The child then leaves by _exit, which skips the
    // destructors of objects it inherited, such as the folder the parent still uses.
    const bool good = !result.ok && result.error && result.error->find("File too large") != std::string::npos &&
                      rig.log.size() == 2 && !has_staging_file(dir.path()) && !fs::exists(dir / "a.jpg");
    ::_exit(good ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Both parts are needed: a child killed by a signal has no exit status, and must not pass for a
  // good one.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Stop and pause, through a real session so that the session's watcher cuts the blocked read.
class PullControl : public ::testing::Test {
 protected:
  void SetUp() override {
    phone->add_file(kRemote, pattern(5000), kMtime);
  }
  // Runs also when an assertion ended the test early, so that a call still blocked in the phone is
  // let go.
  void TearDown() override { phone->release(); }
  std::shared_ptr<fakes::FakePhone> phone = fakes::FakePhone::make();
  // Must follow phone, from which it is initialised.
  core::Cradlebay bay = phone->make_cradlebay();
  // Shared between the test and the threads it starts; setting it is how a test plays the user's
  // stop.
  core::EventPtr stop = core::make_event();
  core::EventPtr pause = core::make_event();
  ScratchDir dir;
};

TEST_F(PullControl, StopWhileAReadBlocksRaisesTransferCancelledAndLeavesNoTemporaryFile) {
  phone->add_fault({.call = Call::fread, .path = kRemote, .kind = FaultKind::block_until_shutdown});
  // Written by the worker and read by the test, hence atomic. A normal return counts as 2, so a
  // stop that came back as a mere failed result would not pass.
  std::atomic<int> outcome{0};  // 1 cancelled, 2 anything else
  std::thread worker([&] {
    try {
      copyloom::afc_session(copyloom::DeviceAccess{bay}, "FAKE-0001", core::ConnectionType::usb, stop, [&](const std::shared_ptr<core::AfcConnection>& afc) {
        PullOptions options;
        // The same event goes to the session, which cuts the blocked read, and to the copy, which
        // can then tell the cut from an ordinary device error and does not retry.
        options.stop_event = stop;
        options.pause_event = pause;
        copyloom::pull_file(*afc, kRemote, dir / "a.jpg", {}, options);
      });
      outcome = 2;
    } catch (const core::TransferCancelled&) {
      outcome = 1;
    } catch (...) {
      outcome = 2;
    }
  });
  // Waiting for the block makes sure the stop arrives in the middle of a read and not before it.
  ASSERT_TRUE(phone->wait_until_blocked(1));
  // Shows that a temporary file exists at this moment; without it, the empty folder checked at the
  // end would prove nothing.
  EXPECT_TRUE(has_staging_file(dir.path()));
  stop->set();
  worker.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_TRUE(tree(dir.path()).empty());
  EXPECT_EQ(phone->count(Call::fread), 1);  // the stop was not retried
  EXPECT_EQ(phone->open_connections(), 0);
}

TEST_F(PullControl, StopDuringTheBackOffRaisesAtOnce) {
  // Has no limit on its use, so a second attempt would read and fail again, and the count of one
  // read below would not hold.
  phone->add_fault({.call = Call::fread, .path = kRemote, .kind = FaultKind::throw_device_error, .text = "boom"});
  auto afc = open_afc(bay);
  PullOptions options;
  options.stop_event = stop;
  std::vector<std::string> log;
  // The back-off runs on the real stop event; the stop arrives from the log line that precedes it.
  EXPECT_THROW(copyloom::pull_file(*afc, kRemote, dir / "a.jpg",
                                    [&](const std::string& line) {
                                      log.push_back(line);
                                      stop->set();
                                    },
                                    options),
               core::TransferCancelled);
  // Only the first line appears: the wait after it ends with the stop, so attempt 2 never begins.
  EXPECT_EQ(log, std::vector<std::string>{"Retrying IMG_0001.JPG (1/3): boom"});
  EXPECT_EQ(phone->count(Call::fread), 1);
  EXPECT_TRUE(tree(dir.path()).empty());
}

TEST_F(PullControl, FailureWhileStoppedCarriesTheFailureAsItsCause) {
  phone->add_fault({.call = Call::fread, .path = kRemote, .kind = FaultKind::throw_device_error, .text = "cut"});
  phone->set_on_call([&](const fakes::CallRecord& call) {
    // The stop is set during the very read that fails with "cut", so failure and stop meet in one
    // attempt and the stop must win.
    if (call.call == Call::fread) stop->set();
  });
  auto afc = open_afc(bay);
  PullOptions options;
  options.stop_event = stop;
  try {
    copyloom::pull_file(*afc, kRemote, dir / "a.jpg", {}, options);
    FAIL() << "no stop";
  } catch (const core::TransferCancelled& e) {
    EXPECT_STREQ(e.what(), "Transfer stopped.");
    // An exception thrown with std::throw_with_nested derives from std::nested_exception as well,
    // which this cast finds. Losing the cause would give a null pointer here.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(core::error_text(nested->nested_ptr()), "cut");
  }
  EXPECT_TRUE(tree(dir.path()).empty());
}

TEST_F(PullControl, PauseHoldsBeforeTheNextReadAndTheCopyResumesWhereItWas) {
  auto afc = open_afc(bay);
  core::Event first_read;
  phone->set_on_call([&](const fakes::CallRecord& call) {
    // The guard makes the hook pause once. Without it the second read would set the pause again
    // after the test has cleared it, and the copy would never finish.
    if (call.call == Call::fread && !first_read.is_set()) {
      // Set before first_read, so the pause is already in force when the waiting test wakes up.
      pause->set();
      first_read.set();
    }
  });
  PullOptions options;
  // Small chunks split the 5,000 bytes into five reads, which gives the copy points between reads
  // at which it can be held.
  options.chunk = 1000;
  options.stop_event = stop;
  options.pause_event = pause;
  PullResult result;
  std::thread worker([&] { result = copyloom::pull_file(*afc, kRemote, dir / "a.jpg", {}, options); });
  first_read.wait();
  // Gives a copy that ignores the pause time to make its second read and so be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(phone->count(Call::fread), 1);  // held before the second read
  pause->clear();
  worker.join();
  // The worker writes result without a lock; reading it is sound only after join().
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(phone->count(Call::fread), 5);  // 5 × 1,000 bytes: nothing was read twice
  EXPECT_EQ(read_file(dir / "a.jpg"), phone->file_bytes(kRemote));
}

TEST(SourceRevision, TokensAreWrittenByteForByte) {
  struct Case {
    core::Value stat;
    // nullopt means that no token can be made, which differs from a token with empty content.
    std::optional<std::string> token;
  };
  using core::Value;
  using core::ValueMap;
  const std::vector<Case> cases = {
      {Value(ValueMap{{"st_mtime", 7}}), R"({"mtime": 7})"},
      {Value(ValueMap{{"st_mtime", 7}, {"st_birthtime", 5}}), R"({"birthtime": 5, "mtime": 7})"},
      {Value(ValueMap{{"st_birthtime", 0}, {"st_mtime", 7}}), R"({"mtime": 7})"},
      {Value(ValueMap{{"st_birthtime", ""}, {"st_mtime", 7}}), R"({"mtime": 7})"},
      {Value(ValueMap{{"st_birthtime", "0"}, {"st_mtime", 7}}), R"({"mtime": 7})"},
      {Value(ValueMap{{"st_mtime", 0}, {"st_birthtime", 5}}), std::nullopt},
      {Value(ValueMap{{"st_mtime", "0"}, {"st_birthtime", 5}}), std::nullopt},
      {Value(ValueMap{{"st_mtime", 0.0}}), std::nullopt},
      {Value(ValueMap{{"st_mtime", false}}), std::nullopt},
      {Value(ValueMap{{"st_mtime", Value()}}), std::nullopt},
      {Value(ValueMap{{"st_mtime", ""}}), std::nullopt},
      {Value(ValueMap{{"st_size", 4}}), std::nullopt},
      {Value(), std::nullopt},
      {Value(ValueMap{{"st_mtime", "7"}}), R"({"mtime": "7"})"},
      {Value(ValueMap{{"st_mtime", int64_t{1700000000000000000}}, {"st_birthtime", int64_t{1690000000000000000}}}),
       R"({"birthtime": 1690000000000000000, "mtime": 1700000000000000000})"},
      {Value(ValueMap{{"st_mtime", "é\"\\\n\x7f😀"}}), R"({"mtime": "\u00e9\"\\\n\u007f\ud83d\ude00"})"},
      {Value(ValueMap{{"st_mtime", 1.5}}), R"({"mtime": 1.5})"},
      {Value(ValueMap{{"st_mtime", 1700000000.0}}), R"({"mtime": 1700000000.0})"},
      {Value(ValueMap{{"st_mtime", 1e16}}), R"({"mtime": 1e+16})"},
      {Value(ValueMap{{"st_mtime", 0.0001}}), R"({"mtime": 0.0001})"},
      {Value(ValueMap{{"st_mtime", 1.5e-7}}), R"({"mtime": 1.5e-07})"},
      {Value(ValueMap{{"st_mtime", true}}), R"({"mtime": true})"},
      {Value(ValueMap{{"st_mtime", core::DateTime{1700000000000000}}}), R"({"mtime": "2023-11-14T22:13:20+00:00"})"},
  };
  for (const Case& c : cases) {
    // Names the failing stat in the output, as the cases have no titles.
    SCOPED_TRACE(c.stat.repr());
    EXPECT_EQ(copyloom::source_revision_of(c.stat), c.token);
  }
}

TEST(PublishFile, NeverReplacesAnExistingFile) {
  ScratchDir dir;
  write_file(dir / "staged", "new");
  write_file(dir / "final", "old");
  EXPECT_THROW(copyloom::publish_file(dir / "staged", dir / "final"), core::FileExistsError);
  EXPECT_EQ(read_file(dir / "final"), "old");
  // A refused publish must leave the staged file as it was, so the caller still has the bytes.
  EXPECT_EQ(read_file(dir / "staged"), "new");
  // A dangling link is taken too.
  fs::create_symlink(dir / "nowhere", dir / "link");
  // fs::exists follows links and would call this name free, so a check by that means would miss
  // it. The name itself is what must not be taken over.
  EXPECT_THROW(copyloom::publish_file(dir / "staged", dir / "link"), core::FileExistsError);
  EXPECT_FALSE(copyloom::publish_file(dir / "staged", dir / "free"));
  EXPECT_EQ(read_file(dir / "free"), "new");
  // The staged name is gone after a success: the file has moved and was not copied.
  EXPECT_FALSE(fs::exists(dir / "staged"));
}

TEST(StagingFile, IsCreatedExclusivelyInItsFolderAndRemovedWhenAbandoned) {
  ScratchDir dir;
  std::string path;
  {
    copyloom::StagingFile staging(dir.path());
    path = staging.path();
    // Sharing the target's folder keeps both names on one file system, where a file can get its
    // final name without its bytes being copied.
    EXPECT_EQ(fs::path(path).parent_path().string(), dir.path());
    const std::string name = fs::path(path).filename().string();
    // has_staging_file looks for this prefix. If it changed in one place only, the checks for
    // leftovers would pass without finding anything.
    EXPECT_EQ(name.rfind(".tsl-", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 8), ".partial");
    const int flags = ::fcntl(::open(path.c_str(), O_RDONLY | O_CLOEXEC), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
    staging.write("x");
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  // The folder must exist already; the class reports a missing one and does not make it.
  EXPECT_THROW(copyloom::StagingFile(dir / "missing"), core::OsError);
}

// The crash test: a child copies a file of several MB through pull_file and is killed with SIGKILL
// at a random moment. Whatever survives under the final name must be the whole, identical file.
TEST(PullCrash, KilledCopyNeverLeavesAPartialFileUnderItsFinalName) {
  ScratchDir dir;
  // Two full chunks of 1,048,576 bytes and a rest of 123, so a kill can fall within a chunk,
  // between chunks or near the publish.
  constexpr int64_t kSize = 2 * 1048576 + 123;
  const std::string remote = "/DCIM/100APPLE/BIG.MOV";
  const std::string expected = pattern(kSize);
  // One child that is left alone measures how long a copy takes; the kills then fall anywhere in it.
  const auto copy_in_child = [&](const std::string& local) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto phone = fakes::FakePhone::make();
      phone->add_file(remote, expected);
      auto bay = phone->make_cradlebay();
      auto afc = open_afc(bay);
      PullOptions options;
      options.expected_size = kSize;
      const PullResult result = copyloom::pull_file(*afc, remote, local, {}, options);
      ::_exit(result.ok ? 0 : 1);
    }
    return pid;
  };
  const auto started = std::chrono::steady_clock::now();
  const pid_t calibration = copy_in_child(dir / "calibration.MOV");
  ASSERT_GT(calibration, 0);
  int status = 0;
  ::waitpid(calibration, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Includes the fork and the setting up of the phone, as do the delays below, so both are
  // measured from the same starting point.
  const auto full_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_EQ(read_file(dir / "calibration.MOV"), expected);

  std::mt19937 rng(std::random_device{}());
  // Reaches a quarter beyond the measured time. If a copy takes 40 ms, kills fall between 0 and 50
  // ms, so some rounds can finish and others are cut.
  std::uniform_int_distribution<int64_t> delay(0, full_us.count() * 5 / 4);
  int complete = 0;
  int absent = 0;
  for (int i = 0; i < 24; ++i) {
    // A name of its own for each round, so a file completed earlier cannot be mistaken for the
    // result of this one.
    const std::string local = dir / ("out/BIG_" + std::to_string(i) + ".MOV");
    const pid_t pid = copy_in_child(local);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    // A child that ended before the signal remains until waitpid collects it, so its id cannot be
    // reused and the kill does no harm. Such a child must have succeeded; a killed one has no exit
    // status to check.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    // Not tied to how the child ended: a child killed just after publishing leaves a file too, and
    // that one has to be whole as well.
    if (fs::exists(local)) {
      ASSERT_EQ(read_file(local), expected) << "partial or wrong file published at " << local;
      ++complete;
    } else {
      ++absent;
    }
  }
  // The counts are printed and not asserted, since how the rounds split depends on timing.
  std::cout << "crash test: " << complete << " complete, " << absent << " absent\n";
}

}  // namespace
