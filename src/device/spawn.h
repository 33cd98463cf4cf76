// Device child processes: a fresh start of the program itself (/proc/self/exe) in device-child mode,
// its end of a close-on-exec socket pair at descriptor 3, every other descriptor but 0 to 2 closed.
//
// Every child started here is kept in a process-wide list until it has been reaped, so that
//  - a child whose session did not wait for it is reaped later (at the next start, or at exit), and
//  - end_all_children() can end whatever still runs before the program exits.
// The child ends by itself at the end of file on its channel, so it does not outlive a parent that dies.
// Children are killed through a pidfd; this module never waits for a process it did not start.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>

namespace wirehand {

// The hidden first argument of a device child, and the descriptor of its channel.
inline constexpr const char* kDeviceChildFlag = "--varnelo-device-child";
inline constexpr int kChildChannelFd = 3;
// The child's process name (argv[0] and the kernel's comm).
inline constexpr const char* kDeviceChildName = "Varnelo-device";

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

 private:
  const pid_t pid_;
  const int pidfd_;  // -1 where the kernel has no pidfds; the pid is safe to use until reaped
  std::mutex mutex_;
  bool reaped_ = false;  // guarded by mutex_
};

// A started child and the parent's end of its channel (close-on-exec, owned by the caller).
struct SpawnedChild {
  std::shared_ptr<ChildProcess> process;
  int channel_fd = -1;
};

// Starts /proc/self/exe as "Varnelo-device" with the hidden argument and the binding's name.
// Throws core::OsError when the socket pair or the process cannot be made; nothing is left behind then.
SpawnedChild spawn_device_child(const std::string& binding);

// Kills every child still running, waits briefly for them and reaps them. The program calls this
// once before it exits; afterwards nothing of the device side runs any more.
void end_all_children();

// Reaps the children in the process-wide list that have ended. Called at each start.
void reap_finished_children();

}  // namespace wirehand
