/*
 * Plays a phone in memory, with its devices, details, file tree and connections, so that code
 * using core::Cradlebay can be tested without hardware. make_cradlebay returns callbacks that open
 * connections, and calls on them go through PhoneState::run, which logs the call, runs the test's
 * hook, applies a matching fault and then gives the answer. The callbacks and connections share
 * one PhoneState, guarded by a single mutex, and may outlive the FakePhone. Tests set up the tree,
 * values and faults, then read the call log and connection records or wait on them with a time
 * limit.
 */
#include "fakes/fake_phone.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/threads.h"

namespace fakes {

namespace {

constexpr const char* kSessionClosed = core::kSessionClosedText;
constexpr const char* kConnectionEnded = core::kConnectionEndedText;
// The largest count that fread accepts, 4 MiB. A larger one is a caller's mistake and gives a
// ValueError, not a device error.
constexpr int64_t kMaxReadSize = 4194304;

// The adapter's sentence for a failed library call.
std::string library_failure(const char* label, int code) { return core::library_failure_text(label, code); }

std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "none"; }

// Stream output drops needless zeros: 10.0 becomes "10" and 2.5 stays "2.5", where std::to_string
// would give "10.000000". Tests can match the logged arguments as short text.
std::string number_text(double d) {
  std::ostringstream out;
  out << d;
  return out.str();
}

// Rows that watch a handle from fopen on, rather than deciding one call.
bool watches_handle(FaultKind kind) {
  return kind == FaultKind::drop_after_bytes || kind == FaultKind::end_early ||
         kind == FaultKind::change_size || kind == FaultKind::change_mtime;
}

// "/DCIM/100APPLE" gives "/DCIM", while "/DCIM" gives "/" because its only slash is the first
// character. A path without a slash also counts as lying below the root.
std::string parent_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string name_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

const char* call_name(Call call) {
  switch (call) {
    case Call::list_devices: return "list_devices";
    case Call::select_device: return "select_device";
    case Call::connect: return "connect";
    case Call::afc_start: return "afc_start";
    case Call::all_values: return "all_values";
    case Call::get_value: return "get_value";
    case Call::listdir: return "listdir";
    case Call::stat: return "stat";
    case Call::fopen: return "fopen";
    case Call::fread: return "fread";
    case Call::fclose: return "fclose";
    case Call::lockdown_close: return "lockdown_close";
    case Call::afc_close: return "afc_close";
    case Call::settimeout: return "settimeout";
    case Call::shutdown: return "shutdown";
  }
  return "?";
}

// Depends on path and offset alone, so reads in chunks of different sizes and file_bytes produce
// the same content without storing it.
char generated_byte(const std::string& path, int64_t offset) {
  // FNV-1a of the path, mixed with the offset: cheap, stable and different per file.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ull;
  uint64_t x = h ^ (static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ull);
  // The low byte of the product repeats every 256 offsets. Folding higher bits into it breaks that
  // pattern, so a block read from a wrong offset can be noticed.
  x ^= x >> 29;
  return static_cast<char>(x & 0xFF);
}

namespace detail {

// The state behind one phone. Methods ending in _locked expect the caller to hold mutex_, which is
// not recursive, so they must not lock it again. It can hand out shared pointers to itself because
// sockets and connections keep it alive after the FakePhone is gone.
class PhoneState : public std::enable_shared_from_this<PhoneState> {
 public:
  // One entry of the tree. The tree is a flat map from full path to Node, and `children` repeats
  // the names below a folder in the order they were added, so both must change together.
  struct Node {
    // A raw entry answers stat with a value chosen by the test and cannot be opened.
    enum class Type { dir, file, link, raw } type = Type::dir;
    std::string bytes;
    // When true, the content comes from generated_byte and `size` is its length. Otherwise the
    // length is that of `bytes`, and `size` is not used.
    bool generated = false;
    int64_t size = 0;
    std::optional<int64_t> mtime, birthtime;
    std::string target;
    core::Value raw_stat;
    core::ValueMap stat_overrides;  // a none value removes the key
    std::vector<std::string> children;
  };
  // `seen` counts the calls that matched this row and `applied` those that got the fault. Together
  // they drive the fault's skip and times.
  struct Row {
    Fault fault;
    int seen = 0;
    int applied = 0;
  };
  // A copy of the fault held by one open handle, so clear_faults does not stop it. `fired` keeps a
  // size or mtime change from being applied twice.
  struct Watch {
    Fault fault;
    bool fired = false;
  };
  // Stores the path and not the node, so an entry removed or replaced while it is open takes
  // effect at the next read.
  struct Handle {
    int connection = 0;
    std::string path;
    int64_t offset = 0;
    std::vector<Watch> watches;
  };
  // `all_values` and the two ids are copied when the connection opens. Later changes to the
  // phone's settings do not reach them.
  struct Conn {
    ConnectionInfo info;
    core::Value all_values;
    std::optional<std::string> udid, identifier;
    // Closing, shutting down the socket and a simulated drop all end the connection for requests,
    // but they are recorded separately so tests can tell them apart.
    bool dead() const { return info.closed || info.shut_down || info.dropped; }
  };
  // What a call body gets: the phone's lock (held), the fault that applies, the call's log index.
  struct Ctx {
    // A reference to the lock that run holds, so a body may release it. run takes it again before
    // marking the call as returned.
    std::unique_lock<std::mutex>& lock;
    std::optional<Fault> fault;
    size_t index;
  };

