// The POSIX file layer: whole transfers over pipes that move at most a pipe's worth per call,
// failures that name the path and keep errno, and new folders whose names are synced into their parents.
#include "core/posix_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/folder_syncs.h"
#include "../support/scratch.h"
#include "core/errors.h"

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
