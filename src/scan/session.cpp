#include "scan/session.h"

#include <sys/socket.h>

#include <exception>
#include <mutex>
#include <vector>

#include "core/errors.h"
#include "core/threads.h"
#include "core/timeutil.h"

namespace rollsift {
namespace {

constexpr const char* kLibraryUnavailable =
    "The iPhone connection library is unavailable. Repair or reinstall Tessalune.";
constexpr const char* kNoDevice = "No iPhone found. Connect it by USB, unlock it, and tap Trust This Computer.";
constexpr const char* kUnsupportedConnection =
    "The device reported an unsupported connection. Reconnect the iPhone and try again.";
constexpr const char* kPhotoServiceUnavailable =
    "The iPhone photo service is unavailable. Repair or reinstall Tessalune.";
constexpr const char* kTimedOut =
    "Connecting to the iPhone timed out. Check the USB cable, unlock the device, and try scanning again.";
constexpr const char* kConnectFailed =
    "Could not connect to the iPhone. Unlock it, accept Trust This Computer, and check the USB cable. Details: ";
constexpr double kPairTimeout = 15;

// A registered connection: the lockdown client or the AFC service (exactly one is set).
struct Connection {
  std::shared_ptr<core::LockdownConnection> lockdown;
  std::shared_ptr<core::AfcConnection> afc;

  std::shared_ptr<core::ServiceSocket> socket() const {
    return lockdown ? lockdown->service_socket() : afc ? afc->service_socket() : nullptr;
  }
};

// Cuts the connection so that a request blocked on another thread fails at once. Never throws: a
// failure here must not replace the error the caller is about to receive.
void interrupt_connection(const Connection& connection) {
  try {
    if (auto socket = connection.socket()) socket->shutdown(SHUT_RDWR);
  } catch (...) {
  }
}

void close_connection(const Connection& connection) {
  interrupt_connection(connection);
  try {
    if (connection.lockdown) connection.lockdown->close();
    if (connection.afc) connection.afc->close();
  } catch (...) {
  }
}

// Shared by the caller's thread, "scan-connection" and "scan-cancellation"; both threads keep it
// alive, so either may outlive the call.
struct SessionState {
  core::Cradlebay cradlebay;
  core::EventPtr cancel_event;
  double read_timeout = READ_TIMEOUT;
  double poll_step = 0.025;

  core::Event finished;  // set when the session exits; ends the watcher
  core::Event ready;     // set by the attempt as its last action

  // Written by the attempt before it sets `ready`; read by the caller only after seeing `ready`.
  std::optional<SessionConnections> result;
  std::exception_ptr error;