  PhoneState() {
    devices_.push_back({"FAKE-0001", "USB", std::nullopt, std::nullopt});
    default_values_.set("DeviceName", "Fake iPhone");
    default_values_.set("ProductVersion", "17.0");
    default_values_.set("ProductType", "iPhone15,2");
    default_values_.set("SerialNumber", "FAKESERIAL");
    default_values_.set("UniqueDeviceID", "FAKE-0001");
    // The root must exist before the first add_dir_locked, which treats "/" as present and ends
    // its recursion there.
    nodes_["/"] = Node{};
    add_dir_locked("/DCIM");
  }

  // Logs the call, runs the test hook, then under the lock: `pre` (effects that happen whatever
  // follows), the closed-connection test for requests, the matching fault, and `body`.
  template <class Body>
  auto run(int conn, Call call, const std::string& subject, std::string args, bool request,
           const std::function<void(std::unique_lock<std::mutex>&)>& pre, Body body) {
    size_t index;
    CallRecord record;
    std::function<void(const CallRecord&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Numbers start at 1 and follow the log order, so entry 0 has number 1.
      record = CallRecord{static_cast<int64_t>(log_.size()) + 1, conn, call, subject, std::move(args),
                          core::current_thread_name(), std::nullopt};
      log_.push_back(record);
      // Keep the index and not a reference: other threads append while the lock is released, which
      // can move the vector's storage. Entries are never removed, so the index stays valid.
      index = log_.size() - 1;
      // Copied so that it can run without the lock. A hook may then call the phone's own methods,
      // which lock mutex_, or replace itself.
      hook = hook_;
    }
    cv_.notify_all();  // for wait_for_calls
    try {
      // An error thrown by the hook is recorded and passed on as if the call itself had failed.
      if (hook) hook(record);
      std::unique_lock<std::mutex> lock(mutex_);
      // Runs before the closed test and the fault, so a close or shutdown is recorded even if a
      // fault then makes the call throw.
      if (pre) pre(lock);
      // Connection 0 stands for calls made before a connection exists, such as list_devices. A
      // refused call never reaches match_locked, so it does not use up a fault's skip or times.
      if (request && conn != 0 && conns_.at(conn).dead()) throw core::NativeDeviceError(kSessionClosed);
      Ctx ctx{lock, match_locked(call, subject), index};
      if (ctx.fault) apply_locked(lock, conn, *ctx.fault);
      // The body may leave the lock released.
      const core::ScopeExit returned([&] {
        // Also runs when the body throws. The log may only be changed under the lock, so it is
        // taken again if the body gave it up.
        if (!lock.owns_lock()) lock.lock();
        log_[index].returned = true;
        cv_.notify_all();
      });
      return body(ctx);
    } catch (...) {
      // Unwinding has already destroyed the lock of the try block, so locking here cannot
      // deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      log_[index].error = core::error_message(std::current_exception());
      // Needed here too, because an error from the hook, `pre`, the closed test or the fault comes
      // before the scope guard exists.
      log_[index].returned = true;
      cv_.notify_all();
      throw;
    }
  }

  // Rows are tried in the order they were added and the first that applies wins; later rows do not
  // count that call. With skip 2 and times 1, calls one and two pass, the third gets the fault,
  // and the fourth passes because applied has reached 1. A negative times means no limit, and an
  // empty path matches any subject.
  std::optional<Fault> match_locked(Call call, const std::string& subject) {
    for (Row& row : faults_) {
      const Fault& f = row.fault;
      // Kinds that watch a handle are counted in fopen, so they are passed over here.
      if (f.call != call || watches_handle(f.kind) || (!f.path.empty() && f.path != subject)) continue;
      if (++row.seen <= f.skip) continue;
      if (f.times >= 0 && row.applied >= f.times) continue;
      ++row.applied;
      return f;
    }
    return std::nullopt;
  }

  // Throws or blocks as the fault says; returns when the call should go on to its answer.
  void apply_locked(std::unique_lock<std::mutex>& lock, int conn, const Fault& f) {
    switch (f.kind) {
      case FaultKind::throw_device_error: throw core::NativeDeviceError(f.text);
      case FaultKind::throw_os_error: throw core::OsError(f.text);
      case FaultKind::throw_value_error: throw core::ValueError(f.text);
      case FaultKind::throw_runtime_error: throw core::RuntimeError(f.text);
      case FaultKind::throw_foreign: throw std::runtime_error(f.text);
      case FaultKind::block_until_shutdown:
      case FaultKind::block_until_released: {
        // Without a connection there is nothing to shut down, so such a call waits for release
        // alone.
        bool on_shutdown = f.kind == FaultKind::block_until_shutdown && conn != 0;
        auto woken = [&] { return released_ || (on_shutdown && conns_.at(conn).dead()); };
        // Raised and announced before waiting, so wait_until_blocked can see this call. The wait
        // then gives up the mutex, which lets another thread shut the connection down or release
        // the phone.
        ++blocked_;
        cv_.notify_all();
        cv_.wait(lock, woken);
        --blocked_;
        // After a release the call goes on to its normal answer. Otherwise the connection ended
        // while it waited, and it fails as a closed session.
        if (!released_) throw core::NativeDeviceError(kSessionClosed);
        return;
      }
      default: return;  // answer-shaping kinds are applied by the call's body
    }
  }

