// Temporary files and the leftovers of killed runs: a temporary stays locked while its writer owns it,
// and a sweep removes exactly the temporaries whose writer is gone, with real files, real flock and
// writers in other processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/posix_io.h"
#include "transfer/staging.h"
#include "pipeline_test_support.h"
#include "store/store_test_support.h"

namespace fs = std::filesystem;
using copyloom::StagingFile;
using pipeline_test::abandoned_temporary;
using pipeline_test::LiveChild;
using pipeline_test::temporary_of_child;
using pipeline_test::read_file;
using pipeline_test::ScratchDir;
using pipeline_test::write_file;

namespace {

// True when the open file description `fd` (not the writer's) can take the file's lock now.
bool lock_is_free(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  ::flock(fd, LOCK_UN);
  return true;
}

std::set<std::string> entries(const std::string& root) {
  std::set<std::string> names;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    names.insert(it->path().lexically_relative(root).string());
  }
  return names;
}

std::string relative(const std::string& path, const ScratchDir& root) {
  return fs::path(path).lexically_relative(root.path()).string();
}

TEST(StagingFile, HoldsItsLockUntilItsTemporaryNameIsGone) {
  enum class End { publish, publish_keeping_lock, remove, forget, destroy };
  struct Case {
    End end;
    bool name_left;  // the temporary name still exists afterwards
  };
  const std::vector<Case> cases = {
      {End::publish, false}, {End::publish_keeping_lock, false}, {End::remove, false},
      {End::forget, true},   {End::destroy, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    ScratchDir dir;
    std::optional<StagingFile> staging(std::in_place, dir.path());
    const std::string temporary = staging->path();
    // Another open file description of the same file, as a sweep of another run would open it.
    const core::UniqueFd other = core::open_file(temporary, O_RDONLY | O_CLOEXEC);
    EXPECT_FALSE(lock_is_free(other.get())) << "while writing";
    staging->write("bytes");
    staging->sync_and_close();
    EXPECT_FALSE(lock_is_free(other.get())) << "closed but not yet published";

    core::UniqueFd kept;
    switch (c.end) {
      case End::publish:
        EXPECT_FALSE(staging->publish(dir / "IMG_0001.JPG"));
        break;
      case End::publish_keeping_lock:
        EXPECT_FALSE(staging->publish(dir / "hidden", &kept));
        EXPECT_FALSE(lock_is_free(other.get())) << "the caller keeps the lock";
        kept.reset();
        break;
      case End::remove:
        staging->remove();
        break;
      case End::forget:
        staging->forget();
        break;
      case End::destroy:
        staging.reset();
        break;
    }
    EXPECT_EQ(fs::exists(temporary), c.name_left);
    EXPECT_TRUE(lock_is_free(other.get())) << "after its end";
  }
}

// One folder as killed and live runs, links, other folders and other people's files leave it, swept
// once: only the temporaries whose writer is gone go, and nothing is followed or entered.
TEST(RemoveAbandonedTemporaries, RemovesOnlyTemporariesWhoseWriterIsGone) {
  ScratchDir dir;
  ScratchDir outside;
  fs::create_directories(dir / "sub");
  fs::create_directories(dir / "unlisted");
  fs::create_directories(dir / "DCIM/100APPLE");

  // Left by killed writers, in the listed folders: removed.
  std::set<std::string> removed;
  for (const std::string tag : {"", "unpublished-", "write-check-"}) {
    removed.insert(relative(abandoned_temporary(dir.path(), tag), dir));
  }
  removed.insert(relative(abandoned_temporary(dir / "sub"), dir));
  removed.insert(relative(abandoned_temporary(dir / "DCIM/100APPLE"), dir));

  // Everything else stays as it is.
  std::unique_ptr<LiveChild> live_writer;
  const std::string of_live_child = temporary_of_child(dir.path(), "", live_writer);
  StagingFile of_this_process(dir / "sub");
  const std::string in_unlisted_folder = abandoned_temporary(dir / "unlisted");

  const std::string victim = abandoned_temporary(outside.path());
  const std::string link_name = fs::path(abandoned_temporary(dir.path())).filename().string();
  ASSERT_TRUE(fs::remove(dir / link_name));
  fs::create_symlink(victim, dir / link_name);  // a link named like a temporary, to a file elsewhere
  const std::string folder_name = fs::path(abandoned_temporary(dir.path())).filename().string();
  ASSERT_TRUE(fs::remove(dir / folder_name));
  fs::create_directory(dir / folder_name);  // a folder named like one, holding a temporary
  const std::string inside_folder = abandoned_temporary(dir / folder_name);
  const std::string fifo_name = fs::path(abandoned_temporary(dir.path())).filename().string();
  ASSERT_TRUE(fs::remove(dir / fifo_name));
  ASSERT_EQ(::mkfifo((dir / fifo_name).c_str(), 0600), 0);
  fs::create_directory_symlink(outside.path(), dir / "linked");  // a listed folder that is a link
  write_file(dir / "file", "not a folder");
  for (const std::string name :
       {"IMG_0001.JPG", ".tsl-holiday.partial", ".tsl-0123456789abcdef.partial", ".tsl-0123456789abcdef0.partial.jpg",
        ".tsl-0123456789ABCDEF0.partial", "tsl-0123456789abcdef0.partial", ".tsl--0123456789abcdef0.partial",
        ".tsl-Tag-0123456789abcdef0.partial", ".tsl-0123456789abcdef0123456789abcdef0.partial"}) {
    write_file(dir / name, "a file of someone else");
  }

  std::set<std::string> before = entries(dir.path());
  const std::set<std::string> outside_before = entries(outside.path());
  int folders_passed = 0;
  const copyloom::SweepResult result = copyloom::remove_abandoned_temporaries(
      dir.path(), {"", "sub", "DCIM/100APPLE", "linked", "file", "missing", "DCIM/missing"},
      [&] { ++folders_passed; });

  EXPECT_EQ(result.removed, static_cast<int64_t>(removed.size()));
  EXPECT_TRUE(result.problems.empty()) << result.problems.front();
  EXPECT_EQ(folders_passed, 7);
  for (const std::string& name : removed) {
    EXPECT_EQ(before.erase(name), 1u) << name;
  }
  EXPECT_EQ(entries(dir.path()), before);
  EXPECT_EQ(entries(outside.path()), outside_before);
  EXPECT_EQ(read_file(victim), "partial bytes");
  EXPECT_TRUE(fs::exists(of_live_child));
  EXPECT_TRUE(fs::exists(of_this_process.path()));
  EXPECT_TRUE(fs::exists(in_unlisted_folder));
  EXPECT_TRUE(fs::exists(inside_folder));

  // Once the live writer is killed, its temporary is a leftover like the others.
  live_writer->kill();
  const copyloom::SweepResult again = copyloom::remove_abandoned_temporaries(dir.path(), {""});
  EXPECT_EQ(again.removed, 1);
  EXPECT_FALSE(fs::exists(of_live_child));
}

TEST(RemoveAbandonedTemporaries, ReportsWhatItCannotRemoveAndGoesOn) {
  ScratchDir dir;
  fs::create_directories(dir / "locked");
  fs::create_directories(dir / "open");
  const std::string stuck = abandoned_temporary(dir / "locked");
  const std::string free = abandoned_temporary(dir / "open");
  // The sweep runs as a user who may enter both folders but change only "open" (as root, in a child
  // that gives up root first, since permissions do not bind root).
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  fs::permissions(dir / "open", fs::perms::all);
  const std::string expected = "Could not remove the leftover temporary file " + stuck + ": Permission denied";
  const int code = store_test::run_in_child([&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
    const copyloom::SweepResult result = copyloom::remove_abandoned_temporaries(dir.path(), {"locked", "open"});
    if (result.removed != 1) return 11;
    if (result.problems != std::vector<std::string>{expected}) return 12;
    return 0;
  });
  fs::permissions(dir / "locked", fs::perms::owner_all);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(fs::exists(free));
  EXPECT_TRUE(fs::exists(stuck));
}

}  // namespace
