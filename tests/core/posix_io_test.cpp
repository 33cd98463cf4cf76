// The POSIX file layer: whole transfers over pipes that move at most a pipe's worth per call,
// failures that name the path and keep errno, and new folders whose names are synced into their parents.
#include "core/posix_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/folder_syncs.h"
#include "../support/scratch.h"
#include "../support/snapshot_reads.h"
#include "core/errors.h"
#include "../support/sanitizers.h"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  core::UniqueFd read_end;
  core::UniqueFd write_end;
};

TEST(PosixIo, WholeTransfersSurviveShortReadsAndWrites) {
  // 1 MiB through a pipe of 64 KiB: every write and read call moves only part of it.
  const std::string data = pattern(1 << 20);
  Pipe pipe;
  std::thread writer([&] {
    core::write_all(pipe.write_end.get(), data, "the pipe");
    pipe.write_end.close("the pipe");
  });
  std::string got(data.size() + 10, '\0');
  const size_t n = core::read_full(pipe.read_end.get(), got.data(), got.size(), "the pipe");
  writer.join();
  got.resize(n);
  EXPECT_EQ(n, data.size());  // less than asked: the file ended
  EXPECT_EQ(got, data);
}

TEST(PosixIo, FailuresNameThePathAndKeepErrno) {
  Pipe pipe;
  const struct {
    const char* name;
    std::function<void()> call;
    std::string text;
    int err;
  } cases[] = {
      {"write to the read end", [&] { core::write_all(pipe.read_end.get(), "x", "/a/b"); },
       "Cannot write /a/b: " + core::errno_text(EBADF), EBADF},
      {"read from the write end", [&] {
         char c;
         core::read_full(pipe.write_end.get(), &c, 1, "/c");
       },
       "Cannot read /c: " + core::errno_text(EBADF), EBADF},
      {"open of a missing file", [] { core::open_file("/nonexistent/varnelo", O_RDONLY); },
       "Cannot open /nonexistent/varnelo: " + core::errno_text(ENOENT), ENOENT},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const core::OsError& e) {
      EXPECT_EQ(std::string(e.what()), c.text) << c.name;
      EXPECT_EQ(e.error_number(), c.err) << c.name;
    }
  }
}

