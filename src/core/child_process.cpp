#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <string_view>
#include <thread>

#include "core/environment.h"
#include "core/errors.h"
#include "core/posix_io.h"
#include "core/text.h"
#include "core/threads.h"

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

bool names_one_of(std::string_view entry, const std::vector<std::string>& names) {
  const std::string_view name = name_of(entry);
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return name_of(n) == name; });
}

// The environment the child gets: the program's own entries it keeps, then `start.environment`. Read
// under the environment's lock, like the start itself.
std::vector<std::string> child_environment(const ChildStart& start) {
  const bool inherited = start.environment_kind == ChildStart::Environment::inherited;
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (names_one_of(*entry, start.environment)) continue;  // replaced
    if (inherited || names_one_of(*entry, start.kept_environment)) entries.emplace_back(*entry);
  }
  entries.insert(entries.end(), start.environment.begin(), start.environment.end());
  return entries;
}

// The one thread that starts every child (see the header), and the starts it has yet to make.
class Starter {
 public:
  // Runs `job` on the starter thread and returns when it has run; passes on what it throws.
  void run(const std::function<void()>& job) {
    Job mine{job};
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!started_) {
        // Without its thread no child is started: none could be tied to the program.
        core::start_thread("child-starter", [this] { serve(); }).detach();
        started_ = true;
      }
      jobs_.push_back(&mine);
    }
    wake_.notify_all();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [&] { return mine.done; });
    if (mine.error) std::rethrow_exception(mine.error);
  }

 private:
  struct Job {
    const std::function<void()>& body;
    bool done = false;
    std::exception_ptr error;
  };

  [[noreturn]] void serve() {
    for (;;) {
      Job* job = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = jobs_.front();
        jobs_.pop_front();
      }
      std::exception_ptr error;
      try {
        job->body();
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->error = error;
        job->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;  // guarded by mutex_
  bool started_ = false;   // guarded by mutex_
};

Starter& starter() {
  // Never destroyed: its thread runs until the process ends. A process made by fork() without exec (a
  // test's) has none of its parent's threads, and its copy of the parent's starter may hold a lock or
  // a waiter that no thread of its own will ever release: it makes a starter of its own.
  static std::mutex mutex;
  static Starter* instance = nullptr;
  static pid_t owner = 0;
  const std::lock_guard<std::mutex> lock(mutex);
  if (instance == nullptr || owner != ::getpid()) {
    instance = new Starter;
    owner = ::getpid();
  }
  return *instance;
}

std::atomic<ChildErrorsHook> g_child_errors_hook{nullptr};

std::vector<char*> pointers_to(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, bool ends_with_program)
    : pid_(pid), pidfd_(pidfd), ends_with_program_(ends_with_program) {}

ChildProcess::~ChildProcess() {
  if (ends_with_program_) kill();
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
    rusage usage{};
    pid_t r;
    do {
      r = ::wait4(pid_, &status, WNOHANG, &usage);
    } while (r < 0 && errno == EINTR);
    // ECHILD: the child is gone already (SIGCHLD ignored, or reaped by someone who waits for any child).
    if (r == 0 || (r < 0 && errno != ECHILD)) return false;
    reaped_ = true;
    if (r > 0) {
      status_ = status;
      cpu_seconds_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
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

double ChildProcess::cpu_seconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return cpu_seconds_;
}

namespace {

// The pipes of one start: the parent's ends are handed out, the child's closed once it runs.
struct StartPipes {
  UniqueFd parent_channel, child_channel, errors_read, errors_write;
};

StartPipes make_pipes(const ChildStart& start) {
  StartPipes pipes;
  if (start.program.empty()) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw os_error(start.channel_failure, errno);
    pipes.parent_channel.reset(ends[0]);
    pipes.child_channel.reset(ends[1]);
    if (start.channel_buffer_bytes > 0) {
      // The kernel may grant less (net.core.wmem_max); that only costs speed.
      for (int fd : ends)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &start.channel_buffer_bytes, sizeof start.channel_buffer_bytes);
    }
  }
  if (start.output == ChildStart::Output::errors_captured) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw os_error(start.channel_failure, errno);
    pipes.errors_read.reset(ends[0]);
    pipes.errors_write.reset(ends[1]);
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  }
  return pipes;
}

