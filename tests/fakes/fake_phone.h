// FakePhone: an in-memory phone behind the device interfaces (core::Cradlebay, LockdownConnection,
// AfcConnection, ServiceSocket), for tests of the scanner, the transfer engine, the controller and the
// presence monitor.
//
// It answers as the real adapter does (same error texts, "." and ".." in listings, integer AfcStat
// numbers, closing either half of a connection ends both), records every call, and misbehaves on
// request: a table of Fault rows picks a fault for a call and a path.
//
// Thread-safe: every member may be called from any thread. Blocked calls wait on the phone's own
// condition and are woken by the connection's socket shutdown(), its close(), or release().
//
// Typical use:
//   auto phone = fakes::FakePhone::make();
//   phone->add_file("/DCIM/100APPLE/IMG_0001.JPG", "jpeg bytes", /*mtime_ns=*/1700000000000000000);
//   phone->add_fault({.call = fakes::Call::fread, .path = "/DCIM/100APPLE/IMG_0001.JPG",
//                     .kind = fakes::FaultKind::drop_after_bytes, .bytes = 4});
//   core::Cradlebay bay = phone->make_cradlebay();
//   ... run the code under test with `bay` ...
//   EXPECT_EQ(phone->count(fakes::Call::fread), 2);
//   EXPECT_EQ(phone->open_connections(), 0);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/device_api.h"
#include "core/value.h"

