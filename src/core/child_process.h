// Child processes of the program: a fresh start of the program itself (/proc/self/exe) in one of its
// child modes, named by a hidden first argument that every main() checks before anything else. The
// child's end of a close-on-exec socket pair is its descriptor 3; its standard input is /dev/null, and
// every other descriptor is closed (see ChildStart for its standard output and error).
//
// A program is started only under core::environment_mutex() (see environment.h). Every child started
// here is kept in a process-wide list until it has been reaped, so that
//  - a child that its owner did not wait for is reaped later (at the next start, or at exit), and
//  - end_all_children() can end whatever still runs before the program exits.
// Children are killed through a pidfd; this module never waits for a process it did not start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace core {

// The descriptor of a child's end of its channel.
inline constexpr int kChildChannelFd = 3;

// One started child. Thread-safe: kill, reap and wait may run on several threads at once.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int pidfd);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child if it still runs and reaps it if it has ended; a child that has not ended yet is
  // reaped later from the process-wide list.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Sends SIGKILL unless the child has been reaped. Harmless on a child that has ended.
  void kill();
  // Reaps the child if it has ended; true once it has been reaped. Never blocks.
  bool try_reap();
  // Waits up to seconds for the child to end, then reaps it; true when it has been reaped.
  bool wait_for(double seconds);
  // The status waitpid gave when the child was reaped (WIFEXITED, WTERMSIG, ...); 0 before that.
  int status();

 private:
  const pid_t pid_;
  const int pidfd_;  // -1 where the kernel has no pidfds; the pid is safe to use until reaped
  std::mutex mutex_;
  bool reaped_ = false;  // guarded by mutex_
  int status_ = 0;       // guarded by mutex_
};

// How to start a child.
struct ChildStart {
  // argv[0], which is also the process name the child gives itself.
  std::string name;
  // argv[1] on: the hidden flag first.
  std::vector<std::string> arguments;
  // "NAME=value" entries the child's environment has besides the program's own; one of a name the
  // program's environment has replaces that entry for the child.
  std::vector<std::string> environment;
  // SO_SNDBUF of both ends of the channel; 0 leaves the system's own.
  int channel_buffer_bytes = 0;
  // The child's standard output and error: the parent's own, or /dev/null for its standard output
  // with only its standard error shared (where a crashing library writes its last words).
  enum class Output { inherited, errors_only };
  Output output = Output::inherited;
  // The beginnings of the errors a failed start throws ("Creating the device channel").
  std::string channel_failure;
  std::string start_failure;
};

// A started child and the parent's end of its channel (close-on-exec, owned by the caller).
struct SpawnedChild {
  std::shared_ptr<ChildProcess> process;
  int channel_fd = -1;
};

// Starts /proc/self/exe as `start` says. Throws core::OsError (start.channel_failure or
// start.start_failure, then the system's reason) when the socket pair or the process cannot be made;
// nothing is left behind then.
SpawnedChild spawn_child(const ChildStart& start);

// Kills every child still running, waits briefly for them and reaps them. The program calls this
// once before it exits.
void end_all_children();

// Reaps the children in the process-wide list that have ended. Called at each start.
void reap_finished_children();

}  // namespace core
