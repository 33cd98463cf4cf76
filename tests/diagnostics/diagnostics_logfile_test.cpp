/*
 * Drives LogFile against real scratch folders and checks what is on disk afterwards: folder and
 * file modes, file names, sizes and contents. The constructor creates or refuses the folder chain
 * and the log, and write_record appends, rotating first when the record would bring the file to
 * the limit passed in. The limit is an argument, so most rotation cases use 100 bytes and only one
 * fills a file to kMaxLogBytes. The last case needs root and plants foreign folders, links and
 * special files before LogFile is constructed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "diagnostics/diagnostics.h"
#include "diagnostics/diagnostics_logfile.h"
#include "core/errors.h"
#include "diagnostics_test_support.h"

using namespace diagnostics;
using diagnostics::detail::LogFile;
using diagnostics_test::read_file;
using test_support::ScratchDir;
using diagnostics_test::write_file;
namespace fs = std::filesystem;

namespace {

// Folders that LogFile appends to its base, in this order, so the log ends up in
// base/Tessalune/logs.
const std::vector<std::string> kSub = {"Tessalune", "logs"};

// Returns a set because directory iteration has no defined order. Comparing the whole set also
// makes an unexpected extra file fail the test.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(LogFile, CreatesPrivateFoldersAndFile) {
  ScratchDir dir;
  // Neither "missing" nor "state" exists yet, so the constructor has to create the base as well as
  // the two folders below it.
  const fs::path base = dir / "missing/state";
  LogFile file(base, kSub, kLogFileName);
  EXPECT_EQ(file.path(), base / "Tessalune" / "logs" / "Tessalune.log");
  EXPECT_EQ(mode_of(base / "Tessalune"), 0700u);
  EXPECT_EQ(mode_of(base / "Tessalune" / "logs"), 0700u);
  EXPECT_EQ(mode_of(file.path()), 0600u);
  file.write_record("one\n", kMaxLogBytes, kLogBackups);
  LogFile again(base, kSub, kLogFileName);  // appends to what is there
  again.write_record("two\n", kMaxLogBytes, kLogBackups);
  EXPECT_EQ(read_file(file.path()), "one\ntwo\n");
}

// A file may hold at most one byte less than the limit, because reaching the limit already counts
// as too much.
TEST(LogFile, RotatesWhenRecordWouldBringFileToExactlyTheLimit) {
  ScratchDir dir;
  LogFile file(dir.path(), kSub, kLogFileName);
  const fs::path logs = dir / "Tessalune/logs";
  // 2,097,052 bytes leave exactly 100 free. The next record takes 99 of them, 98 letters and a
  // newline, and the one after that takes the last.
  const std::string filler(kMaxLogBytes - 100, 'x');
  file.write_record(filler, kMaxLogBytes, kLogBackups);
  file.write_record(std::string(98, 'y') + "\n", kMaxLogBytes, kLogBackups);  // total 2,097,151: stays
  EXPECT_EQ(fs::file_size(logs / "Tessalune.log"), kMaxLogBytes - 1);
  EXPECT_FALSE(fs::exists(logs / "Tessalune.log.1"));

  file.write_record("z", kMaxLogBytes, kLogBackups);  // would make exactly 2,097,152: rotates first
  // The old file moves aside whole and the record that caused the rotation goes alone into the new
  // one, so no record is split between files.
  EXPECT_EQ(fs::file_size(logs / "Tessalune.log.1"), kMaxLogBytes - 1);
  EXPECT_EQ(read_file(logs / "Tessalune.log"), "z");
}

// Two 60-byte records would make 120, above the limit of 100, so records 2 to 7 each rotate first.
// Six rotations with three backups leave records 4 to 7, and 1 to 3 are dropped.
TEST(LogFile, KeepsThreeBackupsAndNeverMore) {
  ScratchDir dir;
  LogFile file(dir.path(), kSub, kLogFileName);
  const fs::path logs = dir / "Tessalune/logs";
  constexpr std::uint64_t kSmallLimit = 100;  // every 60-byte record then starts a new file
  for (int i = 1; i <= 7; ++i) {
    std::string record = "record " + std::to_string(i);
    // Pads to 59 characters, and the newline added below makes 60. The label "record 7" is 8
    // characters long, which is why the checks compare the first 8.
    record.resize(59, '.');
    file.write_record(record + "\n", kSmallLimit, kLogBackups);
  }
  EXPECT_EQ(names_in(logs),
            (std::set<std::string>{"Tessalune.log", "Tessalune.log.1", "Tessalune.log.2", "Tessalune.log.3"}));
  EXPECT_EQ(read_file(logs / "Tessalune.log").substr(0, 8), "record 7");
  EXPECT_EQ(read_file(logs / "Tessalune.log.1").substr(0, 8), "record 6");
  EXPECT_EQ(read_file(logs / "Tessalune.log.2").substr(0, 8), "record 5");
  EXPECT_EQ(read_file(logs / "Tessalune.log.3").substr(0, 8), "record 4");
}

// 150 bytes exceed the limit of 100, but rotating an empty file would only produce an empty backup
// and make no more room. The record is written whole.
TEST(LogFile, OversizedRecordIntoEmptyFileDoesNotRotate) {
  ScratchDir dir;
  LogFile file(dir.path(), kSub, kLogFileName);
  file.write_record(std::string(150, 'a'), 100, kLogBackups);
  EXPECT_EQ(names_in(dir / "Tessalune/logs"), (std::set<std::string>{"Tessalune.log"}));
}

// 80 + 30 bytes pass the limit of 100, so the second write must rotate, and moving .2 to .3 fails
// on the folder there. The error reaches the caller, and the next write tries the rotation again.
TEST(LogFile, FailedRotationLosesTheRecordAndRecovers) {
  ScratchDir dir;
  LogFile file(dir.path(), kSub, kLogFileName);
  const fs::path logs = dir / "Tessalune/logs";
  file.write_record(std::string(80, 'a'), 100, kLogBackups);
  write_file(logs / "Tessalune.log.2", "old\n");
  fs::create_directories(logs / "Tessalune.log.3" / "blocker");  // a file cannot replace a folder
  EXPECT_THROW(file.write_record(std::string(30, 'b'), 100, kLogBackups), core::OsError);
  fs::remove_all(logs / "Tessalune.log.3");
  file.write_record(std::string(30, 'c'), 100, kLogBackups);
  // The files that were there survive the failed attempt and have moved by one step only: the 80
  // bytes are in .1 and "old" went from .2 to .3. The 30 b's are in none of them.
  EXPECT_EQ(read_file(logs / "Tessalune.log.1"), std::string(80, 'a'));
  EXPECT_EQ(read_file(logs / "Tessalune.log.3"), "old\n");
  EXPECT_EQ(read_file(logs / "Tessalune.log"), std::string(30, 'c'));
}

// In a shared temporary folder another user can create our folders first or plant links or other files
// under our names. Each such base is refused, and nothing is written through it.
TEST(LogFile, RefusesPlantedFoldersLinksAndFiles) {
  // This skips the link and FIFO cases too, although only the ownership cases call chown.
  if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  // chown takes a bare number, so no such account has to exist. It only has to differ from root,
  // which runs the test.
  constexpr uid_t kOtherUser = 54321;
  struct Case {
    const char* label;
    // `base` is where LogFile will be pointed, and `victim` is a folder outside it that must stay
    // unchanged. The return type is void because ASSERT_EQ needs that, and a failed ASSERT_EQ
    // leaves only the lambda, not the test.
    std::function<void(const fs::path& base, const fs::path& victim)> plant;
  } cases[] = {
      {"Tessalune owned by another user",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "Tessalune");
         ASSERT_EQ(::chown((base / "Tessalune").c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"logs owned by another user",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "Tessalune" / "logs");
         ASSERT_EQ(::chown((base / "Tessalune" / "logs").c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"log file owned by another user",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "Tessalune" / "logs");
         write_file(base / "Tessalune" / "logs" / "Tessalune.log", "theirs\n");
         ASSERT_EQ(::chown((base / "Tessalune" / "logs" / "Tessalune.log").c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"Tessalune is a link",
       [](const fs::path& base, const fs::path& victim) {
         // With "logs" present in the victim, the path through the link resolves completely, so a
         // LogFile that followed it would create victim/logs/Tessalune.log.
         fs::create_directories(victim / "logs");
         fs::create_directory_symlink(victim, base / "Tessalune");
       }},
      {"logs is a link",
       [](const fs::path& base, const fs::path& victim) {
         fs::create_directories(base / "Tessalune");
         fs::create_directory_symlink(victim, base / "Tessalune" / "logs");
       }},
      {"log file is a link",
       [](const fs::path& base, const fs::path& victim) {
         fs::create_directories(base / "Tessalune" / "logs");
         fs::create_symlink(victim / "target", base / "Tessalune" / "logs" / "Tessalune.log");
       }},
      {"log file is a dangling link",
       [](const fs::path& base, const fs::path& victim) {
         fs::create_directories(base / "Tessalune" / "logs");
         // Opening with creation through this link would make victim/absent, which is checked
         // below.
         fs::create_symlink(victim / "absent", base / "Tessalune" / "logs" / "Tessalune.log");
       }},
      {"log file is a hard link to another file",
       [](const fs::path& base, const fs::path& victim) {
         fs::create_directories(base / "Tessalune" / "logs");
         // A hard link does not look like a link: it is the same inode as the target, with the
         // same owner and type. Its link count of 2 gives it away.
         fs::create_hard_link(victim / "target", base / "Tessalune" / "logs" / "Tessalune.log");
       }},
      {"log file is a FIFO",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "Tessalune" / "logs");
         // Opening a FIFO for writing waits for a reader unless the open is non-blocking, so a
         // plain open would hang here instead of failing.
         ASSERT_EQ(::mkfifo((base / "Tessalune" / "logs" / "Tessalune.log").c_str(), 0666), 0);
       }},
      {"logs is a plain file",
       [](const fs::path& base, const fs::path&) {
         fs::create_directories(base / "Tessalune");
         write_file(base / "Tessalune" / "logs", "");
       }},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path base = dir / "shared";
    const fs::path victim = dir / "victim";
    fs::create_directories(base);
    fs::create_directories(victim);
    // Written before planting, because the hard link case needs an existing target.
    write_file(victim / "target", "precious\n");
    c.plant(base, victim);
    // Construction alone must throw. No record is written, so a refusal that came only with the
    // first write would fail here.
    EXPECT_THROW(LogFile(base, kSub, kLogFileName), core::OsError) << c.label;
    // The four checks cover the places a followed link would reach: the linked target, the
    // dangling name, and a new log below either linked folder.
    EXPECT_EQ(read_file(victim / "target"), "precious\n") << c.label;
    EXPECT_FALSE(fs::exists(victim / "absent")) << c.label;
    EXPECT_FALSE(fs::exists(victim / "logs" / "Tessalune.log")) << c.label;
    EXPECT_FALSE(fs::exists(victim / "Tessalune.log")) << c.label;
  }
}
