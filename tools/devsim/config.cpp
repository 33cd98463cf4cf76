/*
 * Builds the simulator's configuration from the command line and an optional JSON file, and
 * decides at run time whether a fault rule applies. Each device starts from built-in defaults, is
 * overlaid with its entry in the file, and the first device is then overlaid with the command-line
 * options, so those win. Both overlays go through apply_device_json, which writes lockdown values
 * into a property list by domain. Fault rules for all devices are handed out after the device
 * entries are read, and the final checks run once every source has been applied.
 */
#include "config.h"

#include <fnmatch.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace devsim {

// An array rather than a pointer, so that default_device can take its length with sizeof and leave
// out the terminating zero. Code that sees only the declaration in the header has no size and must
// measure the string.
const char kDevicePublicKey[] =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIIBCgKCAQEAuCniDl5O/hhQyqbxUhJPuzNEFCNT2IaERRIebo6NSVbO0GXzcsgz\n"
    "rTiaGFntQX50u4A05zBdggVfGTjHIOGLfp2idJmGGJ8tdyNHjeHUMohNjRv59G8I\n"
    "2nkWZmLHwwjfay/fDjH9h5VyXyC5PnQrQW+FcwvEckI3hMWZYjZm89RFzqrsDLVw\n"
    "tQYJyOaBYhpscIoUAMd5IrhToPZwVcWk5wwcp1m1K0TD1T+b/xsHlx5B/moh749K\n"
    "OloXeqZM6X6xLqL5F07K8FiMPR0t716dCug2wkgsLkrO2wi1APoiPdTh7QjyJjLt\n"
    "Lj7a28sxuPjS03Y3w/YbyW6EMNur8iDmTQIDAQAB\n"
    "-----END RSA PUBLIC KEY-----\n";

// fnmatch returns zero for a match; any other result, including an error, counts as no match. The
// rule's device is not compared here, because load_config has already sorted the shared rules by
// device.
bool FaultRule::matches(FaultOp request, const std::string& afc_path) const {
  if (op != FaultOp::any && op != request) return false;
  return fnmatch(path.c_str(), afc_path.c_str(), 0) == 0;
}

