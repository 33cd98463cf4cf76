#include "transfer/session.h"

#include <sys/socket.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "core/threads.h"
#include "transfer/foundations.h"

namespace copyloom {
namespace {

constexpr double kPollStep = 0.025;
constexpr double kPairTimeout = 15;

using Connection = std::variant<std::shared_ptr<core::LockdownConnection>, std::shared_ptr<core::AfcConnection>>;

template <class C>
std::shared_ptr<core::ServiceSocket> socket_of(const std::shared_ptr<C>& connection) {
  return connection ? connection->service_socket() : nullptr;
}

template <class C>
void interrupt(const std::shared_ptr<C>& connection) {
  const auto socket = socket_of(connection);
  if (!socket) return;
  try {
    socket->shutdown(SHUT_RDWR);
  } catch (const core::OsError&) {
    // Already cut or gone: the blocked call fails either way.
  }
}

template <class C>
void close(const std::shared_ptr<C>& connection) {
  interrupt(connection);
  if (!connection) return;
  try {
    connection->close();
  } catch (...) {
    // A connection that cannot even close has nothing left worth reporting.
  }
}

void close_any(const Connection& connection) {
  std::visit([](const auto& c) { close(c); }, connection);
}

void interrupt_any(const Connection& connection) {
  std::visit([](const auto& c) { interrupt(c); }, connection);
}

core::DeviceEntry pick_first_device(const DeviceBindings& bound, const std::string& connection_type) {
  std::optional<core::DeviceEntry> device;
  if (bound.mux_select_device) device = bound.mux_select_device(connection_type);
  if (!device && bound.mux_list_devices) {
    for (const core::DeviceEntry& entry : bound.mux_list_devices()) {
      if (entry.connection_type.value_or("USB") == connection_type) {
        device = entry;
        break;
      }
    }
  }
  if (device) return *device;
  if (connection_type == "Network") {
    throw core::RuntimeError(
        "The scanned iPhone is no longer available over Wi-Fi. Reconnect it and scan again, or use a USB "
        "cable.");
  }
  throw core::RuntimeError("No iPhone is available. Connect it by USB, unlock it, and tap Trust.");
}

// State of one opening, shared by the opener and the session's two threads.
struct SessionState {
  core::EventPtr cancel_event;
  DeviceBindings bound;
  core::Event ready;     // the connect attempt is over
  core::Event finished;  // the session has ended; ends the watcher

  std::mutex connection_lock;
  // Guarded by connection_lock:
  std::vector<Connection> connections;  // registered and not yet taken for closing
  bool abandoned = false;               // a connection registered from now on is closed at once

