#include "core/device_session.h"

#include <sys/socket.h>

#include <mutex>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/threads.h"
#include "core/timeutil.h"

namespace core {
namespace {

using Connection = std::variant<std::shared_ptr<LockdownConnection>, std::shared_ptr<AfcConnection>>;

std::shared_ptr<ServiceSocket> socket_of(const Connection& connection) {
  return std::visit([](const auto& c) { return c ? c->service_socket() : nullptr; }, connection);
}

// Cuts the connection so that a request blocked on another thread fails at once. Never throws: a
// failure here must not replace the error the caller is about to receive.
void interrupt(const Connection& connection) noexcept {
  try {
    if (auto socket = socket_of(connection)) socket->shutdown(SHUT_RDWR);
  } catch (...) {
  }
}

void close(const Connection& connection) noexcept {
  interrupt(connection);
  try {
    std::visit([](const auto& c) {
      if (c) c->close();
    }, connection);
  } catch (...) {
    // A connection that cannot even close has nothing left worth reporting.
  }
}

// Shared by the caller's thread, the attempt and the watcher; both threads keep it alive, so either
// may outlive the call.
struct SessionState {
  DeviceSessionRules rules;
  EventPtr cancel_event;
  double read_timeout = 0;
  double poll_step = 0;

  Event finished;  // set when the session exits; ends the watcher
  Event ready;     // set by the attempt as its last action

  // Written by the attempt before it sets `ready`; read by the caller only after seeing `ready`.
  SessionConnections result;
  std::exception_ptr error;

  // Guarded by connection_lock, which is never held during a device call.
  std::mutex connection_lock;
  std::vector<Connection> connections;  // oldest first
  bool abandoned = false;               // the session has exited: late connections are closed at once

  bool stopped() const { return cancel_event && cancel_event->is_set(); }
  void check_stop() const {
    if (stopped()) std::rethrow_exception(rules.stop_error(nullptr));
  }
};

void register_connection(SessionState& state, const Connection& connection) {
  // The time-out is a hint to the socket; the adapter limits every request itself.
  try {
    if (auto socket = socket_of(connection)) socket->settimeout(state.read_timeout);
  } catch (...) {
  }
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(state.connection_lock);
    late = state.abandoned;
    if (!late) state.connections.push_back(connection);
  }
  if (late) {
    close(connection);
    std::rethrow_exception(state.rules.stop_error(nullptr));
  }
  state.check_stop();
}

// The connection attempt, on the rules' connection thread.
void connect(SessionState& state) {
  try {
    state.check_stop();
    auto lockdown = state.rules.open_lockdown();
    if (!lockdown) throw RuntimeError("no lockdown client was returned");
    register_connection(state, lockdown);
    auto afc = state.rules.open_afc(lockdown);
    if (!afc) throw RuntimeError("no file service was returned");
    register_connection(state, afc);
    state.result = SessionConnections{std::move(lockdown), std::move(afc)};
  } catch (...) {
    // What was registered is closed by the session's exit.
    state.error = std::current_exception();
  }
  state.ready.set();
}

// The stop watcher: one sweep of shutdowns once the stop is requested.
void watch_cancellation(SessionState& state) {
  while (!state.finished.wait_for(state.poll_step)) {
    if (!state.stopped()) continue;
    std::vector<Connection> snapshot;
    {
      std::lock_guard<std::mutex> lock(state.connection_lock);
      snapshot = state.connections;
    }
    for (const Connection& connection : snapshot) interrupt(connection);
    return;
  }
}

// The end of a session, on every way out: closes what was registered, newest first (the AFC service
// before its lockdown client).
void exit_session(SessionState& state) noexcept {
  state.finished.set();
  std::vector<Connection> taken;
  {
    std::lock_guard<std::mutex> lock(state.connection_lock);
    state.abandoned = true;
    taken.swap(state.connections);
  }
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) close(*it);
}

}  // namespace

std::string connection_type_name(ConnectionType type) { return type == ConnectionType::network ? "Network" : "USB"; }

std::optional<ConnectionType> parse_connection_type(std::string_view name) {
  if (name == "USB") return ConnectionType::usb;
  if (name == "Network") return ConnectionType::network;
  return std::nullopt;
}

std::optional<ConnectionType> connection_type_of(const DeviceEntry& device) {
  return device.connection_type ? parse_connection_type(*device.connection_type) : ConnectionType::usb;
}

double SessionTiming::now() const { return clock ? clock() : monotonic_seconds(); }

std::optional<std::string> device_identifier(const DeviceEntry& device) {
  if (device.serial && !device.serial->empty()) return device.serial;
  if (device.identifier && !device.identifier->empty()) return device.identifier;
  return device.udid;
}

void run_device_session(const DeviceSessionRules& rules, const EventPtr& cancel_event, const SessionTiming& timing,
                        const std::function<void(const SessionConnections&)>& work) {
  auto state = std::make_shared<SessionState>();
  state->rules = rules;
  state->cancel_event = cancel_event;
  state->read_timeout = timing.read_timeout;
  state->poll_step = timing.poll_step;

  try {
    // A stop already requested ends the session before any thread starts.
    state->check_stop();
    if (cancel_event) start_thread(rules.cancellation_thread, [state] { watch_cancellation(*state); }).detach();
    start_thread(rules.connection_thread, [state] { connect(*state); }).detach();

    const double deadline = timing.now() + timing.connection_timeout;
    while (!state->ready.wait_for(timing.poll_step)) {
      state->check_stop();
      if (timing.now() >= deadline) std::rethrow_exception(rules.timed_out_error());
    }
    // A stop requested by the time the attempt ended wins over its result.
    state->check_stop();
    if (state->error) std::rethrow_exception(rules.attempt_error ? rules.attempt_error(state->error) : state->error);
    work(state->result);
  } catch (...) {
    const std::exception_ptr leaving = std::current_exception();
    // Read before the exit: a read that failed because its socket was shut down is the stop.
    const bool stopped = state->stopped();
    exit_session(*state);
    if (stopped) std::rethrow_exception(rules.stop_error(leaving));
    throw;
  }
  exit_session(*state);
}

}  // namespace core
