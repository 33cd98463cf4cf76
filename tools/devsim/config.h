// What the simulator serves: its devices, their lockdown values, shaping and faults.
//
// The configuration is a JSON file (format in README.md) and/or command-line options; both are read
// once at start-up. Loading throws std::runtime_error with a readable reason.
#pragma once

#include "plist_io.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devsim {

enum class Transport { usb, network };

enum class FaultOp { any, stat, open, read, readdir };

enum class Change { none, size, mtime };

// One fault, matched against AFC paths with fnmatch(3) ("*" also crosses "/").
struct FaultRule {
  std::string device;  // UDID; empty matches every device
  std::string path = "*";
  FaultOp op = FaultOp::any;
  std::optional<uint64_t> afc_error;         // answer this AFC status code instead
  std::optional<uint64_t> drop_after_bytes;  // drop the connection once this much of the file was sent
  bool stall = false;                        // never answer the request
  Change change = Change::none;              // the file changes while it is read
  std::optional<uint64_t> short_read;        // at most this many bytes per read
  // How many more times the rule fires; negative: always. Shared by every connection.
  std::shared_ptr<std::atomic<int64_t>> remaining = std::make_shared<std::atomic<int64_t>>(-1);

  bool matches(FaultOp request, const std::string& afc_path) const;
  // Takes one firing from the budget; false when it is spent.
  bool fire() const;
};

// How the device answers the pairing handshake.
enum class Pairing {
  paired,                        // a pair record exists and its HostID is trusted
  accept,                        // no pair record; Pair succeeds and SavePairRecord stores one
  no_record,                     // no pair record and no DevicePublicKey: the handshake fails (-12)
  no_host_id,                    // a pair record without HostID (-2)
  password_protected,            // Pair answered "PasswordProtected" (-17)
  user_denied,                   // "UserDeniedPairing" (-18)
  dialog_pending,                // "PairingDialogResponsePending" (-19)
  invalid_host_id,               // StartSession answered "InvalidHostID" (-21)
};

struct DeviceConfig {
  std::string udid;
  std::vector<Transport> transports{Transport::usb};
  std::filesystem::path dcim;
  // Lockdown values: a dictionary of domains, each a dictionary; "" is the default domain.
  Plist domains;
  Pairing pairing = Pairing::paired;
  double bandwidth_bytes_per_s = 0;  // 0: unlimited
  double latency_seconds = 0;        // added to every AFC request
  std::optional<double> detach_after;
  std::optional<double> reattach_after;
  std::vector<FaultRule> faults;
};

struct Config {
  std::string socket_path;
  std::vector<DeviceConfig> devices;
  bool control_stdin = false;
  bool verbose = false;
};

// Reads the command line (see usage()) and the configuration file it names.
Config load_config(int argc, char** argv);
const char* usage();

// The PEM public key every simulated device reports as DevicePublicKey.
extern const char kDevicePublicKey[];

}  // namespace devsim
