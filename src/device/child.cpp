#include "device/child.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/errors.h"
#include "core/text.h"
#include "device/channel.h"

namespace wirehand {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, BindingFactory> factories;
};

Registry& registry() {
  // Never destroyed: registrations run during static initialisation, in any order.
  static Registry* r = new Registry;
  return *r;
}

// A failure text always crosses, even one that is not valid UTF-8 (a library's own message).
std::string carriable_text(const std::string& text) {
  if (core::is_valid_utf8(text)) return text;
  return core::encode_utf8(core::decode_utf8(text));
}

std::string current_error_text() {
  return carriable_text(core::error_text(std::current_exception()));
}

// Sends a reply; false when the loop must end because the channel is gone or broken. The reply stays
// with the caller, who may hand its payload back to the binding.
bool send_reply(int fd, bool ok, core::Value& reply_payload) {
  core::Value reply = make_reply(ok, std::move(reply_payload));
  struct GiveBack {
    core::Value& reply;
    core::Value& payload;
    ~GiveBack() { payload = std::move(reply.as_list()[1]); }
  } give_back{reply, reply_payload};
  try {
    send_message(fd, reply);
    return true;
  } catch (const UncarriableValue&) {
    if (!ok) return false;
    // Nothing was sent: answer with the reason instead.
    try {
      send_message(fd, make_reply(false, core::Value(current_error_text())));
      return true;
    } catch (...) {
      return false;
    }
  } catch (...) {
    return false;  // the channel has ended or failed
  }
}

void send_failure(int fd, std::string text) {
  core::Value payload(std::move(text));
  send_reply(fd, false, payload);
}

// The operation and arguments of a request, or nullopt when it is no such pair.
std::optional<std::pair<std::string, core::ValueList>> split_request(const core::Value& request) {
  if (!request.is_list() || request.as_list().size() != 2) return std::nullopt;
  const auto& items = request.as_list();
  if (!items[0].is_text() || !items[1].is_list()) return std::nullopt;
  return std::make_pair(items[0].as_text(), items[1].as_list());
}

void serve(int fd, Binding& binding) {
  Receiver receiver;
  for (;;) {
    core::Value request;
    try {
      request = *receiver.receive(fd, std::nullopt);
    } catch (const ChannelEnded&) {
      return;
    } catch (...) {
      send_failure(fd, current_error_text());
      return;
    }
    auto parts = split_request(request);
    if (!parts) {
      send_failure(fd, "Invalid device request");
      return;
    }
    const auto& [operation, args] = *parts;
    if (operation == "close") return;

    bool ok = false;
    core::Value payload;
    if (!is_device_operation(operation)) {
      payload = "Unsupported operation";
    } else {
      try {
        payload = binding.call(operation, args);
        ok = true;
      } catch (...) {
        payload = current_error_text();
      }
    }
    const bool sent = send_reply(fd, ok, payload);
    if (ok) binding.recycle(std::move(payload));
    if (!sent) return;
  }
}

}  // namespace

bool is_device_operation(const std::string& name) {
  for (const char* op : kOperations)
    if (name == op) return true;
  return false;
}

void register_binding(const std::string& name, BindingFactory factory) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.factories[name] = std::move(factory);
}

BindingFactory find_binding(const std::string& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.factories.find(name);
  return it == r.factories.end() ? BindingFactory() : it->second;
}

void run_worker(int fd, const BindingFactory& factory) {
  std::unique_ptr<Binding> binding;
  try {
    binding = factory();
    if (!binding) throw core::NativeDeviceError("Device binding could not be built");
  } catch (...) {
    // Sent without waiting for a request: it answers the first one.
    send_failure(fd, current_error_text());
    ::close(fd);
    return;
  }
  serve(fd, *binding);
  binding->close();
  ::close(fd);
}

}  // namespace wirehand
