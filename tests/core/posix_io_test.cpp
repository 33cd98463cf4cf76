// The POSIX file layer: whole transfers over pipes that move at most a pipe's worth per call, and
// failures that name the path and keep errno.
#include "core/posix_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
