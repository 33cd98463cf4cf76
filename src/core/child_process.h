// Child processes of the program. Most are a fresh start of the program itself (/proc/self/exe) in
// one of its child modes, named by a hidden first argument that every main() checks before anything
// else, with a channel: the child's end of a close-on-exec socket pair is its descriptor 3. Another
// program (ChildStart::program) is started without a channel. Every child's standard input is
// /dev/null, every other descriptor it would inherit is closed, and the signals a parent may have
// caught or ignored are back at their defaults.
//
// A program is started only under core::environment_mutex() (see environment.h). Every child started
// here is kept in a process-wide list until it has been reaped, so that
//  - a child that its owner did not wait for is reaped later (at the next start, or at exit), and
//  - end_all_children() can end whatever still runs before the program exits.
// Children are killed through a pidfd; this module never waits for a process it did not start.
//
// How a child ends with the program: every child is started by one thread, "child-starter", that
// runs as long as the program does. A child that calls end_with_parent() has asked the kernel to kill
// it when the thread that started it ends; since that thread ends only with the program (however the
// program ends: an exit, a crash, kill -9), so does the child. The kernel ties that request to the
// starting thread, not to its process, which is why no worker thread starts a child itself.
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
  ChildProcess(pid_t pid, int pidfd, bool ends_with_program);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills the child when it still runs and ends with the program, and reaps it if it has ended. The
  // process-wide list holds every child until it has been reaped, so this object is destroyed only
  // once its child has been reaped (or at exit).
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
  // The processor time (user and system, every thread) the child used, as the kernel counted it when
  // the child was reaped; 0 before that.
  double cpu_seconds();
  // Whether end_all_children() ends it (a program the person opened, such as a viewer, is left alone).
  bool ends_with_program() const { return ends_with_program_; }

 private:
  const pid_t pid_;
  const int pidfd_;  // -1 where the kernel has no pidfds; the pid is safe to use until reaped
  const bool ends_with_program_;
  std::mutex mutex_;
  bool reaped_ = false;      // guarded by mutex_
  int status_ = 0;           // guarded by mutex_
  double cpu_seconds_ = 0;   // guarded by mutex_
};

// How to start a child.
struct ChildStart {
  // Empty: the program itself, with a channel. Else the program to start (a bare name is looked up on
  // PATH), without a channel.
  std::string program;
  // argv[0], which is also the process name the child gives itself.
  std::string name;
  // argv[1] on: the hidden flag first.
  std::vector<std::string> arguments;
  // The child's environment: the program's own, "NAME=value" entries of `environment` replacing or
  // adding to it (Environment::inherited); or only `environment` and those entries of the program's
  // own whose names `kept_environment` lists (Environment::named), so that nothing else of the
  // person's session (display, session bus, agents, tokens) reaches the child.
  enum class Environment { inherited, named };
  Environment environment_kind = Environment::inherited;
  std::vector<std::string> environment;
  std::vector<std::string> kept_environment;
  // SO_SNDBUF of both ends of the channel; 0 leaves the system's own.
  int channel_buffer_bytes = 0;
  // The child's standard output and error: the parent's own (inherited); /dev/null for its standard
  // output with its standard error shared (errors_only); or /dev/null for its standard output and a
  // pipe of its own for its standard error, whose other end the caller reads (errors_captured, see
  // SpawnedChild::errors_fd), so that the child never holds a descriptor of the program's own files.
  enum class Output { inherited, errors_only, errors_captured };
  Output output = Output::inherited;
  // False for a program the person opened: end_all_children() leaves it running.
  bool ends_with_program = true;
  // The beginnings of the errors a failed start throws ("Creating the device channel").
  std::string channel_failure;
  std::string start_failure;
};

// A started child and the parent's ends of its pipes (close-on-exec, owned by the caller).
struct SpawnedChild {
  std::shared_ptr<ChildProcess> process;
  int channel_fd = -1;  // -1 for a program started without a channel
  int errors_fd = -1;   // Output::errors_captured: the child's standard error, to read (non-blocking)
};

// Starts the child as `start` says, on the "child-starter" thread. Throws core::OsError
// (start.channel_failure or start.start_failure, then the system's reason) when a pipe or the process
// cannot be made; nothing is left behind then.
SpawnedChild spawn_child(const ChildStart& start);

// Child side: asks the kernel to kill the calling process with SIGKILL when the program that started
// it ends (see above), and ends the process at once (_exit(3)) when that program has ended already.
// `parent` is the program's process id, which it passes to the child. A change of the process's user
// or group ids cancels the request: call this after any such change.
void end_with_parent(pid_t parent);

// Kills every child still running that ends with the program, waits briefly for them and reaps them.
// The program calls this once before it exits.
void end_all_children();

// Reaps the children in the process-wide list that have ended. Called at each start.
void reap_finished_children();

// Captured standard error of a child (ChildStart::Output::errors_captured): read without blocking as it
// comes, so that the child never waits on a full pipe; the first kMaxChildErrorLine bytes are kept and
// the rest is read and dropped.
class ChildErrors {
 public:
  static constexpr size_t kMaxChildErrorLine = 300;

  explicit ChildErrors(int fd);  // takes the descriptor
  ~ChildErrors();
  ChildErrors(const ChildErrors&) = delete;
  ChildErrors& operator=(const ChildErrors&) = delete;

  int fd() const { return fd_; }
  // Reads what the pipe holds now; false once the child's end is closed (or the pipe failed).
  bool drain();
  // What was kept, as one line: every control character and invalid byte shown as core::display_line
  // shows it, cut between characters; "" when the child wrote nothing.
  std::string line() const;

 private:
  int fd_;
  std::string kept_;
  bool cut_ = false;
};

// Receives the line of a child's standard error for the diagnostic log (name: the child's process name).
// The default writes it to the program's standard error; the diagnostics module installs one that logs it.
using ChildErrorsHook = void (*)(const std::string& child_name, const std::string& line);
ChildErrorsHook set_child_errors_hook(ChildErrorsHook hook);
// Hands a non-empty line to the installed hook. Never throws.
void report_child_errors(const std::string& child_name, const std::string& line) noexcept;

}  // namespace core