// Can be const because the counter is reached through a pointer. Copies of a rule share that
// counter and therefore one budget.
bool FaultRule::fire() const {
  int64_t left = remaining->load();
  while (left != 0) {
    if (left < 0) return true;
    // Counts down only if no other thread got there first; on failure left is reloaded and tested
    // again. If two connections compete for a last firing, one swaps 1 for 0 and the other then
    // reads 0 and gets false, so the count cannot slip below zero and turn into "always".
    if (remaining->compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

// Has to be kept in step with the options load_config accepts, as nothing links the two.
const char* usage() {
  return "usage: varnelo-devsim --socket PATH --dcim DIR [--config FILE] [options]\n"
         "  --udid ID  --name TEXT  --connection USB|Network|USB+Network\n"
         "  --product-type TEXT  --product-version TEXT  --serial TEXT\n"
         "  --pairing paired|accept|no_record|no_host_id|PasswordProtected|UserDeniedPairing|\n"
         "            PairingDialogResponsePending|InvalidHostID\n"
         "  --bandwidth MB_PER_S  --latency-ms MS  --control-stdin  --verbose\n"
         "Options other than --socket, --dcim, --config and the last two set the first device.\n";
}

namespace {

using json = nlohmann::ordered_json;

// The dictionary takes ownership of value, so callers pass a fresh node and do not free it.
void set(plist_t dict, const char* key, plist_t value) { plist_dict_set_item(dict, key, value); }

// Returns the dictionary of a domain and adds an empty one if it is absent. The result belongs to
// device.domains and is valid until that domain is removed; callers must not free it.
plist_t domain_of(const DeviceConfig& device, const std::string& name) {
  plist_t domain = plist_dict_get_item(device.domains.get(), name.c_str());
  if (!domain) {
    domain = plist_new_dict();
    plist_dict_set_item(device.domains.get(), name.c_str(), domain);
    domain = plist_dict_get_item(device.domains.get(), name.c_str());
  }
  return domain;
}

// Index 0 gives 00008110-001A2B3C4D5E6F00 and index 1 ends in 6F01, so devices without a
// configured udid stay distinct. The text has 9 + 16 = 25 characters and fits the buffer with its
// terminator.
std::string default_udid(size_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "00008110-%016llX", 0x001A2B3C4D5E6F00ULL + index);
  return text;
}

// A device as a phone reports itself when the configuration says nothing.
DeviceConfig default_device(size_t index) {
  DeviceConfig device;
  device.udid = default_udid(index);
  // Has to exist before the first domain_of call, which looks up and inserts domains in it.
  device.domains.reset(plist_new_dict());
  plist_t main = domain_of(device, "");
  set(main, "ActivationState", plist_new_string("Activated"));
  set(main, "BuildVersion", plist_new_string("21E236"));
  set(main, "CPUArchitecture", plist_new_string("arm64e"));
  set(main, "DeviceClass", plist_new_string("iPhone"));
  set(main, "DeviceColor", plist_new_string("1"));
  set(main, "DeviceName", plist_new_string("iPhone"));
  set(main, "DevicePublicKey", plist_new_data(kDevicePublicKey, sizeof kDevicePublicKey - 1));
  set(main, "HardwareModel", plist_new_string("D74AP"));
  set(main, "PasswordProtected", plist_new_bool(0));
  set(main, "ProductName", plist_new_string("iPhone OS"));
  set(main, "ProductType", plist_new_string("iPhone15,3"));
  set(main, "ProductVersion", plist_new_string("17.4.1"));
  set(main, "SerialNumber", plist_new_string("F2LZK0QXN7"));
  set(main, "TimeZone", plist_new_string("Europe/Berlin"));
  set(main, "UniqueChipID", plist_new_uint(0x1A2B3C4D5E6F00ULL + index));
  set(main, "UniqueDeviceID", plist_new_string(device.udid.c_str()));
  set(main, "WiFiAddress", plist_new_string("a4:83:e7:12:34:56"));
  plist_t battery = domain_of(device, "com.apple.mobile.battery");
  set(battery, "BatteryCurrentCapacity", plist_new_uint(87));
  set(battery, "BatteryIsCharging", plist_new_bool(0));
  set(battery, "ExternalChargeCapable", plist_new_bool(1));
  set(battery, "ExternalConnected", plist_new_bool(0));
  set(battery, "FullyCharged", plist_new_bool(0));
  set(battery, "GasGaugeCapability", plist_new_bool(1));
  set(battery, "HasBattery", plist_new_bool(1));
  // The defaults are consistent with each other: 110 GB of data capacity and 18 GB of system
  // capacity make the total of 128 GB, and both "available" data values are the same.
  plist_t disk = domain_of(device, "com.apple.disk_usage");
  set(disk, "TotalDiskCapacity", plist_new_uint(128000000000ULL));
  set(disk, "TotalDataCapacity", plist_new_uint(110000000000ULL));
  set(disk, "TotalDataAvailable", plist_new_uint(52000000000ULL));
  set(disk, "AmountDataAvailable", plist_new_uint(52000000000ULL));
  set(disk, "AmountDataReserved", plist_new_uint(0));
  set(disk, "TotalSystemCapacity", plist_new_uint(18000000000ULL));
  set(disk, "TotalSystemAvailable", plist_new_uint(2000000000ULL));
  return device;
}

// The comparison is exact and case-sensitive, so "usb" or "Network+USB" is rejected.
std::vector<Transport> parse_transports(const std::string& text) {
  if (text == "USB") return {Transport::usb};
  if (text == "Network") return {Transport::network};
  if (text == "USB+Network") return {Transport::usb, Transport::network};
  throw std::runtime_error("connection must be USB, Network or USB+Network, not " + text);
}

Pairing parse_pairing(const std::string& text) {
  static const std::map<std::string, Pairing> names = {
      {"paired", Pairing::paired},
      {"accept", Pairing::accept},
      {"no_record", Pairing::no_record},
      {"no_host_id", Pairing::no_host_id},
      {"PasswordProtected", Pairing::password_protected},
      {"UserDeniedPairing", Pairing::user_denied},
      {"PairingDialogResponsePending", Pairing::dialog_pending},
      {"InvalidHostID", Pairing::invalid_host_id},
  };
  auto it = names.find(text);
  if (it == names.end()) throw std::runtime_error("unknown pairing: " + text);
  return it->second;
}

FaultOp parse_op(const std::string& text) {
  static const std::map<std::string, FaultOp> names = {{"any", FaultOp::any},
                                                       {"stat", FaultOp::stat},
                                                       {"open", FaultOp::open},
                                                       {"read", FaultOp::read},
                                                       {"readdir", FaultOp::readdir}};
  auto it = names.find(text);
  if (it == names.end()) throw std::runtime_error("unknown fault op: " + text);
  return it->second;
}

// Keys may come in any order, and an unknown one is an error, so that a misspelt key does not
// leave a fault silently inactive. A value of the wrong type raises a JSON exception, which
// load_config turns into a message with the file name.
FaultRule parse_fault(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a fault must be an object");
  FaultRule rule;
  for (const auto& [key, value] : j.items()) {
    if (key == "device") rule.device = value.get<std::string>();
    else if (key == "path") rule.path = value.get<std::string>();
    else if (key == "op") rule.op = parse_op(value.get<std::string>());
    else if (key == "afc_error") rule.afc_error = value.get<uint64_t>();
    else if (key == "drop_after_bytes") rule.drop_after_bytes = value.get<uint64_t>();
    else if (key == "stall") rule.stall = value.get<bool>();
    else if (key == "short_read") rule.short_read = value.get<uint64_t>();
    else if (key == "count") rule.remaining->store(value.get<int64_t>());
    else if (key == "change") {
      auto text = value.get<std::string>();
      if (text == "size") rule.change = Change::size;
      else if (text == "mtime") rule.change = Change::mtime;
      else throw std::runtime_error("change must be size or mtime");
    } else {
      throw std::runtime_error("unknown fault key: " + key);
    }
  }
  // With zero, every read would return an empty reply, which a client takes for the end of the
  // file. A drop_after_bytes of zero is allowed and drops the connection at the first read.
  if (rule.short_read && *rule.short_read == 0) throw std::runtime_error("short_read must be > 0");
  return rule;
}

// Sets one lockdown value, or removes it when the JSON value is null, which is how a configuration
// describes a device that lacks a default value. The domain is created if needed, even for a
// removal.
void set_value(DeviceConfig& device, const std::string& domain, const std::string& key, const json& value) {
  plist_t dict = domain_of(device, domain);
  if (value.is_null()) {
    plist_dict_remove_item(dict, key.c_str());
    return;
  }
  try {
    // release() hands the node to the dictionary; without it both would free the same node.
    plist_dict_set_item(dict, key.c_str(), json_to_plist(value).release());
  } catch (const std::exception& e) {
    throw std::runtime_error("value " + domain + "/" + key + ": " + e.what());
  }
}

// Changes only what the JSON names and leaves the rest of the device as it was. The JSON type
// keeps the order of the file, so for the same value the later key wins: a "name" followed by a
// DeviceName under "values" ends with the latter. A relative dcim is taken from base, while an
// absolute one replaces it.
void apply_device_json(DeviceConfig& device, const json& j, const std::filesystem::path& base) {
  if (!j.is_object()) throw std::runtime_error("a device must be an object");
  for (const auto& [key, value] : j.items()) {
    if (key == "udid") {
      device.udid = value.get<std::string>();
      // The udid is held twice, as a field and as a lockdown value, and both must change together.
      set_value(device, "", "UniqueDeviceID", value);
    } else if (key == "connection") device.transports = parse_transports(value.get<std::string>());
    else if (key == "dcim") device.dcim = base / value.get<std::string>();
    else if (key == "name") set_value(device, "", "DeviceName", value);
    else if (key == "product_type") set_value(device, "", "ProductType", value);
    else if (key == "product_version") set_value(device, "", "ProductVersion", value);
    else if (key == "serial") set_value(device, "", "SerialNumber", value);
    else if (key == "battery_percent") set_value(device, "com.apple.mobile.battery", "BatteryCurrentCapacity", value);
    else if (key == "battery_charging") set_value(device, "com.apple.mobile.battery", "BatteryIsCharging", value);
    else if (key == "disk_total") {
      // One setting feeds two values, so a disk_total of 64000000000 is reported both as the whole
      // disk and as its data capacity.
      set_value(device, "com.apple.disk_usage", "TotalDiskCapacity", value);
      set_value(device, "com.apple.disk_usage", "TotalDataCapacity", value);
    } else if (key == "disk_available") {
      set_value(device, "com.apple.disk_usage", "TotalDataAvailable", value);
      set_value(device, "com.apple.disk_usage", "AmountDataAvailable", value);
    } else if (key == "values") {
      for (const auto& [domain, entries] : value.items()) {
        if (entries.is_null()) {
          // A null domain disappears with all its defaults; a later key that sets a value in it
          // starts again from an empty dictionary.
          plist_dict_remove_item(device.domains.get(), domain.c_str());
          continue;
        }
        if (!entries.is_object()) throw std::runtime_error("values of " + domain + " must be an object");
        // Makes the domain exist even when its object is empty and the loop below has nothing to
        // add.
        domain_of(device, domain);
        for (const auto& [name, inner] : entries.items()) set_value(device, domain, name, inner);
      }
    } else if (key == "pairing") device.pairing = parse_pairing(value.get<std::string>());
    else if (key == "bandwidth_mb_per_s") device.bandwidth_bytes_per_s = value.get<double>() * 1e6;
    else if (key == "latency_ms") device.latency_seconds = value.get<double>() / 1000.0;
    else if (key == "detach_after") device.detach_after = value.get<double>();
    else if (key == "reattach_after") device.reattach_after = value.get<double>();
    else if (key == "faults") {
      // These rules end up ahead of the file's shared ones, which load_config appends later. The
      // order matters where the first rule that fires wins.
      for (const auto& fault : value) device.faults.push_back(parse_fault(fault));
    } else {
      throw std::runtime_error("unknown device key: " + key);
    }
  }
}

}  // namespace

// Returns only a configuration with at least one device, each with a DCIM path and a unique,
// non-empty udid. Whether the folder exists is not checked here.
Config load_config(int argc, char** argv) {
  Config config;
  std::map<std::string, std::string> options;
  std::filesystem::path config_file, dcim;
  static const char* const kWithValue[] = {"--socket", "--dcim", "--config", "--udid", "--name", "--connection",
                                           "--product-type", "--product-version", "--serial", "--pairing",
                                           "--bandwidth", "--latency-ms"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--control-stdin") { config.control_stdin = true; continue; }
    if (arg == "--verbose") { config.verbose = true; continue; }
    bool known = false;
    for (const char* name : kWithValue) known = known || arg == name;
    if (!known) throw std::runtime_error("unknown option: " + arg);
    if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
    // Takes the next argument as the value whatever it looks like, even if it starts with dashes.
    // A repeated option keeps its last value.
    options[arg] = argv[++i];
  }
  if (!options.count("--socket")) throw std::runtime_error("--socket is required");
  config.socket_path = options["--socket"];
  if (options.count("--dcim")) dcim = options["--dcim"];

  if (options.count("--config")) {
    config_file = options["--config"];
    std::ifstream in(config_file);
    if (!in) throw std::runtime_error("cannot read " + config_file.string());
    json root;
    try {
      root = json::parse(in);
    } catch (const std::exception& e) {
      throw std::runtime_error(config_file.string() + ": " + e.what());
    }
    // Empty when the file is named without a directory; relative dcim paths then start from the
    // working directory.
    auto base = config_file.parent_path();
    try {
      if (root.contains("devices")) {
        for (const auto& entry : root["devices"]) {
          // The number of devices so far serves as the index, which gives each one a different
          // default udid and chip ID.
          config.devices.push_back(default_device(config.devices.size()));
          apply_device_json(config.devices.back(), entry, base);
        }
      }
      std::vector<FaultRule> shared;
      if (root.contains("faults"))
        for (const auto& fault : root["faults"]) shared.push_back(parse_fault(fault));
      // Has to come before the shared rules are handed out, so that a file with faults but no
      // devices still applies them to the default device.
      if (config.devices.empty()) config.devices.push_back(default_device(0));
      // Each device gets a copy of the rule but the copies share one counter: a shared fault with
      // count 1 fires once in total, not once per device. The udids compared are those from the
      // file or the defaults, since --udid is applied further down.
      for (auto& device : config.devices)
        for (const auto& rule : shared)
          if (rule.device.empty() || rule.device == device.udid) device.faults.push_back(rule);
    } catch (const nlohmann::json::exception& e) {
      // Only JSON errors, such as a wrong type, gain the file name here; the runtime errors thrown
      // by the parsers pass through unchanged.
      throw std::runtime_error(config_file.string() + ": " + e.what());
    }
  }
  if (config.devices.empty()) config.devices.push_back(default_device(0));

  DeviceConfig& first = config.devices.front();
  // The options are turned into the same JSON form as a device entry, so both sources share one
  // set of keys and checks.
  json cli = json::object();
  auto copy = [&](const char* option, const char* key) {
    if (options.count(option)) cli[key] = options[option];
  };
  copy("--udid", "udid");
  copy("--name", "name");
  copy("--connection", "connection");
  copy("--product-type", "product_type");
  copy("--product-version", "product_version");
  copy("--serial", "serial");
  copy("--pairing", "pairing");
  // Converted to a number first, because apply_device_json reads this key as a double and would
  // reject a string.
  if (options.count("--bandwidth")) cli["bandwidth_mb_per_s"] = std::stod(options["--bandwidth"]);
  if (options.count("--latency-ms")) cli["latency_ms"] = std::stod(options["--latency-ms"]);
  apply_device_json(first, cli, {});

  for (auto& device : config.devices) {
    // The --dcim folder is a fallback for every device without its own, not an override for the
    // first one.
    if (device.dcim.empty()) device.dcim = dcim;
    if (device.dcim.empty()) throw std::runtime_error("device " + device.udid + " has no DCIM folder (--dcim)");
    if (device.udid.empty()) throw std::runtime_error("a device needs a non-empty udid");
  }
  for (size_t i = 0; i < config.devices.size(); ++i)
    for (size_t j = i + 1; j < config.devices.size(); ++j)
      if (config.devices[i].udid == config.devices[j].udid)
        throw std::runtime_error("two devices share the udid " + config.devices[i].udid);
  return config;
}

}  // namespace devsim
