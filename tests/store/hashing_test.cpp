/*
 * Checks the SHA-256 of a file, read block by block, with an optional hook that runs once for each
 * started mebibyte. The tests write files into a temporary folder and compare digests with known
 * values or with the output of the sha256sum program. The hook is also the way to cancel: an error
 * thrown from it ends the hashing, reaches the caller and leaves no descriptor open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/errors.h"
#include "store/ledgermoss.h"
#include "store_test_support.h"

namespace {

using store_test::TempDir;
using store_test::write_file;

struct HookCase {
  size_t size;
  int expected_calls;
};

class HookCallCount : public ::testing::TestWithParam<HookCase> {};

TEST_P(HookCallCount, HookRunsOncePerStartedMebibyte) {
  TempDir dir;
  const std::string path = dir / "f.bin";
  write_file(path, std::string(GetParam().size, 'x'));
  int calls = 0;
  ledgermoss::file_sha256(path, [&] { ++calls; });
  EXPECT_EQ(calls, GetParam().expected_calls);
}

// The count is the size divided by 1048576 and rounded up: 1048576 gives 1, one byte more gives 2,
// and an empty file gives 0.
INSTANTIATE_TEST_SUITE_P(Sizes, HookCallCount,
                         ::testing::Values(HookCase{0, 0}, HookCase{1, 1}, HookCase{1048575, 1},
                                           HookCase{1048576, 1}, HookCase{1048577, 2},
                                           HookCase{3 * 1048576, 3}, HookCase{3 * 1048576 + 5, 4}));

TEST(FileSha256, MatchesKnownDigests) {
  TempDir dir;
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  EXPECT_EQ(ledgermoss::file_sha256(dir / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ledgermoss::file_sha256(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileSha256, DigestSpansBlockBoundary) {
  // A file of more than one block hashes as one stream.
  TempDir dir;
  std::string bytes(1048576 + 3, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  write_file(dir / "two", bytes);
  // sha256sum gives an independent digest; it writes the file name after the digest, hence the cut
  // to 64 hex digits below.
  const std::string command = "sha256sum " + (dir / "two") + " > " + (dir / "sum");
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ledgermoss::file_sha256(dir / "two"), store_test::read_file(dir / "sum").substr(0, 64));
}

int open_descriptor_count() {
  // The iterator's own descriptor is counted too, in both calls alike, so the comparison holds.
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(FileSha256, HookErrorPassesThroughAndClosesTheFile) {
  TempDir dir;
  write_file(dir / "f", std::string(10, 'a'));
  const int before = open_descriptor_count();
  int calls = 0;
  EXPECT_THROW(ledgermoss::file_sha256(dir / "f",
                                       [&] {
                                         ++calls;
                                         throw core::TransferCancelled();
                                       }),
               core::TransferCancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST(FileSha256, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  // A plain open of a FIFO for reading waits for a writer, and /dev/zero has no end, so without
  // the type check the test would hang instead of failing.
  for (const std::string& path : {dir / "fifo", dir / "folder", std::string("/dev/zero"), dir / "missing"}) {
    SCOPED_TRACE(path);
    try {
      ledgermoss::file_sha256(path);
      ADD_FAILURE() << "no error";
    } catch (const core::OsError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(FileSha256, FollowsLinks) {
  TempDir dir;
  write_file(dir / "real", "abc");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(ledgermoss::file_sha256(dir / "link"), ledgermoss::file_sha256(dir / "real"));
}

}  // namespace