namespace fakes {

// The calls the phone answers and logs. `connect` is create_using_usbmux and LockdownClient;
// `afc_start` is AfcService; `lockdown_close` and `afc_close` are the two close() calls.
enum class Call {
  list_devices,
  select_device,
  connect,
  afc_start,
  all_values,
  get_value,
  listdir,
  stat,
  fopen,
  fread,
  fclose,
  lockdown_close,
  afc_close,
  settimeout,
  shutdown,
};

// "list_devices", "fread", ...
const char* call_name(Call call);

enum class FaultKind {
  // Throw at once, with Fault::text (which may be empty):
  throw_device_error,   // core::NativeDeviceError
  throw_os_error,       // core::OsError (what socket calls raise; callers ignore these there)
  throw_value_error,    // core::ValueError
  throw_runtime_error,  // core::RuntimeError
  throw_foreign,        // std::runtime_error, outside the core error tree
  // Wait until the connection's socket is shut down or the connection closed, then throw
  // NativeDeviceError "Device session closed" (as a request the adapter cuts off). release() also
  // wakes it; the call then answers normally. On a call without a connection (list_devices,
  // select_device, connect) only release() wakes it.
  block_until_shutdown,
  // Wait until release() and then answer normally; shutdown and close do not wake it (a hung library
  // call).
  block_until_released,
  // Replace the answer with Fault::value: listdir, stat, get_value, all_values (any kind: malformed
  // answers); fread (a text or bytes value is the chunk).
  answer,
  // fread only, counted per call (skip and times count reads):
  short_read,     // answer at most `bytes` bytes (bytes >= 1)
  read_too_much,  // answer `bytes` more bytes than asked (beyond the end: generated filler)
  // fread only. These rows are matched when the file is opened (skip and times count opens, not reads)
  // and then watch that handle; bytes are counted per handle as delivered so far:
  drop_after_bytes,  // deliver up to `bytes`, then the read that would go further throws Fault::text
                     // (empty: "Device connection ended") and every later call on the connection
                     // throws "Device session closed"
  end_early,         // answer empty (end of file) once `bytes` are delivered
  change_size,       // once `bytes` are delivered, stat's "st_size" of the file reads Fault::value
  change_mtime,      // once `bytes` are delivered, stat's "st_mtime" of the file reads Fault::value
};

// One row of the fault table. Rows are checked in the order added; the first row that matches a call
// (same call; path empty or equal) and is still due applies. Designated initializers keep rows short.
// A throw row on close, shutdown, settimeout or fclose raises after the call took effect (the connection
// is closed or cut, the value recorded, the handle forgotten), as the adapter ends its child first.
// A call on a closed, shut-down or dropped connection throws "Device session closed" before any row.
struct Fault {
  Call call = Call::fread;
  // Matched against the call's subject: the device path (listdir, stat, fopen; fread and fclose use the
  // path of the handle), the key for get_value (the domain for a whole-domain request), the identifier
  // for connect and afc_start. Empty matches every call.
  std::string path;
  FaultKind kind = FaultKind::throw_device_error;
  std::string text;
  int64_t bytes = 0;
  core::Value value;
  int skip = 0;    // let this many matching calls pass untouched first
  int times = -1;  // apply to this many calls, then retire (-1: for ever)
};

// One logged call, in the order the calls arrived.
struct CallRecord {
  int64_t seq = 0;        // 1, 2, ... over the whole phone
  int connection = 0;     // connection id (1, 2, ...), 0 for list_devices / select_device / a failed connect
  Call call = Call::list_devices;
  std::string path;       // the subject as in Fault::path
  std::string args;       // readable arguments, e.g. "handle=1 count=1048576", "mode=r", "seconds=20"
  std::string thread;     // core::current_thread_name() of the caller
  std::optional<std::string> error;  // what() of the error the call raised, if it raised
  bool returned = false;  // the call has gone back to its caller, with its answer or its error
};

// What the phone knows about one connection (a lockdown client and the AFC service made from it).
struct ConnectionInfo {
  int id = 0;
  std::string identifier;       // what the caller connected with
  std::string connection_type;  // "USB" or "Network"
  bool via_lockdown_client = false;  // made by LockdownClient rather than create_using_usbmux
  double pair_timeout = 0;
  bool afc_started = false;
  bool shut_down = false;       // its socket's shutdown() was called
  bool closed = false;          // close() of the lockdown client or of the AFC service was called
  bool dropped = false;         // a drop_after_bytes fault ended it
  int lockdown_closes = 0;      // close() calls, counting repeats
  int afc_closes = 0;
  int shutdowns = 0;
  std::vector<double> timeouts;  // settimeout values, in order
  int open_handles = 0;          // fopen without fclose
  std::optional<std::string> tessalune_device_id;
};

namespace detail {
class PhoneState;  // the phone's state, shared by the facade, the connections and FakePhone
}

// Members make_cradlebay leaves out (empty functions), as when the facade cannot offer them.
struct FacadeOptions {
  bool create_using_usbmux = true;
  bool AfcService = true;
  bool select_device = true;
  bool list_devices = true;
  bool LockdownClient = true;
  bool NATIVE = false;
};

class FakePhone {
 public:
  // A phone with one USB device "FAKE-0001", an empty /DCIM and the default-domain values
  // DeviceName "Fake iPhone", ProductVersion "17.0", ProductType "iPhone15,2", SerialNumber
  // "FAKESERIAL", UniqueDeviceID "FAKE-0001".
  static std::shared_ptr<FakePhone> make();
  ~FakePhone();

  // --- The facade -------------------------------------------------------------------------------
  // A facade whose members call this phone (each holds a shared_ptr to it).
  core::Cradlebay make_cradlebay(const FacadeOptions& options = {});

  // --- Devices ----------------------------------------------------------------------------------
  // What list_devices answers, in order; select_device picks the first entry of the asked type.
  // Connecting succeeds only to a listed entry (serial, identifier or udid equal to the identifier)
  // of the asked connection type (an entry without one counts as "USB"); otherwise connect throws
  // "Opening device failed (-3). Unlock your iPhone, tap Trust, and check the USB connection.".
  void set_devices(std::vector<core::DeviceEntry> devices);
  // Lets every identifier connect whether listed or not (default: false).
  void set_connect_any(bool any);
  // The answers list_devices gives on its next calls, one per call; when used up, set_devices holds.
  void queue_device_lists(std::vector<std::vector<core::DeviceEntry>> lists);
  // Lockdown clients answer no service_socket() (null) and their AFC services none either.
  void set_socketless(bool socketless);

