// Session: the parent side of one device child. One session is one child process, which
// serves the session's requests one at a time over the session's channel.
//
// Thread-safety: every member may be called from any thread. call() serialises on the session's own
// request lock; shutdown() never takes it, so it wakes a call that waits on another thread at once.
// The object must outlive every call of its members (callers share it through shared_ptr).
//
// Every failure of call() is a core::NativeDeviceError:
//   "Device session closed"                                         the session was shut down; nothing sent
//   "Device request timed out. Reconnect your phone and try again."  no reply in time; session shut down
//   "Device connection ended"                                       the child has gone; session shut down
//   "Device channel ..."                                            corrupt reply or socket failure; shut down
//   the child's own text                                            a failure reply; the session keeps serving
//   "Device channel cannot carry ..."                               an argument that cannot travel; nothing
//                                                                   sent, the session keeps serving
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/device_api.h"
#include "core/value.h"
#include "device/channel.h"
#include "device/child.h"

namespace core {
class ChildProcess;
}

namespace wirehand {

inline constexpr const char* kSessionClosedText = core::kSessionClosedText;
inline constexpr const char* kTimedOutText = core::kTimedOutText;

class Session : public core::ServiceSocket {
 public:
  // Time limits of call(): every request, and a device listing (the child's start included).
  static constexpr double kDefaultTimeout = 20.0;
  static constexpr double kListingTimeout = 3.0;
  // How long close() waits for the child to end.
  static constexpr double kCloseWait = 0.5;

  // Starts a child that serves the binding registered under `binding`; does not wait for it to be
  // ready (the first request's time limit covers its start). A failure to start the child is thrown
  // as it is (core::OsError), not as NativeDeviceError.
  explicit Session(const std::string& binding = kNativeBinding);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends the child if it still runs and releases the channel.
  ~Session() override;

  // Sends one request and returns the payload of a successful reply, waiting at most `timeout`
  // seconds for the reply. Throws NativeDeviceError as listed above. With `target`, the reply's first
  // bytes value is received into the target's buffer (see BytesTarget) and is empty in the payload.
  core::Value call(const std::string& method, core::ValueList args = {}, double timeout = kDefaultTimeout,
                   BytesTarget* target = nullptr);

  // Ends the session at once: sets closed, then kills the child if it still runs. Never waits, never
  // touches the channel; repeating it is harmless. The argument (how to shut a socket down) is ignored.
  void shutdown();
  void shutdown(int how) override;

  // shutdown(), then waits up to kCloseWait for the child; closes the channel only when no request is in
  // flight at that moment (else the destructor does). Never sends anything; repeating it is harmless.
  void close();

  // Accepted and ignored: each request keeps the time limit of its call.
  void settimeout(double seconds) override;

  bool closed() const { return closed_.load(); }
  // The child's process id (for tests and diagnostics).
  pid_t child_pid() const;

 private:
  std::shared_ptr<core::ChildProcess> process_;
  std::atomic<bool> closed_{false};  // only ever goes from false to true, written without the lock

  // State below is guarded by request_mutex_, held for the whole of one request.
  std::mutex request_mutex_;
  int fd_ = -1;  // the parent's end of the channel; -1 once closed
  Receiver receiver_;

  // A failure reply already waiting on the channel, read without waiting; nullopt when there is none.
  std::optional<core::Value> failure_reply_waiting();
};

}  // namespace wirehand