  // Throws std::out_of_range for an unknown id. Connections are never removed from the map, so the
  // reference stays valid.
  Conn& conn_locked(int id) { return conns_.at(id); }

  // --- tree ---
  void add_dir_locked(const std::string& path) {
    // Creates missing parents first: adding "/a/b" to an empty tree makes "/a" and then "/a/b". An
    // existing entry, whatever its type, is left alone.
    if (path.empty() || path == "/" || nodes_.count(path)) return;
    add_dir_locked(parent_of(path));
    nodes_[path] = Node{};
    nodes_[parent_of(path)].children.push_back(name_of(path));
  }
  void put_locked(const std::string& path, Node node) {
    if (path.empty() || path == "/") return;
    add_dir_locked(parent_of(path));
    auto it = nodes_.find(path);
    // The name is added to the parent only for a new entry. Replacing one keeps its place in the
    // listing and does not list it twice.
    if (it == nodes_.end()) nodes_[parent_of(path)].children.push_back(name_of(path));
    nodes_[path] = std::move(node);
  }
  const Node* find_locked(const std::string& path) const {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }
  int64_t size_of(const Node& n) const { return n.generated ? n.size : static_cast<int64_t>(n.bytes.size()); }
  char byte_at(const std::string& path, const Node& n, int64_t offset) const {
    if (offset < size_of(n)) return n.generated ? generated_byte(path, offset) : n.bytes[offset];
    // Reached only by a read_too_much fault, since other reads stop at the file's size. The
    // changed path gives bytes unrelated to the file's own sequence.
    return generated_byte(path + "#filler", offset);
  }

  core::Value stat_locked(const Node& n) const {
    // Returned as given: overrides set for a raw entry have no effect.
    if (n.type == Node::Type::raw) return n.raw_stat;
    core::ValueMap m;
    switch (n.type) {
      case Node::Type::file:
        m.set("st_size", size_of(n));
        // Blocks of 512 bytes, rounded up: 1000 bytes give (1000 + 511) / 512 = 2.
        m.set("st_blocks", (size_of(n) + 511) / 512);
        m.set("st_nlink", 1);
        m.set("st_ifmt", "S_IFREG");
        break;
      case Node::Type::dir:
        m.set("st_size", 68);
        m.set("st_blocks", 0);
        // Counts "." and ".." in addition to the children, so an empty folder has 2.
        m.set("st_nlink", static_cast<int64_t>(n.children.size()) + 2);
        m.set("st_ifmt", "S_IFDIR");
        break;
      case Node::Type::link:
        m.set("st_size", static_cast<int64_t>(n.target.size()));
        m.set("st_blocks", 0);
        m.set("st_nlink", 1);
        m.set("st_ifmt", "S_IFLNK");
        m.set("LinkTarget", n.target);
        break;
      case Node::Type::raw: break;
    }
    if (n.mtime) m.set("st_mtime", *n.mtime);
    if (n.birthtime) m.set("st_birthtime", *n.birthtime);
    // Applied last, so an override wins over the computed fields and can also add or remove a key.
    for (const auto& [key, value] : n.stat_overrides) {
      if (value.is_none()) {
        m.erase(key);
      } else {
        m.set(key, value);
      }
    }
    return m;
  }

  // --- connections ---
  std::shared_ptr<core::LockdownConnection> connect(const std::string& identifier, const std::string& type,
                                                    double pair_timeout, bool via_client, std::string args);

  // A device can be named by its serial, identifier or udid, and one without a connection type
  // counts as USB. An absent field never equals the requested name.
  bool listed_locked(const std::string& identifier, const std::string& type) const {
    for (const auto& d : devices_) {
      bool named = d.serial == identifier || d.identifier == identifier || d.udid == identifier;
      if (named && d.connection_type.value_or("USB") == type) return true;
    }
    return false;
  }

  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Never set back to false, so blocking faults that apply after a release return at once.
      released_ = true;
    }
    cv_.notify_all();
  }

  // --- state below is protected by mutex_ ---
  mutable std::mutex mutex_;
  // One condition variable serves blocked calls and the test's wait functions alike, each with its
  // own condition. Waking therefore needs notify_all, as notify_one could pick a waiter whose
  // condition is still false.
  mutable std::condition_variable cv_;
  std::vector<core::DeviceEntry> devices_;
  // Answers for list_devices, used once each from the front. When none are left, devices_ is
  // returned.
  std::vector<std::vector<core::DeviceEntry>> queued_lists_;
  bool connect_any_ = false;
  bool socketless_ = false;
  core::ValueMap default_values_;
  std::map<std::string, core::Value> domains_;
  std::optional<core::Value> all_values_;
  // Separates ids deliberately set to absent from ids never set, where the connection reports the
  // identifier it was opened with.
  bool client_ids_set_ = false;
  std::optional<std::string> client_udid_, client_identifier_;
  std::map<std::string, Node> nodes_;
  // Fixed answers for listdir. They win over the tree and also work for a path that is not in it.
  std::map<std::string, core::Value> listings_;
  std::vector<Row> faults_;
  std::function<void(const CallRecord&)> hook_;
  bool released_ = false;
  int blocked_ = 0;
  std::vector<CallRecord> log_;
  std::map<int, Conn> conns_;
  std::map<int64_t, Handle> handles_;
  // Only counts up, so the id of a closed handle is never given to another file.
  int64_t next_handle_ = 1;
};

}  // namespace detail

using Impl = detail::PhoneState;

