#include "core/errors.h"
#include "core/event.h"
#include "core/threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>

using namespace core;

TEST(Threads, EscapingErrorGoesToHookWithFullName) {
  std::string seen_name, seen_text;
  auto previous = set_background_error_hook([&](const std::string& name, std::exception_ptr e) {
    seen_name = name;
    seen_text = error_text(e);
  });
  std::string inner_name;
  std::thread t = start_thread("transfer-coordinator", [&] {
    inner_name = current_thread_name();
    throw std::runtime_error("boom");
  });
  t.join();
  set_background_error_hook(previous);
  EXPECT_EQ(inner_name, "transfer-coordinator");
  EXPECT_EQ(seen_name, "transfer-coordinator");
  EXPECT_EQ(seen_text, "boom");
}

TEST(Threads, UnnamedThreadsGetNumberedNames) {
  std::string name;
  start_thread("", [&] { name = current_thread_name(); }).join();
  EXPECT_EQ(name.rfind("Thread-", 0), 0u) << name;
}

namespace {

// A process limit binds no root: a child of root that is to meet one first becomes the unprivileged
// user. True when that is possible here (or needless).
bool can_drop_root() {
  if (::geteuid() != 0) return true;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? 0 : 1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr const char* kNoThread =
    "The system could not start another thread: Resource temporarily unavailable. Close some programs and try again.";

// The death-test child: meets a process limit of none and leaves with 0 when start_thread reports it
// as it should (the text it saw goes to stderr).
[[noreturn]] void start_a_thread_under_a_process_limit() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(3);
  try {
    start_thread("refused", [] {}).join();
    std::fputs("a thread started\n", stderr);
  } catch (const ThreadStartError& e) {
    std::fprintf(stderr, "%s (errno %d)\n", e.what(), e.error_number().value_or(0));
    std::_Exit(e.message() == kNoThread && e.error_number() == EAGAIN ? 0 : 4);
  }
  std::_Exit(5);
}

}  // namespace

// Under a process limit the system gives no thread: start_thread says so in a sentence of its own, which
// no caller can take for a fault of the phone or of a file. In a death-test child, whose limit ends
// with it.
TEST(ThreadsDeathTest, AThreadTheSystemCannotGiveIsTheSystemsResourceError) {
  if (!can_drop_root()) GTEST_SKIP() << "this root cannot become an unprivileged user";
  EXPECT_EXIT(start_a_thread_under_a_process_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(EventTest, SetClearWait) {
  auto ev = make_event();
  EXPECT_FALSE(ev->is_set());
  EXPECT_FALSE(ev->wait_for(0.01));
  std::thread t = start_thread("setter", [ev] { ev->set(); });
  EXPECT_TRUE(ev->wait_for(5));
  t.join();
  ev->clear();
  EXPECT_FALSE(ev->is_set());
}