// posix_spawn's error number, 0 when the child runs.
int start_process(const ChildStart& start, const StartPipes& pipes, pid_t& pid) {
  FileActions actions;
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && start.output != ChildStart::Output::inherited)
    rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
  // dup2 clears close-on-exec on the copy (also when the descriptor already has that number).
  if (rc == 0 && pipes.errors_write) rc = posix_spawn_file_actions_adddup2(actions.get(), pipes.errors_write.get(), 2);
  int first_closed = 3;
  if (rc == 0 && pipes.child_channel) {
    rc = posix_spawn_file_actions_adddup2(actions.get(), pipes.child_channel.get(), kChildChannelFd);
    first_closed = kChildChannelFd + 1;
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), first_closed);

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
  if (rc != 0) return rc;

  std::vector<std::string> words;
  words.push_back(start.name);
  words.insert(words.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> argv = pointers_to(words);
  const std::lock_guard<std::mutex> environment(environment_mutex());
  std::vector<std::string> entries;
  std::vector<char*> envp;
  char** env = environ;
  if (start.environment_kind == ChildStart::Environment::named || !start.environment.empty()) {
    entries = child_environment(start);
    envp = pointers_to(entries);
    env = envp.data();
  }
  if (start.program.empty()) return ::posix_spawn(&pid, "/proc/self/exe", actions.get(), attr.get(), argv.data(), env);
  return ::posix_spawnp(&pid, start.program.c_str(), actions.get(), attr.get(), argv.data(), env);
}

}  // namespace

SpawnedChild spawn_child(const ChildStart& start) {
  reap_finished_children();
  StartPipes pipes = make_pipes(start);
  pid_t pid = -1;
  int rc = 0;
  try {
    starter().run([&] { rc = start_process(start, pipes, pid); });
  } catch (const ThreadStartError& e) {
    throw os_error(start.start_failure, e.error_number().value_or(EAGAIN));
  }
  if (rc != 0) throw os_error(start.start_failure, rc);

  auto process = std::make_shared<ChildProcess>(pid, open_pidfd(pid), start.ends_with_program);
  {
    ChildList& list = child_list();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.children.push_back(process);
  }
  return SpawnedChild{std::move(process), pipes.parent_channel.release(), pipes.errors_read.release()};
}

void end_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The program may have ended before the request was made: the child then has another parent.
  if (::getppid() != parent) ::_exit(3);
}

void reap_finished_children() {
  for (const auto& child : listed_children()) child->try_reap();
}

void end_all_children() {
  auto children = listed_children();
  std::erase_if(children, [](const auto& child) { return !child->ends_with_program(); });
  for (const auto& child : children) child->kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (const auto& child : children) {
    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    child->wait_for(std::max(left, 0.0));
  }
}

ChildErrors::ChildErrors(int fd) : fd_(fd) {}

ChildErrors::~ChildErrors() { close_fd(fd_); }

bool ChildErrors::drain() {
  if (fd_ < 0) return false;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, block, sizeof block);
    if (n > 0) {
      const size_t room = kMaxChildErrorLine - std::min(kMaxChildErrorLine, kept_.size());
      kept_.append(block, std::min(room, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) > room) cut_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close_fd(fd_);  // end of file, or a pipe that failed
    fd_ = -1;
    return false;
  }
}

std::string ChildErrors::line() const {
  std::string text = strip(kept_);
  if (text.empty()) return "";
  // One line: every line break shows as its control picture.
  return display_text(cut_ ? text + "\xe2\x80\xa6" : text, kMaxChildErrorLine);
}

ChildErrorsHook set_child_errors_hook(ChildErrorsHook hook) { return g_child_errors_hook.exchange(hook); }

void report_child_errors(const std::string& child_name, const std::string& line) noexcept {
  if (line.empty()) return;
  try {
    if (const ChildErrorsHook hook = g_child_errors_hook.load()) {
      hook(child_name, line);
    } else {
      const std::string text = child_name + " wrote: " + line + "\n";
      (void)!::write(2, text.data(), text.size());
    }
  } catch (...) {
  }
}

}  // namespace core
