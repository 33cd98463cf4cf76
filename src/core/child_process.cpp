#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "core/environment.h"
#include "core/errors.h"

extern char** environ;

namespace core {
namespace {

// Children that have not been reaped yet, so that none is forgotten.
struct ChildList {
  std::mutex mutex;
  std::vector<std::shared_ptr<ChildProcess>> children;
};

ChildList& child_list() {
  // Never destroyed: children may still be reaped while static destructors run.
  static ChildList* list = new ChildList;
  return *list;
}

void forget(const ChildProcess* process) {
  ChildList& list = child_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  std::erase_if(list.children, [process](const auto& p) { return p.get() == process; });
}

std::vector<std::shared_ptr<ChildProcess>> listed_children() {
  ChildList& list = child_list();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.children;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attr_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The program's environment with `added` in it, as the child gets it. Read under the environment's
// lock, like the start itself.
std::vector<std::string> environment_with(const std::vector<std::string>& added) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view name = name_of(*entry);
    if (std::none_of(added.begin(), added.end(), [&](const std::string& a) { return name_of(a) == name; }))
      entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

ChildProcess::~ChildProcess() {
  kill();
  try_reap();
  close_fd(pidfd_);
}

void ChildProcess::kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reaped_) return;
#ifdef SYS_pidfd_send_signal
  if (pidfd_ >= 0) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    return;
  }
#endif
  // Without a pidfd the pid is still safe: only this object reaps it, so it cannot have been reused.
  ::kill(pid_, SIGKILL);
}

bool ChildProcess::try_reap() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD: the child is gone already (SIGCHLD ignored, or reaped by someone who waits for any child).
    if (r == 0 || (r < 0 && errno != ECHILD)) return false;
    reaped_ = true;
    if (r > 0) status_ = status;
  }
  forget(this);
  return true;
}

bool ChildProcess::wait_for(double seconds) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  auto pause = milliseconds(1);
  while (!try_reap()) {
    const auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return false;
    if (pidfd_ >= 0) {
      // A pidfd turns readable when the process ends.
      pollfd p{pidfd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return try_reap();
    } else {
      std::this_thread::sleep_for(std::min<milliseconds>(pause, milliseconds(left)));
      pause = std::min(pause * 2, milliseconds(20));
    }
  }
  return true;
}

int ChildProcess::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

SpawnedChild spawn_child(const ChildStart& start) {
  reap_finished_children();

  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw os_error(start.channel_failure, errno);
  const int parent_end = ends[0];
  const int child_end = ends[1];
  if (start.channel_buffer_bytes > 0) {
    // The kernel may grant less (net.core.wmem_max); that only costs speed.
    for (int fd : ends) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &start.channel_buffer_bytes, sizeof start.channel_buffer_bytes);
  }

  FileActions actions;
  // dup2 clears close-on-exec on the copy (also when child_end already is 3); all else is closed.
  int rc = posix_spawn_file_actions_adddup2(actions.get(), child_end, kChildChannelFd);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && start.output == ChildStart::Output::errors_only)
    rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), kChildChannelFd + 1);

  SpawnAttributes attr;
  sigset_t none;
  sigemptyset(&none);
  // Default actions for the signals a parent may have caught or ignored; a decode child relies on
  // SIGXCPU ending it at its processor-time limit.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGXCPU})
    sigaddset(&defaults, sig);
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);

  pid_t pid = -1;
  if (rc == 0) {
    std::vector<std::string> words;
    words.push_back(start.name);
    words.insert(words.end(), start.arguments.begin(), start.arguments.end());
    std::vector<char*> argv = pointers_to(words);
    const std::lock_guard<std::mutex> environment(environment_mutex());
    std::vector<std::string> entries;
    std::vector<char*> envp;
    char** env = environ;
    if (!start.environment.empty()) {
      entries = environment_with(start.environment);
      envp = pointers_to(entries);
      env = envp.data();
    }
    rc = ::posix_spawn(&pid, "/proc/self/exe", actions.get(), attr.get(), argv.data(), env);
  }
  close_fd(child_end);
  if (rc != 0) {
    close_fd(parent_end);
    throw os_error(start.start_failure, rc);
  }

  auto process = std::make_shared<ChildProcess>(pid, open_pidfd(pid));
  {
    ChildList& list = child_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.children.push_back(process);
  }
  return SpawnedChild{std::move(process), parent_end};
}

void reap_finished_children() {
  for (const auto& child : listed_children()) child->try_reap();
}

void end_all_children() {
  const auto children = listed_children();
  for (const auto& child : children) child->kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (const auto& child : children) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    child->wait_for(std::max(left, 0.0));
  }
}

}  // namespace core
