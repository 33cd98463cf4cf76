// Lockdown as a phone speaks it on port 62078, without TLS: a 4-byte big-endian length, then a
// property list. Errors are reported under "Error" with no "Result", as current devices do.
#include "plist_io.h"
#include "simulator.h"
#include "wire.h"

#include <arpa/inet.h>

#include <cstdio>
#include <random>

namespace devsim {
namespace {

// The length prefix is the client's claim, so it is checked against this 1 MiB bound before a body
// of that size is allocated.
constexpr uint32_t kMaxLockdownPacket = 1 << 20;

// The prefix counts the XML alone, not its own four bytes: a 300-byte reply goes out as 00 00 01
// 2C and then the text.
bool send_plist(int fd, plist_t message) {
  std::string xml = to_xml(message);
  uint32_t length = htonl(static_cast<uint32_t>(xml.size()));
  struct iovec iov[2] = {{&length, sizeof length}, {xml.data(), xml.size()}};
  return write_vec(fd, iov, 2);
}

// %04X sets a minimum width, not a maximum, so the masks are what hold the short groups to four
// digits. The last group joins 16 and 32 random bits into twelve digits. With the hyphens that
// makes 36 characters and a NUL, which fits the 40-byte buffer.
std::string random_uuid() {
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%04X%08X", random(), random() & 0xFFFF, random() & 0xFFFF,
                random() & 0xFFFF, random() & 0xFFFF, random());
  return text;
}

// Answers the requests of one connection. Only session_ lives here, so a session started on one
// connection does not count on another; trust lives in the Device under its mu, so a HostID added
// by Pair is accepted by StartSession on other connections too.
class LockdownSession {
 public:
  LockdownSession(Simulator& sim, Device& device, Transport transport)
      : sim_(sim), device_(device), transport_(transport) {}

  // Builds the reply to one request; "Request" is echoed by the caller.
  void answer(const std::string& request, plist_t in, plist_t out) {
    if (request == "QueryType") {
      plist_dict_set_item(out, "Type", plist_new_string("com.apple.mobile.lockdown"));
    } else if (request == "GetValue") {
      get_value(in, out);
    } else if (request == "StartSession") {
      start_session(in, out);
    } else if (request == "StopSession") {
      session_ = false;
    } else if (request == "ValidatePair" || request == "Pair") {
      pair(request, in, out);
    } else if (request == "Unpair") {
      std::lock_guard lock(device_.mu);
      // Erasing an unknown HostID is harmless and still reported as success. Sessions already
      // running go on, since session_ is not checked against the trusted hosts again.
      device_.trusted_hosts.erase(host_id_of(in));
    } else if (request == "StartService") {
      start_service(in, out);
    } else if (request == "SetValue") {
      error(out, "SetProhibited");
    } else if (request == "RemoveValue") {
      error(out, "RemoveProhibited");
    } else if (request != "Goodbye") {
      // Goodbye gets no error and adds nothing, so its reply is the bare echo, and the connection
      // stays open until the client closes it. A request without a name ends up here as well.
      error(out, "InvalidRequest");
    }
  }

 private:
  // Adds to the reply without clearing it, so keys set earlier, such as the echoed Domain or
  // Service, are sent beside the error.
  static void error(plist_t out, const char* name) { plist_dict_set_item(out, "Error", plist_new_string(name)); }

  static std::string host_id_of(plist_t in) {
    return dict_string(plist_dict_get_item(in, "PairRecord"), "HostID").value_or("");
  }

  // Both ways of reading the key go through this check: asked for by name it is reported missing,
  // and in a whole-domain answer it is left out, so the two replies agree.
  bool hides(const std::string& domain, const char* key) const {
    return device_.config.pairing == Pairing::no_record && domain.empty() && std::string(key) == "DevicePublicKey";
  }

  void get_value(plist_t in, plist_t out) {
    auto domain = dict_string(in, "Domain");
    auto key = dict_string(in, "Key");
    if (domain) plist_dict_set_item(out, "Domain", plist_new_string(domain->c_str()));
    if (key) plist_dict_set_item(out, "Key", plist_new_string(key->c_str()));
    std::string name = domain.value_or("");
    plist_t values = plist_dict_get_item(device_.config.domains.get(), name.c_str());
    if (!values) return error(out, "MissingValue");
    if (key) {
      plist_t value = plist_dict_get_item(values, key->c_str());
      if (!value || hides(name, key->c_str())) return error(out, "MissingValue");
      // The reply takes ownership of the node it is given, while the configuration must keep its
      // own for later requests; without the copy both trees would free the same node.
      plist_dict_set_item(out, "Value", plist_copy(value));
      return;
    }
    plist_t copy = plist_copy(values);
    // The removal has to act on the copy, because the configured tree is shared by the device's
    // connections.
    if (hides(name, "DevicePublicKey")) plist_dict_remove_item(copy, "DevicePublicKey");
    plist_dict_set_item(out, "Value", copy);
  }