  // State below is protected by connection_lock, which is never held during a device call.
  std::mutex connection_lock;
  std::vector<Connection> connections;  // oldest first
  bool abandoned = false;               // the session has exited: late connections are closed at once
};

void register_connection(SessionState& state, const Connection& connection) {
  // The time-out is a hint to the socket; the session works without it.
  try {
    if (auto socket = connection.socket()) socket->settimeout(state.read_timeout);
  } catch (...) {
  }
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(state.connection_lock);
    late = state.abandoned;
    if (!late) state.connections.push_back(connection);
  }
  if (late) {
    close_connection(connection);
    throw core::ScanCancelled();
  }
  check_cancel(state.cancel_event);
}

// The connection attempt, on "scan-connection".
void connect(SessionState& state) {
  try {
    const core::Cradlebay& bay = state.cradlebay;
    check_cancel(state.cancel_event);
    const core::DeviceEntry entry = pick_first_device(bay);
    check_cancel(state.cancel_event);
    const std::string type = entry.connection_type.value_or("USB");
    if (type != "USB" && type != "Network") throw core::ScanError(kUnsupportedConnection);

    std::shared_ptr<core::LockdownConnection> lockdown;
    if (bay.create_using_usbmux) {
      std::optional<std::string> identifier = entry.udid;
      for (const auto* field : {&entry.serial, &entry.identifier, &entry.udid}) {
        if (*field && !(*field)->empty()) {
          identifier = *field;
          break;
        }
      }
      lockdown = bay.create_using_usbmux(core::ConnectArgs{identifier, identifier, type, kPairTimeout});
    } else if (bay.LockdownClient) {
      lockdown = bay.LockdownClient(entry);
    } else {
      throw core::ScanError(kLibraryUnavailable);
    }
    if (!lockdown) throw core::RuntimeError("no lockdown client was returned");
    register_connection(state, Connection{lockdown, nullptr});

    if (!bay.AfcService) throw core::ScanError(kPhotoServiceUnavailable);
    auto afc = bay.AfcService(lockdown);
    if (!afc) throw core::RuntimeError("no file service was returned");
    register_connection(state, Connection{nullptr, afc});
    state.result = SessionConnections{lockdown, afc, type};
  } catch (...) {
    // What was registered is closed by the session's exit.
    state.error = std::current_exception();
  }
  state.ready.set();
}

// The stop watcher, on "scan-cancellation": one sweep of shutdowns once the stop is requested.
void watch_cancellation(SessionState& state) {
  while (!state.finished.wait_for(state.poll_step)) {
    if (!state.cancel_event->is_set()) continue;
    std::vector<Connection> snapshot;
    {
      std::lock_guard<std::mutex> lock(state.connection_lock);
      snapshot = state.connections;
    }
    for (const Connection& connection : snapshot) interrupt_connection(connection);
    return;
  }
}

void exit_session(SessionState& state) {
  state.finished.set();
  std::vector<Connection> taken;
  {
    std::lock_guard<std::mutex> lock(state.connection_lock);
    state.abandoned = true;
    taken.swap(state.connections);
  }
  // Newest first: the AFC service before its lockdown client.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) close_connection(*it);
}

// Raises a fresh error on the caller's thread rather than the attempt's own object, which the
// connection thread's state may release concurrently.
[[noreturn]] void raise_attempt_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const core::ScanError& e) {
    throw core::ScanError(e.message(), e.cause());
  } catch (const core::ScanCancelled&) {
    throw core::ScanCancelled();
  } catch (...) {
    throw core::ScanError(kConnectFailed + core::error_text(error), error);
  }
}

}  // namespace

void check_cancel(const core::EventPtr& cancel_event) {
  if (cancel_event && cancel_event->is_set()) throw core::ScanCancelled();
}

core::DeviceEntry pick_first_device(const core::Cradlebay& cradlebay) {
  if (cradlebay.select_device) {
    if (auto entry = cradlebay.select_device("USB")) return *entry;
  }
  std::vector<core::DeviceEntry> entries;
  if (cradlebay.list_devices) {
    entries = cradlebay.list_devices();
  } else if (!cradlebay.select_device) {
    throw core::ScanError(kLibraryUnavailable);
  }
  for (const auto& entry : entries) {
    if (!entry.connection_type || *entry.connection_type == "USB") return entry;
  }
  for (const auto& entry : entries) {
    if (entry.connection_type && *entry.connection_type == "Network") return entry;
  }
  if (cradlebay.select_device && !cradlebay.list_devices) {
    if (auto entry = cradlebay.select_device("Network")) return *entry;
  }
  throw core::ScanError(kNoDevice);
}

void afc_session(const core::Cradlebay& cradlebay, const core::EventPtr& cancel_event,
                 const SessionTiming& timing, const std::function<void(const SessionConnections&)>& body) {
  auto state = std::make_shared<SessionState>();
  state->cradlebay = cradlebay;
  state->cancel_event = cancel_event;
  state->read_timeout = timing.read_timeout;
  state->poll_step = timing.poll_step;
  const std::function<double()> clock = timing.clock ? timing.clock : core::monotonic_seconds;

  try {
    // A stop already requested ends the session before any thread starts.
    check_cancel(cancel_event);
    if (cancel_event) core::start_thread("scan-cancellation", [state] { watch_cancellation(*state); }).detach();
    // Never joined: a device call may block beyond the time-out; what it registers late is closed.
    core::start_thread("scan-connection", [state] { connect(*state); }).detach();

    const double deadline = clock() + timing.connection_timeout;
    while (!state->ready.wait_for(timing.poll_step)) {
      check_cancel(cancel_event);
      if (clock() >= deadline) throw core::ScanError(kTimedOut);
    }
    // A stop requested by the time the attempt ended wins over its result.
    check_cancel(cancel_event);
    if (state->error) raise_attempt_error(state->error);
    body(*state->result);
  } catch (...) {
    exit_session(*state);
    // A stop always wins: a read that failed because its socket was shut down is the stop.
    if (cancel_event && cancel_event->is_set()) throw core::ScanCancelled();
    throw;
  }
  exit_session(*state);
}

}  // namespace rollsift