// Waits (1 ms steps) until `condition` holds; false after a minute.
bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// True while the thread sleeps in the kernel (state "S" in its /proc stat line).
bool sleeping(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

std::atomic<int> g_interrupts{0};

// A signal whose handler was installed without SA_RESTART makes a blocked open fail with EINTR; each
// open of the layer opens again instead. The opens wait in a FIFO's open until its writer comes, and
// are interrupted three times meanwhile, each time once they wait again.
TEST(PosixIo, OpensAreMadeAgainWhenASignalInterruptsThem) {
  const test_support::ScratchDir folder{"varnelo-posix-io"};
  const std::string fifo = folder / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const core::UniqueFd dir = core::open_file(folder.path(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  struct sigaction action {}, previous {};
  action.sa_handler = [](int) { ++g_interrupts; };
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const struct {
    const char* name;
    std::function<core::UniqueFd()> open;
    bool interruptible;  // whether this build delivers a signal to a thread blocked in the call
  } cases[] = {
      {"open_retrying", [&] { return core::open_retrying(fifo, O_RDONLY | O_CLOEXEC); }, true},
      {"openat_retrying", [&] { return core::openat_retrying(dir.get(), "fifo", O_RDONLY | O_CLOEXEC); },
       !test_support::kThreadSanitized},
      {"open_file", [&] { return core::open_file(fifo, O_RDONLY | O_CLOEXEC); }, true},
  };
  for (const auto& c : cases) {
    if (!c.interruptible) continue;
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    core::UniqueFd opened;
    int err = 0;
    std::thread reader([&] {
      tid = ::gettid();
      try {
        opened = c.open();
        err = errno;
      } catch (const core::OsError& e) {
        err = e.error_number().value_or(0);
      }
      done = true;
    });
    int delivered = 0;
    for (int k = 0; k < 3 && !done; ++k) {
      if (!wait_until([&] { return done || (tid != 0 && sleeping(tid)); })) break;
      const int before = g_interrupts;
      ::pthread_kill(reader.native_handle(), SIGUSR1);
      if (wait_until([&] { return g_interrupts > before; })) ++delivered;
    }
    // The writer lets a waiting open through; with no open waiting it is refused (ENXIO).
    core::UniqueFd writer;
    wait_until([&] { return done || (writer = core::open_retrying(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC)).valid(); });
    reader.join();
    EXPECT_EQ(delivered, 3) << c.name;
    EXPECT_TRUE(opened.valid()) << c.name << ": " << core::errno_text(err);
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST(PosixIo, SyncAndCloseReportsTheSyncAndClosesAnyway) {
  Pipe pipe;
  const int number = pipe.write_end.get();
  try {
    core::sync_and_close(pipe.write_end, "the pipe");  // a pipe cannot be synced
    ADD_FAILURE() << "no error";
  } catch (const core::OsError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot sync the pipe: " + core::errno_text(EINVAL));
  }
  EXPECT_FALSE(pipe.write_end.valid());
  EXPECT_EQ(::fcntl(number, F_GETFD), -1);  // the descriptor is gone
}

// A file system and the kernel's clock as a snapshot sees them, simulated (the file's bytes stay real):
// time passes only while the snapshot waits. The tick clock moves once every 10 ms (the slowest tick
// a kernel has), 1 ms past each hundredth of a second, so that at each whole second it trails the time
// by 9 ms. The file system stamps a change with the tick clock's time, `ahead` of it, rounded down to
// its step. Another program's rewrite of the file moves its ctime only when its stamp is not the one
// of the change before.
class SimulatedFileSystem {
 public:
  static constexpr int64_t kMillisecond = 1'000'000;
  static constexpr int64_t kSecond = 1'000'000'000;

  // `step`: 1 for nanoseconds (ext4, tmpfs), 2 s for FAT's even seconds. The file was last changed
  // just now, at a tick.
  SimulatedFileSystem(int64_t step, int64_t ahead) : step_(step), ahead_(ahead), stamp_(stamp_now()) {
    core::set_snapshot_clock_for_testing({
        [this] { return tick_clock(); },
        [this](int64_t wait) { time_ += wait; },
        [this](struct stat& st) { st.st_ctim = st.st_mtim = timespec{stamp_ / kSecond, stamp_ % kSecond}; },
    });
  }
  ~SimulatedFileSystem() { core::set_snapshot_clock_for_testing({}); }
  SimulatedFileSystem(const SimulatedFileSystem&) = delete;
  SimulatedFileSystem& operator=(const SimulatedFileSystem&) = delete;

  void rewrite() { stamp_ = stamp_now(); }

 private:
  static constexpr int64_t kTick = 10 * kMillisecond;
  static constexpr int64_t kTickPhase = 1 * kMillisecond;

  int64_t tick_clock() const { return time_ - (time_ - kTickPhase) % kTick; }
  int64_t stamp_now() const {
    const int64_t clock = tick_clock() + ahead_;
    return clock - clock % step_;
  }

  const int64_t step_;
  const int64_t ahead_;
  int64_t time_ = 1'700'000'000 * kSecond + kTickPhase;
  int64_t stamp_;  // the last change's
};

// Another program rewrites a file over and over, and each read of it crosses a rewrite at the same
// point. Where a rewrite falls within the file system's step and the clock's tick of the one before, it
// leaves the file's size and times as they were, so two reads that agree are not enough: a snapshot
// holds the file as it was at one moment or says it kept changing, never a mix, on a file system that
// stamps nanoseconds, on one that keeps whole seconds (FAT's even seconds, the longest step, with the
// clock's tick trailing), and where the file system's clock runs ahead of ours (a network file
// system's; or ours was set back). Once the file is left alone, it is read whole where the clock
// passes its ctime within the snapshot's patience.
TEST(PosixIo, ASnapshotIsTheFileAtOneMomentOrSaysItKeptChanging) {
  test_support::ScratchDir dir;
  const std::string path = dir / "photo";
  const std::string first = pattern(200000);
  std::string second = first;
  for (size_t i = second.size() / 4; i < second.size(); ++i) second[i] = static_cast<char>(~second[i]);
  test_support::write_file(path, first);
  using Outcome = core::FileSnapshot::Outcome;
  constexpr int64_t kSecond = SimulatedFileSystem::kSecond;
  constexpr int kWithoutPause = 1000;
  struct Case {
    const char* name;
    int64_t step;
    int64_t ahead;
    int rewritten_passes;  // the passes over the file, from the first, that cross a rewrite
    Outcome outcome;
  };
  const Case cases[] = {
      {"nanoseconds, rewritten without pause", 1, 0, kWithoutPause, Outcome::changed},
      {"nanoseconds, left alone after the first two reads", 1, 0, 2, Outcome::read},
      {"whole seconds, rewritten without pause", 2 * kSecond, 0, kWithoutPause, Outcome::changed},
      {"whole seconds, left alone after the first two reads", 2 * kSecond, 0, 2, Outcome::read},
      {"a clock a second ahead, left alone after the first two reads", 1, kSecond, 2, Outcome::read},
      {"a clock an hour ahead, left alone after the first two reads", 1, 3600 * kSecond, 2, Outcome::changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedFileSystem simulated(c.step, c.ahead);
    int rewritten = 0;
    const test_support::SnapshotReads reads(second, [&](int pass) -> std::optional<size_t> {
      if (pass > c.rewritten_passes) return std::nullopt;
      if (pass > rewritten) simulated.rewrite(), rewritten = pass;  // asked again for each piece of a pass
      return first.size() / 2;
    });
    const core::FileSnapshot snapshot = core::snapshot_regular_file(path, first.size());
    EXPECT_EQ(int(snapshot.outcome), int(c.outcome));
    EXPECT_TRUE(snapshot.view() == (c.outcome == Outcome::read ? first : ""))
        << "a snapshot of " << snapshot.length << " bytes that is not the file's";
  }
}

// Where the file system's clock moves once a tick, another program's rewrite of the same size within
// one tick leaves the file's size and times as they were: only the bytes tell a read it crosses (the
// start of one version, the rest of the other) from the file as it was at one moment.
TEST(PosixIo, ASnapshotTellsATornReadByItsContentAlone) {
  test_support::ScratchDir dir;
  const std::string path = dir / "photo";
  const std::string first = pattern(200000);
  std::string second = first;
  for (size_t i = second.size() / 4; i < second.size(); ++i) second[i] = static_cast<char>(~second[i]);
  test_support::write_file(path, first);
  const size_t half = first.size() / 2;
  using Outcome = core::FileSnapshot::Outcome;
  const auto torn_once = [&](int pass) { return pass == 1 ? std::optional<size_t>(half) : std::nullopt; };
  const auto always_second = [](int) { return std::optional<size_t>(0); };
  // Another program rewrites the file during the first read, and both reads of that attempt cross a
  // rewrite at the same point: they agree, and only the file's ctime, moved by the rewrite, tells.
  const auto torn_twice_alike = [&](int pass) {
    if (pass == 1) test_support::write_file(path, first);
    return pass <= 2 ? std::optional<size_t>(half) : std::nullopt;
  };
  // A caller that knows what the file holds (the copy it verified) checks each read against it.
  const core::SnapshotCheck is_first = [&](std::string_view content) { return content == first; };
  struct Case {
    const char* name;
    std::function<std::optional<size_t>(int pass)> tear_at;  // where a read hands back the second version
    core::SnapshotCheck check;
    Outcome outcome;
    std::string kept;
  };
  const Case cases[] = {
      {"the first read crosses a rewrite", torn_once, {}, Outcome::read, first},
      {"the first read crosses a rewrite, checked", torn_once, is_first, Outcome::read, first},
      {"both reads cross a rewrite at the same point", torn_twice_alike, {}, Outcome::read, first},
      {"every read crosses one, each at another point",
       [&](int pass) { return std::optional<size_t>(half + size_t(pass) * 4096); }, {}, Outcome::changed, ""},
      {"the file holds the second version", always_second, {}, Outcome::read, second},
      {"the file holds the second version, checked for the first", always_second, is_first, Outcome::changed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::SnapshotReads reads(second, c.tear_at);
    const core::FileSnapshot snapshot = core::snapshot_regular_file(path, first.size(), c.check);
    EXPECT_EQ(int(snapshot.outcome), int(c.outcome));
    EXPECT_TRUE(snapshot.view() == c.kept) << "a snapshot of " << snapshot.length << " bytes that is not the file's";
  }
}

// --- Folders -----------------------------------------------------------------------------------

namespace fs = std::filesystem;
using test_support::FolderSyncs;
using test_support::ScratchDir;

TEST(PosixIo, CreateFoldersSyncsTheParentOfEachFolderItMakes) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;  // folders there before, under the scratch folder
    std::string make;
    std::vector<std::string> made;  // the folders it makes, in order
  };
  const Case cases[] = {
      {"three new levels", {}, "a/b/c", {"a", "a/b", "a/b/c"}},
      {"the first level there", {"a"}, "a/b/c", {"a/b", "a/b/c"}},
      {"every level there", {"a/b/c"}, "a/b/c", {}},
      {"empty and dot components", {"a"}, "a/./b//c/", {"a/b", "a/b/c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    for (const auto& folder : c.existing) fs::create_directories(root / folder);
    FolderSyncs syncs;
    core::create_folders(root / c.make);
    EXPECT_TRUE(fs::is_directory(root / c.make));
    std::vector<std::string> parents;
    for (const auto& folder : c.made) {
      parents.push_back(fs::path(root / folder).parent_path().string());
      EXPECT_TRUE(syncs.synced_holding(root / folder)) << folder;
    }
    EXPECT_EQ(syncs.folders(), parents);
  }
}

TEST(PosixIo, CreateFoldersReportsWhatStopsIt) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&, FolderSyncs&)> arrange;
    std::string make;
    std::string text;  // after the scratch folder's path
    int err;
  };
  const Case cases[] = {
      {"a file in the way", [](const ScratchDir& r, FolderSyncs&) { test_support::write_file(r / "a", "x"); },
       "a/b", "Cannot create the folder {}/a/b: " + core::errno_text(ENOTDIR), ENOTDIR},
      {"a file at the folder", [](const ScratchDir& r, FolderSyncs&) { test_support::write_file(r / "a", "x"); },
       "a", "Cannot create the folder {}/a: " + core::errno_text(ENOTDIR), ENOTDIR},
      {"the parent of a new folder cannot be synced",
       [](const ScratchDir& r, FolderSyncs& syncs) { syncs.fail(r / "a"); }, "a/b/c",
       "Cannot sync the folder {}/a: " + core::errno_text(EIO), EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir root;
    FolderSyncs syncs;
    c.arrange(root, syncs);
    std::string text = c.text;
    text.replace(text.find("{}"), 2, root.path());
    try {
      core::create_folders(root / c.make);
      ADD_FAILURE() << "no error";
    } catch (const core::OsError& e) {
      EXPECT_EQ(std::string(e.what()), text);
      EXPECT_EQ(e.error_number(), c.err);
    }
  }
}

TEST(PosixIo, SyncFolderNamesTheFolderItCannotSync) {
  ScratchDir root;
  test_support::write_file(root / "file", "x");
  const struct {
    std::string path;
    int err;
  } cases[] = {{"/nonexistent/varnelo", ENOENT}, {root / "file", ENOTDIR}};
  for (const auto& c : cases) {
    try {
      core::sync_folder(c.path);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const core::OsError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot sync the folder " + c.path + ": " + core::errno_text(c.err));
      EXPECT_EQ(e.error_number(), c.err);
    }
  }
  EXPECT_NO_THROW(core::sync_folder(root.path()));
}

// A file system that cannot sync folders (its fsync of a folder answers EINVAL or ENOTSUP) leaves their
// names to itself, as a folder the process may not read does: no error, and new folders are still made.
// A disk's error stays the sync's failure.
TEST(PosixIo, AFolderSyncTheFileSystemCannotDoIsLeftToItButADiskErrorIsNot) {
  const struct {
    int answer;  // of the folder's fsync; 0: the real one
    std::optional<core::FolderSync> outcome;  // none: the sync fails
  } cases[] = {{0, core::FolderSync::synced},
               {EINVAL, core::FolderSync::not_supported},
               {ENOTSUP, core::FolderSync::not_supported},
               {EIO, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(core::errno_text(c.answer));
    ScratchDir root;
    FolderSyncs syncs;
    syncs.fail_every_folder(c.answer);
    if (c.outcome) {
      EXPECT_EQ(core::sync_folder(root.path()), *c.outcome);
      EXPECT_NO_THROW(core::create_folders(root / "a/b"));
      EXPECT_TRUE(fs::is_directory(root / "a/b"));
      continue;
    }
    try {
      core::sync_folder(root.path());
      ADD_FAILURE() << "no error";
    } catch (const core::OsError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot sync the folder " + root.path() + ": " + core::errno_text(EIO));
      EXPECT_EQ(e.error_number(), EIO);
    }
  }
}

// A folder one may write into but not read (mode 0300, a drop box) cannot be opened to be synced; it
// must still take new files and folders.
TEST(PosixIo, AFolderThatMayNotBeReadStillTakesNewFolders) {
  ScratchDir root;
  const std::string box = root / "box";
  fs::create_directories(box);
  ASSERT_EQ(::chmod(box.c_str(), 0300), 0);
  const auto body = [&] {
    try {
      core::sync_folder(box);
      core::create_folders(box + "/a/b");
      return fs::is_directory(box + "/a/b") ? 0 : 1;
    } catch (...) {
      return 2;
    }
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(body(), 0);
    return;
  }
  // The superuser reads every folder: a child that is the user "nobody" (65534) is not.
  ASSERT_EQ(::chmod(root.path().c_str(), 0711), 0);
  ASSERT_EQ(::chown(box.c_str(), 65534, 65534), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(body());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