  void start_session(plist_t in, plist_t out) {
    auto host_id = dict_string(in, "HostID").value_or("");
    bool trusted = false;
    {
      std::lock_guard lock(device_.mu);
      trusted = device_.trusted_hosts.count(host_id) > 0;
    }
    // The invalid_host_id mode refuses even a trusted host. A refused request leaves session_ as
    // it was, so a session already running on this connection survives it.
    if (device_.config.pairing == Pairing::invalid_host_id || !trusted) return error(out, "InvalidHostID");
    session_ = true;
    plist_dict_set_item(out, "SessionID", plist_new_string(random_uuid().c_str()));
    plist_dict_set_item(out, "EnableSessionSSL", plist_new_bool(0));
  }

  // ValidatePair only asks whether the HostID is known and ignores the configured pairing mode, so
  // a host that is already trusted still validates on a device set to refuse new pairings.
  void pair(const std::string& request, plist_t in, plist_t out) {
    std::string host_id = host_id_of(in);
    std::lock_guard lock(device_.mu);
    if (request == "ValidatePair") {
      if (!device_.trusted_hosts.count(host_id)) error(out, "InvalidHostID");
      return;
    }
    // The configured refusal comes before the HostID check, so a Pair request without a usable
    // record still gets the error the configuration asks for. Modes not listed pair normally; with
    // invalid_host_id it is StartSession that refuses afterwards.
    switch (device_.config.pairing) {
      case Pairing::password_protected: return error(out, "PasswordProtected");
      case Pairing::user_denied: return error(out, "UserDeniedPairing");
      case Pairing::dialog_pending: return error(out, "PairingDialogResponsePending");
      default: break;
    }
    if (host_id.empty()) return error(out, "InvalidPairRecord");
    device_.trusted_hosts.insert(host_id);
    static const char kEscrowBag[32] = "varnelo-devsim escrow bag......";
    // The text has 31 characters, and its terminating NUL is sent as the 32nd byte.
    plist_dict_set_item(out, "EscrowBag", plist_new_data(kEscrowBag, sizeof kEscrowBag));
  }

  void start_service(plist_t in, plist_t out) {
    auto service = dict_string(in, "Service").value_or("");
    plist_dict_set_item(out, "Service", plist_new_string(service.c_str()));
    // The session is checked before the service name, so an unknown service asked for outside a
    // session reports NoRunningSession, not InvalidService.
    if (!session_) return error(out, "NoRunningSession");
    if (service != "com.apple.afc") return error(out, "InvalidService");
    uint16_t port = sim_.start_afc_service(device_, transport_);
    // Port 0 is how start_afc_service reports failure: the device was detached meanwhile, or no
    // network listener could be opened.
    if (port == 0) return error(out, "ServiceLimit");
    plist_dict_set_item(out, "Port", plist_new_uint(port));
    plist_dict_set_item(out, "EnableServiceSSL", plist_new_bool(0));
  }

  Simulator& sim_;
  Device& device_;
  const Transport transport_;
  bool session_ = false;
};

}  // namespace

// Serves requests until the client hangs up, sends a bad frame or can't be written to. A detach
// shuts fd down, which ends the blocked read. The caller closes fd after this returns, when it is
// already untracked, so a detach can't hit a reused descriptor number.
void serve_lockdown(Simulator& sim, Device& device, int fd, Transport transport) {
  TrackedConnection tracked(device, fd);
  if (!tracked.ok()) return;
  LockdownSession session(sim, device, transport);
  for (;;) {
    uint32_t length = 0;
    if (!read_exact(fd, &length, sizeof length)) return;
    length = ntohl(length);
    if (length == 0 || length > kMaxLockdownPacket) return;
    std::string body(length, '\0');
    if (!read_exact(fd, body.data(), body.size())) return;
    Plist in = parse_plist(body.data(), body.size());
    // A body that is not a dictionary ends the connection, whereas a dictionary without a Request
    // string gets an InvalidRequest reply.
    if (!in || plist_get_node_type(in.get()) != PLIST_DICT) return;
    auto request = dict_string(in.get(), "Request").value_or("");
    // A request without a Label keeps the previous one, so last_label is the latest that was
    // actually sent.
    if (auto label = dict_string(in.get(), "Label")) {
      std::lock_guard lock(device.mu);
      device.last_label = *label;
    }
    if (sim.verbose()) std::fprintf(stderr, "varnelo-devsim: lockdown %s\n", request.c_str());
    Plist out(plist_new_dict());
    plist_dict_set_item(out.get(), "Request", plist_new_string(request.c_str()));
    session.answer(request, in.get(), out.get());
    if (!send_plist(fd, out.get())) return;
  }
}

}  // namespace devsim