  // Written by the connect thread before it sets `ready`; read by the opener only after that.
  std::shared_ptr<core::AfcConnection> service;
  std::exception_ptr error;
};

template <class C>
void register_connection(SessionState& st, const std::shared_ptr<C>& connection) {
  if (const auto socket = socket_of(connection)) {
    try {
      socket->settimeout(_READ_TIMEOUT.load());
    } catch (const core::OsError&) {
      // The adapter sets its own limit on every request.
    }
  }
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> lock(st.connection_lock);
    abandoned = st.abandoned;
    if (!abandoned) st.connections.emplace_back(connection);
  }
  if (abandoned) {
    close(connection);
    throw TransferCancelled();
  }
  _control_point(st.cancel_event);
}

void connect(const std::shared_ptr<SessionState>& st, const std::optional<std::string>& device_id,
             const std::string& connection_type) {
  try {
    _control_point(st->cancel_event);
    std::optional<std::string> identifier = device_id;
    if (!identifier || identifier->empty()) {
      identifier = _device_identifier(pick_first_device(st->bound, connection_type));
    }
    _control_point(st->cancel_event);
    if (!identifier || identifier->empty()) {
      throw core::RuntimeError("The connected iPhone could not be identified. Reconnect it and scan again.");
    }
    core::ConnectArgs args;
    args.serial = *identifier;
    args.identifier = *identifier;
    args.connection_type = connection_type;
    args.pair_timeout = kPairTimeout;
    auto lockdown = st->bound.create_using_usbmux(args);
    register_connection(*st, lockdown);
    auto service = st->bound.AfcService(lockdown);
    register_connection(*st, service);
    service->set_tessalune_device_id(*identifier);
    st->service = std::move(service);
  } catch (...) {
    st->error = std::current_exception();
  }
  st->ready.set();
}

void watch_cancellation(const std::shared_ptr<SessionState>& st) {
  while (!st->finished.wait_for(kPollStep)) {
    if (!st->cancel_event->is_set()) continue;
    std::vector<Connection> snapshot;
    {
      std::lock_guard<std::mutex> lock(st->connection_lock);
      snapshot = st->connections;
    }
    for (const Connection& connection : snapshot) interrupt_any(connection);
    return;
  }
}

// The end of a session, on every way out: closes what was registered, newest first. Never throws.
void end_session(SessionState& st) noexcept {
  st.finished.set();
  std::vector<Connection> taken;
  {
    std::lock_guard<std::mutex> lock(st.connection_lock);
    st.abandoned = true;
    taken.assign(st.connections.rbegin(), st.connections.rend());
    st.connections.clear();
  }
  for (const Connection& connection : taken) {
    try {
      close_any(connection);
    } catch (...) {
      // Closing is best effort; the session's own outcome is what the caller needs.
    }
  }
}

}  // namespace

std::optional<std::string> _device_identifier(const core::DeviceEntry& device) {
  if (device.serial && !device.serial->empty()) return device.serial;
  if (device.identifier && !device.identifier->empty()) return device.identifier;
  return device.udid;
}

core::DeviceEntry _pick_first_device(const std::string& connection_type) {
  return pick_first_device(device_bindings(), connection_type);
}

void _interrupt_connection(const std::shared_ptr<core::LockdownConnection>& connection) { interrupt(connection); }
void _interrupt_connection(const std::shared_ptr<core::AfcConnection>& connection) { interrupt(connection); }
void _close_connection(const std::shared_ptr<core::LockdownConnection>& connection) { close(connection); }
void _close_connection(const std::shared_ptr<core::AfcConnection>& connection) { close(connection); }

void _afc_session(const std::optional<std::string>& device_id, const std::string& connection_type,
                  const core::EventPtr& cancel_event, const SessionWork& work) {
  if (connection_type != "USB" && connection_type != "Network") {
    throw core::ValueError("Connection type must be USB or Network.");
  }
  auto st = std::make_shared<SessionState>();
  st->cancel_event = cancel_event;
  st->bound = device_bindings();
  if (!st->bound.AfcService || !st->bound.create_using_usbmux) {
    throw core::RuntimeError("The iPhone transfer component is unavailable. Reinstall Tessalune.");
  }

  try {
    _control_point(cancel_event);
    if (cancel_event) core::start_thread("transfer-cancellation", [st] { watch_cancellation(st); }).detach();
    core::start_thread("transfer-connection", [st, device_id, connection_type] {
      connect(st, device_id, connection_type);
    }).detach();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(_CONNECTION_TIMEOUT.load()));
    while (!st->ready.wait_for(kPollStep)) {
      _control_point(cancel_event);
      if (Clock::now() >= deadline) {
        throw core::RuntimeError("Connecting to the iPhone timed out. Reconnect it, unlock it, and scan again.");
      }
    }
    _control_point(cancel_event);
    if (st->error) std::rethrow_exception(st->error);
    work(st->service);
  } catch (const TransferCancelled&) {
    end_session(*st);
    throw;
  } catch (...) {
    // A failure while the stop is set is the stop: the workers and planning tell the two apart so.
    const bool stopped = cancel_event && cancel_event->is_set();
    end_session(*st);
    if (stopped) throw TransferCancelled();
    throw;
  }
  end_session(*st);
}

}  // namespace copyloom