namespace {

class FakeSocket : public core::ServiceSocket {
 public:
  FakeSocket(std::shared_ptr<Impl> impl, int conn) : impl_(std::move(impl)), conn_(conn) {}

  // Recorded in the `pre` step and not treated as a request, so it works on a closed connection
  // and is noted even when a fault makes it throw.
  void settimeout(double seconds) override {
    impl_->run(conn_, Call::settimeout, "", "seconds=" + number_text(seconds), false,
               [&](auto&) { impl_->conn_locked(conn_).info.timeouts.push_back(seconds); }, [](Impl::Ctx&) {});
  }
  void shutdown(int how) override {
    impl_->run(conn_, Call::shutdown, "", "how=" + std::to_string(how), false,
               [&](auto&) {
                 auto& info = impl_->conn_locked(conn_).info;
                 info.shut_down = true;
                 ++info.shutdowns;
                 // Wakes a call held by block_until_shutdown now. A fault on the shutdown call
                 // itself could delay run's own notification.
                 impl_->cv_.notify_all();
               },
               [](Impl::Ctx&) {});
  }

 private:
  std::shared_ptr<Impl> impl_;
  int conn_;
};

// Both halves of one connection close it; the first close ends it, later ones only count.
void close_connection(const std::shared_ptr<Impl>& impl, int conn, Call call) {
  // Not a request, so a repeated close is counted and not refused as closed. Handles still open
  // stay in handles_ and in open_handles, which lets a test find a missing fclose.
  impl->run(conn, call, "", "", false,
            [&](auto&) {
              auto& info = impl->conn_locked(conn).info;
              info.closed = true;
              ++(call == Call::afc_close ? info.afc_closes : info.lockdown_closes);
              impl->cv_.notify_all();
            },
            [](Impl::Ctx&) {});
}

class FakeLockdown : public core::LockdownConnection {
 public:
  FakeLockdown(std::shared_ptr<Impl> impl, int conn, std::shared_ptr<FakeSocket> socket)
      : impl_(std::move(impl)), conn_(conn), socket_(std::move(socket)) {}

  core::Value all_values() override {
    // Also not a request: it answers from the copy made at connect time, even after the connection
    // has ended.
    return impl_->run(conn_, Call::all_values, "", "", false, nullptr, [&](Impl::Ctx& ctx) {
      if (ctx.fault && ctx.fault->kind == FaultKind::answer) return ctx.fault->value;
      return impl_->conn_locked(conn_).all_values;
    });
  }

  core::Value get_value(const std::optional<std::string>& domain, const std::optional<std::string>& key) override {
    // A fault's path is compared with the key, or with the domain when no key is given. The same
    // key in two domains therefore matches the same fault.
    std::string subject = key ? *key : domain.value_or("");
    std::string args = "domain=" + opt_text(domain) + " key=" + opt_text(key);
    return impl_->run(conn_, Call::get_value, subject, args, true, nullptr, [&](Impl::Ctx& ctx) -> core::Value {
      if (ctx.fault && ctx.fault->kind == FaultKind::answer) return ctx.fault->value;
      if (!domain) {
        if (!key) return core::Value(impl_->default_values_);
        // Read from the live settings, so set_value takes effect on connections that are already
        // open, unlike all_values.
        if (const core::Value* v = impl_->default_values_.find(*key)) return *v;
      } else if (auto it = impl_->domains_.find(*domain); it != impl_->domains_.end()) {
        if (!key) return it->second;
        if (const core::Value* v = it->second.get(*key)) return *v;
      }
      // Reached when the key or the domain is unknown. Neither yields an empty answer.
      throw core::NativeDeviceError(library_failure("Reading device details", -12));
    });
  }

  std::optional<std::string> udid() override {
    // Read directly and not through run, so asking for the udid or identifier is not logged and
    // cannot be given a fault.
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->conn_locked(conn_).udid;
  }
  std::optional<std::string> identifier() override {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    return impl_->conn_locked(conn_).identifier;
  }
  // Null when the phone was set to have no sockets.
  std::shared_ptr<core::ServiceSocket> service_socket() override { return socket_; }
  void close() override { close_connection(impl_, conn_, Call::lockdown_close); }

  int connection_id() const { return conn_; }
  const std::shared_ptr<FakeSocket>& socket() const { return socket_; }

 private:
  std::shared_ptr<Impl> impl_;
  int conn_;
  std::shared_ptr<FakeSocket> socket_;
};

class FakeAfc : public core::AfcConnection {
 public:
  FakeAfc(std::shared_ptr<Impl> impl, int conn, std::shared_ptr<FakeSocket> socket)
      : impl_(std::move(impl)), conn_(conn), socket_(std::move(socket)) {}

  core::Value listdir(const std::string& path) override {
    return impl_->run(conn_, Call::listdir, path, "", true, nullptr, [&](Impl::Ctx& ctx) -> core::Value {
      // The order decides who wins: an answer fault, then a fixed listing, then the tree.
      if (ctx.fault && ctx.fault->kind == FaultKind::answer) return ctx.fault->value;
      if (auto it = impl_->listings_.find(path); it != impl_->listings_.end()) return it->second;
      const Impl::Node* n = impl_->find_locked(path);
      if (!n) throw core::NativeDeviceError(library_failure("Reading files", 8));
      if (n->type != Impl::Node::Type::dir) throw core::NativeDeviceError(library_failure("Reading files", 4));
      // Real folder listings carry these two entries as well, so callers have to skip them.
      core::ValueList names{".", ".."};
      for (const auto& c : n->children) names.emplace_back(c);
      return names;
    });
  }

