#include "device/session.h"

#include <unistd.h>

#include <chrono>

#include "core/errors.h"
#include "device/channel.h"
#include "device/spawn.h"

namespace wirehand {

Session::Session(const std::string& binding) {
  core::SpawnedChild child = spawn_device_child(binding);
  process_ = std::move(child.process);
  fd_ = child.channel_fd;
}

Session::~Session() {
  shutdown();
  process_->try_reap();  // a child that has not ended yet is reaped later from the list of children
  if (fd_ >= 0) ::close(fd_);
}

core::Value Session::call(const std::string& method, core::ValueList args, double timeout, BytesTarget* target) {
  std::lock_guard<std::mutex> lock(request_mutex_);
  if (closed_.load()) throw core::NativeDeviceError(kSessionClosedText);

  const auto limit = std::chrono::duration<double>(timeout > 0 ? timeout : 0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  std::optional<core::Value> reply;
  try {
    try {
      send_message(fd_, make_request(method, std::move(args)));
    } catch (const ChannelEnded&) {
      // A child that answers without being asked (one that could not build its binding) may have
      // ended before the request went out: its reply then waits unread, and it is the answer.
      reply = failure_reply_waiting();
      if (!reply) throw;
    }
    if (!reply) reply = receiver_.receive(fd_, deadline, target);
  } catch (const UncarriableValue&) {
    throw;  // nothing was sent; the channel is as good as before
  } catch (const core::NativeDeviceError& e) {
    shutdown();
    throw core::NativeDeviceError(e.message(), std::current_exception());
  }
  if (!reply) {
    // Final even if the reply would still come: the child is ended and the channel never read again.
    shutdown();
    throw core::NativeDeviceError(kTimedOutText);
  }

  const core::Value* ok = nullptr;
  core::Value* payload = nullptr;
  if (reply->is_list() && reply->as_list().size() == 2 && reply->as_list()[0].is_bool()) {
    ok = &reply->as_list()[0];
    payload = &reply->as_list()[1];
  }
  if (ok == nullptr || (!ok->as_bool() && !payload->is_text())) {
    shutdown();
    throw core::NativeDeviceError("Device channel message is corrupt: not a device reply");
  }
  if (!ok->as_bool()) throw core::NativeDeviceError(payload->as_text());
  return std::move(*payload);
}

std::optional<core::Value> Session::failure_reply_waiting() {
  try {
    std::optional<core::Value> reply = receiver_.receive(fd_, Clock::now());
    if (reply && reply->is_list() && reply->as_list().size() == 2 && reply->as_list()[0] == core::Value(false) &&
        reply->as_list()[1].is_text())
      return reply;
  } catch (const core::NativeDeviceError&) {
    // Nothing whole was waiting: the channel's end is what the caller reports.
  }
  return std::nullopt;
}

void Session::shutdown() {
  closed_.store(true);
  process_->kill();
}

void Session::shutdown(int /*how*/) { shutdown(); }

void Session::close() {
  shutdown();
  process_->wait_for(kCloseWait);
  std::unique_lock<std::mutex> lock(request_mutex_, std::try_to_lock);
  if (lock.owns_lock() && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Session::settimeout(double /*seconds*/) {}

pid_t Session::child_pid() const { return process_->pid(); }

}  // namespace wirehand