  // --- Lockdown values --------------------------------------------------------------------------
  // One value of the default domain (a none domain). A missing key makes get_value throw
  // "Reading device details failed (-12). Unlock your iPhone, tap Trust, and check the USB connection.".
  void set_value(const std::string& key, core::Value value);
  void erase_value(const std::string& key);
  // The whole answer for get_value(domain, none); a domain not set throws as a missing key.
  void set_domain(const std::string& domain, core::Value value);
  // One value of a named domain (kept in that domain's map).
  void set_domain_value(const std::string& domain, const std::string& key, core::Value value);
  // What all_values() answers. Default: the default domain's map as it is at connect time.
  void set_all_values(core::Value value);
  // What udid() and identifier() of the lockdown client answer. Default: the connect identifier.
  void set_client_ids(std::optional<std::string> udid, std::optional<std::string> identifier);

  // --- File tree (absolute device paths; missing parent folders are added) -----------------------
  void add_dir(const std::string& path);
  void add_file(const std::string& path, std::string bytes, std::optional<int64_t> mtime_ns = 1700000000000000000,
                std::optional<int64_t> birthtime_ns = std::nullopt);
  // A file of `size` generated bytes (see file_bytes); nothing is held in memory.
  void add_sized_file(const std::string& path, int64_t size, std::optional<int64_t> mtime_ns = 1700000000000000000,
                      std::optional<int64_t> birthtime_ns = std::nullopt);
  void add_link(const std::string& path, const std::string& target);
  // An entry whose stat answers exactly `stat` (any kind of value); fopen treats it as missing.
  void add_raw_entry(const std::string& path, core::Value stat);
  // Makes listdir(path) answer exactly `listing` (any kind: a non-list, odd names, duplicates).
  void set_listing(const std::string& path, core::Value listing);
  void remove(const std::string& path);
  // Changes a file's metadata as the phone would report it from now on.
  void set_stat_field(const std::string& path, const std::string& key, core::Value value);
  // The whole content of a file (generated content included); empty for unknown paths.
  std::string file_bytes(const std::string& path) const;

  // --- Faults and hooks ---------------------------------------------------------------------------
  void add_fault(Fault fault);
  void clear_faults();
  // Called on the caller's thread for every call, after it is logged and before it is answered, with
  // the phone unlocked (so it may shut sockets down, set events, call release()). Whatever it throws
  // becomes the call's error. The hook must not hold the FakePhone itself (a cycle that never frees).
  void set_on_call(std::function<void(const CallRecord&)> hook);
  // Wakes every blocked call for good: later block faults do not block either. Call it before a test
  // ends when a thread may still be blocked.
  void release();
  // Number of calls blocked right now by a block fault.
  int blocked_calls() const;
  // Waits until at least `n` calls are blocked; returns false after `seconds`.
  bool wait_until_blocked(int n = 1, double seconds = 60) const;
  // Waits until `n` calls of that kind have arrived (logged), for calls made on threads the test does
  // not join; returns false after `seconds`.
  bool wait_for_calls(Call call, int n = 1, double seconds = 60) const;
  // Waits until `n` calls of that kind have returned (CallRecord::returned): what follows a request on
  // its caller's side, a shutdown of its connection included, can no longer change its answer.
  bool wait_for_returns(Call call, int n = 1, double seconds = 60) const;
  // Waits until every connection made so far is closed; returns false after `seconds`.
  bool wait_until_all_closed(double seconds = 60) const;

  // --- The record ---------------------------------------------------------------------------------
  std::vector<CallRecord> calls() const;
  std::vector<CallRecord> calls(Call call) const;
  // Number of calls of that kind, of one path when `path` is given.
  int count(Call call, const std::optional<std::string>& path = std::nullopt) const;
  std::vector<ConnectionInfo> connections() const;
  ConnectionInfo connection(int id) const;
  // Connections made and not closed (a shutdown alone does not count as closed).
  int open_connections() const;
  // "afc_close#2 lockdown_close#2 ..." of all close() calls in order, for close-order assertions.
  std::string close_order() const;

 private:
  explicit FakePhone(std::shared_ptr<detail::PhoneState> state);
  std::shared_ptr<detail::PhoneState> impl_;
};

// The byte at `offset` of a generated file: a fixed pattern of the path and the offset.
char generated_byte(const std::string& path, int64_t offset);

}  // namespace fakes