  core::Value stat(const std::string& path) override {
    return impl_->run(conn_, Call::stat, path, "", true, nullptr, [&](Impl::Ctx& ctx) -> core::Value {
      if (ctx.fault && ctx.fault->kind == FaultKind::answer) return ctx.fault->value;
      // Links are not followed: stat on a link describes the link itself, with its target in
      // LinkTarget.
      const Impl::Node* n = impl_->find_locked(path);
      if (!n) throw core::NativeDeviceError(library_failure("Reading files", 8));
      return impl_->stat_locked(*n);
    });
  }

  int64_t fopen(const std::string& path, const std::string& mode) override {
    // Runs before the closed test, so a wrong mode gives a ValueError even on a dead connection.
    auto guard = [&](auto&) {
      if (mode != "r" && mode != "rb") throw core::ValueError("Varnelo only reads the phone");
    };
    return impl_->run(conn_, Call::fopen, path, "mode=" + mode, true, guard, [&](Impl::Ctx&) -> int64_t {
      const Impl::Node* n = impl_->find_locked(path);
      if (!n || n->type == Impl::Node::Type::raw) throw core::NativeDeviceError(library_failure("Opening photo", 8));
      if (n->type == Impl::Node::Type::dir) throw core::NativeDeviceError(library_failure("Opening photo", 9));
      Impl::Handle h{conn_, path, 0, {}};
      // Does for watching faults what match_locked does for the others, with two differences: skip
      // and times count opened files and not reads, and several rows can attach to the same
      // handle.
      for (auto& row : impl_->faults_) {
        const Fault& f = row.fault;
        if (f.call != Call::fread || !watches_handle(f.kind) || (!f.path.empty() && f.path != path)) continue;
        if (++row.seen <= f.skip) continue;
        if (f.times >= 0 && row.applied >= f.times) continue;
        ++row.applied;
        h.watches.push_back({f, false});
      }
      int64_t id = impl_->next_handle_++;
      impl_->handles_[id] = std::move(h);
      ++impl_->conn_locked(conn_).info.open_handles;
      return id;
    });
  }

  std::string fread(int64_t handle, int64_t count) override {
    // Looked up before run, which needs the path for the log and for matching faults. The lock is
    // released again first because run takes it itself. An unknown handle is logged with an empty
    // path.
    std::string path;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex_);
      if (auto it = impl_->handles_.find(handle); it != impl_->handles_.end()) path = it->second.path;
    }
    auto guard = [&](auto&) {
      if (count <= 0 || count > kMaxReadSize) throw core::ValueError("Invalid read size");
    };
    std::string args = "handle=" + std::to_string(handle) + " count=" + std::to_string(count);
    return impl_->run(conn_, Call::fread, path, args, true, guard, [&](Impl::Ctx& ctx) { return read(ctx, handle, count); });
  }

  void fclose(int64_t handle) override {
    std::string path;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex_);
      if (auto it = impl_->handles_.find(handle); it != impl_->handles_.end() && it->second.connection == conn_) {
        path = it->second.path;
      }
    }
    // The handle is forgotten whatever the close answers, so open_handles counts fopen without fclose.
    auto forget = [&](auto&) {
      auto it = impl_->handles_.find(handle);
      if (it == impl_->handles_.end() || it->second.connection != conn_) return;
      impl_->handles_.erase(it);
      --impl_->conn_locked(conn_).info.open_handles;
      // Tells the body, which runs after this step, whether there was a handle to close. A second
      // fclose finds none and fails.
      known = true;
    };
    impl_->run(conn_, Call::fclose, path, "handle=" + std::to_string(handle), true, forget, [&](Impl::Ctx&) {
      if (!known) throw core::NativeDeviceError(library_failure("Closing photo", 7));
    });
  }

  void close() override { close_connection(impl_, conn_, Call::afc_close); }
  std::shared_ptr<core::ServiceSocket> service_socket() override { return socket_; }

  void set_tessalune_device_id(const std::string& id) override {
    core::AfcConnection::set_tessalune_device_id(id);
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->conn_locked(conn_).info.tessalune_device_id = id;
  }

 private:
  std::string read(Impl::Ctx& ctx, int64_t handle, int64_t count) {
    // A handle from another connection is treated like an unknown one.
    auto it = impl_->handles_.find(handle);
    if (it == impl_->handles_.end() || it->second.connection != conn_) {
      throw core::NativeDeviceError(library_failure("Reading photo", 7));
    }
    Impl::Handle& h = it->second;
    const Impl::Node* node = impl_->find_locked(h.path);
    if (!node) throw core::NativeDeviceError(library_failure("Reading photo", 8));
    const std::optional<Fault>& f = ctx.fault;
    if (f && f->kind == FaultKind::answer) {
      std::string chunk = f->value.is_bytes() ? f->value.as_bytes().data : f->value.text_or_none().value_or("");
      // A substituted answer moves the offset by its own length, which the thresholds of later
      // reads are compared with.
      h.offset += static_cast<int64_t>(chunk.size());
      return chunk;
    }
    int64_t want = count;
    // At least one byte, because an empty answer would mean the end of the file and not a short
    // read.
    if (f && f->kind == FaultKind::short_read) want = std::min(want, std::max<int64_t>(1, f->bytes));
    // Cuts the read so that it stops exactly at the threshold, and the effect comes with the next
    // one. With a threshold of 1000 and the offset at 900, a request for 256 bytes gives 100; the
    // following read finds the offset at 1000 and ends or drops.
    for (auto& w : h.watches) {
      if (w.fault.kind != FaultKind::drop_after_bytes && w.fault.kind != FaultKind::end_early) continue;
      if (h.offset >= w.fault.bytes) {
        if (w.fault.kind == FaultKind::end_early) return {};
        // Makes the connection dead, so later requests on it fail as a closed session, while this
        // read reports the lost connection.
        impl_->conn_locked(conn_).info.dropped = true;
        impl_->cv_.notify_all();
        throw core::NativeDeviceError(w.fault.text.empty() ? kConnectionEnded : w.fault.text);
      }
      want = std::min(want, w.fault.bytes - h.offset);
    }
    int64_t end = std::min(h.offset + want, impl_->size_of(*node));
    // Replaces the limits set above: the answer is longer than the request by the fault's byte
    // count and may run past the end of the file.
    if (f && f->kind == FaultKind::read_too_much) end = h.offset + count + f->bytes;
    std::string chunk;
    // The offset can already lie past the end after an earlier oversized read. The difference
    // would then be negative, and converted to size_t it would ask for a huge block.
    chunk.reserve(static_cast<size_t>(std::max<int64_t>(0, end - h.offset)));
    for (int64_t i = h.offset; i < end; ++i) chunk.push_back(impl_->byte_at(h.path, *node, i));
    h.offset += static_cast<int64_t>(chunk.size());
    for (auto& w : h.watches) {
      bool changes = w.fault.kind == FaultKind::change_size || w.fault.kind == FaultKind::change_mtime;
      // Checked after the offset has moved, so the change happens with the read that reaches the
      // threshold, and a stat made after it sees the new value.
      if (!changes || w.fired || h.offset < w.fault.bytes) continue;
      w.fired = true;
      const char* key = w.fault.kind == FaultKind::change_size ? "st_size" : "st_mtime";
      // Changes only what stat reports. The content and the length that reads use stay the same,
      // and the new value is seen through every connection.
      impl_->nodes_[h.path].stat_overrides.set(key, w.fault.value);
    }
    return chunk;
  }

  std::shared_ptr<Impl> impl_;
  int conn_;
  std::shared_ptr<FakeSocket> socket_;
};

}  // namespace

std::shared_ptr<core::LockdownConnection> Impl::connect(const std::string& identifier,
                                                                   const std::string& type, double pair_timeout,
                                                                   bool via_client, std::string args) {
  auto self = shared_from_this();
  // Logged under connection 0, since the new connection has no number until the body runs.
  return run(0, Call::connect, identifier, std::move(args), true, nullptr,
             [&](Ctx& ctx) -> std::shared_ptr<core::LockdownConnection> {
               if (!connect_any_ && !listed_locked(identifier, type)) {
                 throw core::NativeDeviceError(library_failure("Opening device", -3));
               }
               // Gives 1, 2, 3 and so on. This works because connections stay in the map after
               // they close.
               int id = static_cast<int>(conns_.size()) + 1;
               Conn c;
               c.info.id = id;
               c.info.identifier = identifier;
               c.info.connection_type = type;
               c.info.via_lockdown_client = via_client;
               c.info.pair_timeout = pair_timeout;
               c.all_values = all_values_ ? *all_values_ : core::Value(default_values_);
               c.udid = client_ids_set_ ? client_udid_ : std::optional<std::string>(identifier);
               c.identifier = client_ids_set_ ? client_identifier_ : std::optional<std::string>(identifier);
               conns_[id] = std::move(c);
               // Moves the log entry to the new connection. The hook ran earlier with its own
               // copy, which still shows 0.
               log_[ctx.index].connection = id;
               auto socket = socketless_ ? nullptr : std::make_shared<FakeSocket>(self, id);
               return std::make_shared<FakeLockdown>(self, id, socket);
             });
}

// --- FakePhone ---------------------------------------------------------------------------------------

FakePhone::FakePhone(std::shared_ptr<Impl> state) : impl_(std::move(state)) {}

// Frees threads still held by a blocking fault, so that joining them does not hang. The state
// itself lives on while connections or callbacks refer to it.
FakePhone::~FakePhone() { impl_->release(); }

std::shared_ptr<FakePhone> FakePhone::make() {
  return std::shared_ptr<FakePhone>(new FakePhone(std::make_shared<Impl>()));
}

// A callback whose option is off is not assigned and keeps what a new Cradlebay has there. The
// lambdas capture the shared state and not `this`, so they work after the FakePhone is destroyed.
core::Cradlebay FakePhone::make_cradlebay(const FacadeOptions& options) {
  std::shared_ptr<Impl> impl = impl_;
  core::Cradlebay bay;
  bay.NATIVE = options.NATIVE;
  if (options.create_using_usbmux) {
    bay.create_using_usbmux = [impl](const core::ConnectArgs& a) {
      // The serial takes precedence over the identifier. With neither, the name is empty and
      // connects only if a listed device matches it or connect_any is on.
      std::string id = a.serial ? *a.serial : a.identifier.value_or("");
      std::string args = "serial=" + opt_text(a.serial) + " identifier=" + opt_text(a.identifier) +
                         " connection_type=" + a.connection_type + " pair_timeout=" + number_text(a.pair_timeout);
      return impl->connect(id, a.connection_type, a.pair_timeout, false, std::move(args));
    };
  }
  if (options.LockdownClient) {
    bay.LockdownClient = [impl](const core::DeviceEntry& d) {
      std::string id;
      // The first field that is present and not empty names the device, in this order.
      for (const auto* field : {&d.serial, &d.identifier, &d.udid}) {
        if (*field && !(*field)->empty()) {
          id = **field;
          break;
        }
      }
      return impl->connect(id, d.connection_type.value_or("USB"), 0, true, "device=" + id);
    };
  }
  if (options.AfcService) {
    bay.AfcService = [impl](const std::shared_ptr<core::LockdownConnection>& lockdown) {
      // The cast gives null for a null pointer as well as for a lockdown object of another kind,
      // and both end in the ValueError.
      auto* fake = dynamic_cast<FakeLockdown*>(lockdown.get());
      if (!fake) throw core::ValueError("AfcService needs a lockdown client of this phone");
      int conn = fake->connection_id();
      std::string subject;
      {
        // Held only to read the identifier. It must be free again before run, which locks the same
        // mutex.
        std::lock_guard<std::mutex> lock(impl->mutex_);
        subject = impl->conn_locked(conn).info.identifier;
      }
      return impl->run(conn, Call::afc_start, subject, "", true, nullptr,
                       [&](Impl::Ctx&) -> std::shared_ptr<core::AfcConnection> {
                         impl->conn_locked(conn).info.afc_started = true;
                         // Gets the same socket object as its lockdown connection, so a shutdown
                         // through either one ends both.
                         return std::make_shared<FakeAfc>(impl, conn, fake->socket());
                       });
    };
  }
  if (options.list_devices) {
    bay.list_devices = [impl]() {
      return impl->run(0, Call::list_devices, "", "", true, nullptr, [&](Impl::Ctx&) {
        if (impl->queued_lists_.empty()) return impl->devices_;
        // Moved out before the erase, which would destroy it.
        auto next = std::move(impl->queued_lists_.front());
        impl->queued_lists_.erase(impl->queued_lists_.begin());
        return next;
      });
    };
  }
  if (options.select_device) {
    bay.select_device = [impl](const std::string& type) {
      return impl->run(0, Call::select_device, type, "connection_type=" + type, true, nullptr,
                       [&](Impl::Ctx&) -> std::optional<core::DeviceEntry> {
                         // Takes the first match in list order and looks only at devices_, so
                         // queued lists are neither consulted nor used up.
                         for (const auto& d : impl->devices_) {
                           if (d.connection_type.value_or("USB") == type) return d;
                         }
                         return std::nullopt;
                       });
    };
  }
  return bay;
}

void FakePhone::set_devices(std::vector<core::DeviceEntry> devices) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->devices_ = std::move(devices);
}

void FakePhone::set_connect_any(bool any) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->connect_any_ = any;
}

void FakePhone::queue_device_lists(std::vector<std::vector<core::DeviceEntry>> lists) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  for (auto& l : lists) impl_->queued_lists_.push_back(std::move(l));
}

void FakePhone::set_socketless(bool socketless) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->socketless_ = socketless;
}

void FakePhone::set_value(const std::string& key, core::Value value) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->default_values_.set(key, std::move(value));
}

void FakePhone::erase_value(const std::string& key) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->default_values_.erase(key);
}

void FakePhone::set_domain(const std::string& domain, core::Value value) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->domains_[domain] = std::move(value);
}

// Creates the domain if it is missing. A value there that is not a map is replaced by an empty
// one, so its former content is lost.
void FakePhone::set_domain_value(const std::string& domain, const std::string& key, core::Value value) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  core::Value& d = impl_->domains_[domain];
  if (!d.is_map()) d = core::ValueMap{};
  d.as_map().set(key, std::move(value));
}

void FakePhone::set_all_values(core::Value value) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->all_values_ = std::move(value);
}

void FakePhone::set_client_ids(std::optional<std::string> udid, std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  // Set even when both ids are absent, which is how a test gets connections that report no id.
  // Connections already open keep theirs.
  impl_->client_ids_set_ = true;
  impl_->client_udid_ = std::move(udid);
  impl_->client_identifier_ = std::move(identifier);
}

void FakePhone::add_dir(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->add_dir_locked(path);
}

void FakePhone::add_file(const std::string& path, std::string bytes, std::optional<int64_t> mtime_ns,
                         std::optional<int64_t> birthtime_ns) {
  Impl::Node n;
  n.type = Impl::Node::Type::file;
  n.bytes = std::move(bytes);
  n.mtime = mtime_ns;
  n.birthtime = birthtime_ns;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->put_locked(path, std::move(n));
}

// Only the length is stored, so a very large file costs no memory until its bytes are read.
void FakePhone::add_sized_file(const std::string& path, int64_t size, std::optional<int64_t> mtime_ns,
                               std::optional<int64_t> birthtime_ns) {
  Impl::Node n;
  n.type = Impl::Node::Type::file;
  n.generated = true;
  n.size = size;
  n.mtime = mtime_ns;
  n.birthtime = birthtime_ns;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->put_locked(path, std::move(n));
}

void FakePhone::add_link(const std::string& path, const std::string& target) {
  Impl::Node n;
  n.type = Impl::Node::Type::link;
  n.target = target;
  n.mtime = 1700000000000000000;
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->put_locked(path, std::move(n));
}

void FakePhone::add_raw_entry(const std::string& path, core::Value stat) {
  Impl::Node n;
  n.type = Impl::Node::Type::raw;
  n.raw_stat = std::move(stat);
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->put_locked(path, std::move(n));
}

void FakePhone::set_listing(const std::string& path, core::Value listing) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->listings_[path] = std::move(listing);
}

void FakePhone::remove(const std::string& path) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto& nodes = impl_->nodes_;
  if (path == "/" || !nodes.count(path)) return;
  // The entry and everything below it.
  for (auto it = nodes.begin(); it != nodes.end();) {
    // The added slash keeps neighbours with the same beginning: removing "/DCIM/100" leaves
    // "/DCIM/1000" in place.
    bool below = it->first == path || it->first.rfind(path + "/", 0) == 0;
    // erase returns the next valid iterator. Stepping on from the erased one would be undefined.
    it = below ? nodes.erase(it) : std::next(it);
  }
  // Without this the parent would still list a name that stat reports as missing.
  auto& siblings = nodes[parent_of(path)].children;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), name_of(path)), siblings.end());
}

void FakePhone::set_stat_field(const std::string& path, const std::string& key, core::Value value) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto it = impl_->nodes_.find(path);
  // An unknown path is ignored, so the entry must be added before its fields are set.
  if (it != impl_->nodes_.end()) it->second.stat_overrides.set(key, std::move(value));
}

// The full content a complete copy should have, from the same source as fread. Stat overrides do
// not affect it, and a path that is not a file gives an empty string.
std::string FakePhone::file_bytes(const std::string& path) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  const Impl::Node* n = impl_->find_locked(path);
  if (!n || n->type != Impl::Node::Type::file) return {};
  if (!n->generated) return n->bytes;
  std::string out;
  out.reserve(static_cast<size_t>(n->size));
  for (int64_t i = 0; i < n->size; ++i) out.push_back(generated_byte(path, i));
  return out;
}

void FakePhone::add_fault(Fault fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->faults_.push_back({std::move(fault), 0, 0});
}

void FakePhone::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  // Handles already open keep the watches copied into them at fopen.
  impl_->faults_.clear();
}

void FakePhone::set_on_call(std::function<void(const CallRecord&)> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->hook_ = std::move(hook);
}

void FakePhone::release() { impl_->release(); }

int FakePhone::blocked_calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->blocked_;
}

// Looks at the calls blocked at this moment, not at a running total. It returns false when the
// time runs out first.
bool FakePhone::wait_until_blocked(int n, double seconds) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return impl_->blocked_ >= n; });
}

bool FakePhone::wait_for_calls(Call call, int n, double seconds) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    // Counts the whole log, including calls made before the wait began, so n is a total and not a
    // number of further calls.
    return std::count_if(impl_->log_.begin(), impl_->log_.end(), [&](const CallRecord& r) { return r.call == call; }) >= n;
  });
}

bool FakePhone::wait_for_returns(Call call, int n, double seconds) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    return std::count_if(impl_->log_.begin(), impl_->log_.end(),
                         [&](const CallRecord& r) { return r.call == call && r.returned; }) >= n;
  });
}

bool FakePhone::wait_until_all_closed(double seconds) const {
  std::unique_lock<std::mutex> lock(impl_->mutex_);
  return impl_->cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    // True at once when no connection was opened. A dropped or shut-down connection still needs a
    // close call to count.
    return std::all_of(impl_->conns_.begin(), impl_->conns_.end(), [](const auto& c) { return c.second.info.closed; });
  });
}

std::vector<CallRecord> FakePhone::calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  return impl_->log_;
}

std::vector<CallRecord> FakePhone::calls(Call call) const {
  std::vector<CallRecord> out;
  // calls() locks the mutex itself and returns a copy, so this method must not hold the lock and
  // may move records out of that copy.
  for (auto& r : calls()) {
    if (r.call == call) out.push_back(std::move(r));
  }
  return out;
}

int FakePhone::count(Call call, const std::optional<std::string>& path) const {
  int n = 0;
  // r.path is the subject given to run, so for get_value it is a key or domain, and for connect
  // the device's identifier.
  for (const auto& r : calls(call)) n += !path || r.path == *path;
  return n;
}

std::vector<ConnectionInfo> FakePhone::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  std::vector<ConnectionInfo> out;
  // Ordered by id, which is the order in which the connections were opened.
  for (const auto& [id, c] : impl_->conns_) out.push_back(c.info);
  return out;
}

ConnectionInfo FakePhone::connection(int id) const {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  auto it = impl_->conns_.find(id);
  // An unknown id gives a default-constructed record, not an error.
  return it == impl_->conns_.end() ? ConnectionInfo{} : it->second.info;
}

int FakePhone::open_connections() const {
  int n = 0;
  for (const auto& c : connections()) n += !c.closed;
  return n;
}

// Lists the close calls in the order they began, for example "afc_close#1 lockdown_close#1".
// Repeated closes appear again, so a double close shows up too.
std::string FakePhone::close_order() const {
  std::string out;
  for (const auto& r : calls()) {
    if (r.call != Call::lockdown_close && r.call != Call::afc_close) continue;
    if (!out.empty()) out += ' ';
    out += std::string(call_name(r.call)) + "#" + std::to_string(r.connection);
  }
  return out;
}

}  // namespace fakes
