// AFC, read-only, over one connection: read directory, file info, open read-only, read, close.
// Every other operation is refused with an AFC status. Faults and shaping of the device apply
// here; see README.md for what each fault does on the wire.
#include "simulator.h"
#include "wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>

namespace devsim {
namespace {

// Eight raw bytes with no terminating zero, so it is compared and copied by its size and must not
// be passed to string functions.
constexpr char kMagic[8] = {'C', 'F', 'A', '6', 'L', 'P', 'A', 'A'};
constexpr uint64_t kMaxRequest = 1 << 20;        // arguments of one request
constexpr uint64_t kMaxDiscard = 64ULL << 20;    // data sent with a (refused) write
// A longer read is shortened to this limit rather than refused, so the client sees a short reply
// and has to ask again for the rest.
constexpr uint64_t kMaxRead = 16ULL << 20;       // data of one read reply
constexpr size_t kMaxHandles = 1024;

namespace op {
constexpr uint64_t status = 0x01;
constexpr uint64_t data = 0x02;
constexpr uint64_t read_dir = 0x03;
constexpr uint64_t get_file_info = 0x0A;
constexpr uint64_t file_open = 0x0D;
constexpr uint64_t file_open_result = 0x0E;
constexpr uint64_t file_read = 0x0F;
constexpr uint64_t file_close = 0x14;
// Operations that would change the device: refused as a permission problem, not as unknown.
constexpr uint64_t mutating[] = {0x05, 0x06, 0x07, 0x08, 0x09, 0x0C, 0x10, 0x15, 0x18, 0x1C, 0x1E};
}  // namespace op

constexpr uint64_t kOpenReadOnly = 1;

// Read from and written to the socket as raw memory, so the fields take the byte order of the
// host. this_length covers the header and the arguments; entire_length adds the payload behind
// them. A read request with 16 argument bytes and no payload has 56 in both.
struct Header {
  char magic[8];
  uint64_t entire_length;
  uint64_t this_length;
  uint64_t packet_num;
  uint64_t operation;
};
static_assert(sizeof(Header) == 40);

// State of one handle. The struct does not close fd itself: once the file is open, it has to reach
// files_, where file_close or the session's destructor closes it.
struct OpenFile {
  int fd = -1;
  std::string path;
  uint64_t offset = 0;
  uint64_t real_size = 0;
  uint64_t padding = 0;  // zero bytes after the real content: the file "grew" before it was opened
  // Makes a change fault count once per handle, on its first read, however many reads follow.
  bool read_once = false;
  std::optional<uint64_t> drop_after;
  std::optional<uint64_t> short_read;
  // Points into the fault list of the device's configuration, so that list must not be changed
  // while a file is open.
  const FaultRule* change = nullptr;
};

// What a request handler wants done with the connection afterwards.
enum class Next { carry_on, drop, stall };

// Copies instead of casting because the argument bytes need not be aligned for a uint64_t. The
// caller checks that eight bytes are there.
uint64_t le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Serves one connection from one thread, so its handles and buffer need no lock. What it shares
// with other connections, such as the change counts and the stall count, is in the device under
// device_.mu.
class AfcSession {
 public:
  AfcSession(Device& device, int fd) : device_(device), fd_(fd) {}
  ~AfcSession() {
    for (auto& [handle, file] : files_) close(file.fd);
  }

  // Serves requests until the connection ends or a fault ends it.
  void run() {
    for (;;) {
      Header header{};
      if (!read_exact(fd_, &header, sizeof header)) return;
      if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return;
      // Must come before the two subtractions below: the lengths are unsigned, and a smaller value
      // would wrap round to a huge one.
      if (header.this_length < sizeof header || header.entire_length < header.this_length) return;
      uint64_t argument_length = header.this_length - sizeof header;
      uint64_t extra = header.entire_length - header.this_length;
      // Checked before the buffer is allocated, since the lengths come from the client. A request
      // over the limit ends the connection without a reply.
      if (argument_length > kMaxRequest || extra > kMaxDiscard) return;
      std::string args(argument_length, '\0');
      if (!read_exact(fd_, args.data(), args.size()) || !skip_bytes(fd_, extra)) return;
      packet_ = header.packet_num;
      if (device_.config.latency_seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(device_.config.latency_seconds));
      // Handlers ask for injected faults before they change any state, so a request that stalled
      // can be handled a second time without opening or reading anything twice.
      Next next = handle(header.operation, args);
      // A released stall answers the request as if no stall fault were there (they fire no more).
      if (next == Next::stall && stall()) next = handle(header.operation, args);
      // After a hangup during a stall, next is still stall and ends the loop here. A failed write
      // shows up only in failed_, because send returns carry_on either way.
      if (next != Next::carry_on || failed_) return;
    }
  }

 private:
  Next handle(uint64_t operation, const std::string& args) {
    switch (operation) {
      case op::read_dir: return read_dir(args);
      case op::get_file_info: return file_info(args);
      case op::file_open: return file_open(args);
      case op::file_read: return file_read(args);
      case op::file_close: return file_close(args);
      default: break;
    }
    bool mutating = std::find(std::begin(op::mutating), std::end(op::mutating), operation) != std::end(op::mutating);
    return status(mutating ? afc_code::perm_denied : afc_code::not_supported);
  }

  // Holds the request unanswered, counted so that tests can wait for it, until the client hangs up
  // (false) or the device's stalls are released (true).
  bool stall() {
    {
      // Held only for the count. The wait below runs unlocked, otherwise one stalled request would
      // block every connection that needs the device's mutex.
      std::lock_guard lock(device_.mu);
      ++device_.stalled_requests;
    }
    const bool released = wait_for_hangup_or(fd_, device_.release_fd());
    std::lock_guard lock(device_.mu);
    --device_.stalled_requests;
    return released;
  }

  // Applies the error and stall faults of a request; nullopt when the request goes on normally.
  std::optional<Next> injected(FaultOp kind, const std::string& path) {
    // Rules are tried in configuration order and the first that acts wins. fire() comes last in
    // each condition, so a rule's budget is not spent on a request it does not affect.
    for (const FaultRule* rule : device_.faults_for(kind, path)) {
      if (rule->afc_error && rule->fire()) return status(*rule->afc_error);
      if (rule->stall && !device_.stalls_released() && rule->fire()) return Next::stall;
    }
    return std::nullopt;
  }

  Next read_dir(const std::string& args) {
    std::string path = ServedTree::canonical(args);
    if (auto fault = injected(FaultOp::readdir, path)) return *fault;
    std::vector<std::string> names;
    if (uint64_t code = device_.tree.list(args, &names); code != afc_code::success) return status(code);
    // The explicit length keeps the embedded zeros: "." and ".." with their terminators make 2 + 3
    // = 5 bytes. Without it the string would end after the first dot.
    std::string out(".\0..\0", 5);
    for (const auto& name : names) out.append(name.c_str(), name.size() + 1);
    return data(out.data(), out.size());
  }

  Next file_info(const std::string& args) {
    std::string path = ServedTree::canonical(args);
    if (auto fault = injected(FaultOp::stat, path)) return *fault;
    FileInfo info;
    if (uint64_t code = device_.tree.stat(args, &info); code != afc_code::success) return status(code);
    {
      // Guards device_.changes, which read requests on other connections update. faults_for takes
      // no lock, so calling it here cannot deadlock.
      std::lock_guard lock(device_.mu);
      if (auto it = device_.changes.find(path); it != device_.changes.end()) {
        // The count does not say what changed; the first rule with a change decides, as in
        // file_open. With a count of 2, a size rule turns 1000 bytes into 1002, and an mtime rule
        // moves the time on by 2 seconds.
        for (const FaultRule* rule : device_.faults_for(FaultOp::read, path)) {
          if (rule->change == Change::size) info.size += it->second;
          if (rule->change == Change::mtime) info.mtime_ns += it->second * 1000000000ULL;
          if (rule->change != Change::none) break;
        }
      }
    }
    // The reply is a flat run of zero-terminated strings, key and value in turn.
    std::string out;
    auto add = [&out](const char* key, const std::string& value) {
      out.append(key, std::strlen(key) + 1);
      out.append(value.c_str(), value.size() + 1);
    };
    add("st_size", std::to_string(info.size));
    add("st_blocks", std::to_string(info.blocks));
    add("st_nlink", std::to_string(info.nlink));
    add("st_ifmt", info.ifmt);
    add("st_mtime", std::to_string(info.mtime_ns));
    add("st_birthtime", std::to_string(info.birthtime_ns));
    return data(out.data(), out.size());
  }

  Next file_open(const std::string& args) {
    // Eight bytes of mode and at least one byte of path.
    if (args.size() < 9) return status(afc_code::invalid_arg);
    uint64_t mode = le64(args.data());
    std::string raw = args.substr(8);
    std::string path = ServedTree::canonical(raw);
    if (auto fault = injected(FaultOp::open, path)) return *fault;
    if (mode != kOpenReadOnly) return status(afc_code::perm_denied);
    if (files_.size() >= kMaxHandles) return status(afc_code::no_resources);
    OpenFile file;
    if (uint64_t code = device_.tree.open(raw, &file.fd); code != afc_code::success) return status(code);
    struct stat st {};
    fstat(file.fd, &st);
    file.path = path;
    file.real_size = static_cast<uint64_t>(st.st_size);
    // Drop and short-read rules spend a firing here, per open and not per read, and then hold for
    // the life of the handle. A change rule is only remembered; file_read fires it.
    for (const FaultRule* rule : device_.faults_for(FaultOp::read, path)) {
      if (rule->drop_after_bytes && !file.drop_after && rule->fire()) file.drop_after = rule->drop_after_bytes;
      if (rule->short_read && !file.short_read && rule->fire()) file.short_read = rule->short_read;
      if (rule->change != Change::none && !file.change) file.change = rule;
    }
    if (file.change && file.change->change == Change::size) {
      std::lock_guard lock(device_.mu);
      // Fixes the growth at open, so this handle delivers the size that file_info reports at this
      // moment. Changes counted later affect only later opens.
      file.padding = device_.changes[path];
    }
    uint64_t handle = next_handle_++;
    files_.emplace(handle, std::move(file));
    char reply[8];
    std::memcpy(reply, &handle, sizeof reply);
    return send(op::file_open_result, reply, sizeof reply);
  }

  Next file_read(const std::string& args) {
    // Eight bytes of handle and eight of length. The position is not sent; the session keeps it in
    // offset.
    if (args.size() < 16) return status(afc_code::invalid_arg);
    auto it = files_.find(le64(args.data()));
    if (it == files_.end()) return status(afc_code::invalid_arg);
    OpenFile& file = it->second;
    if (auto fault = injected(FaultOp::read, file.path)) return *fault;
    uint64_t want = std::min(le64(args.data() + 8), kMaxRead);
    if (file.drop_after) {
      // The drop waits for the read after the limit, so the client first receives everything up to
      // it. With a limit of 100 and reads of 64, the replies carry 64 and 36 bytes and the third
      // read drops the connection.
      if (file.offset >= *file.drop_after) return Next::drop;
      want = std::min(want, *file.drop_after - file.offset);
    }
    if (file.short_read) want = std::min(want, *file.short_read);
    if (!file.read_once) {
      file.read_once = true;
      if (file.change && file.change->fire()) {
        std::lock_guard lock(device_.mu);
        // A later file_info shows the file changed, while this handle keeps the padding it got at
        // open.
        ++device_.changes[file.path];
      }
    }
    buffer_.resize(std::max<size_t>(buffer_.size(), want));
    uint64_t got = 0;
    if (file.padding == 0) {
      while (got < want) {
        ssize_t n = pread(file.fd, buffer_.data() + got, want - got, static_cast<off_t>(file.offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return status(afc_code::read_error);
        // End of file. The reply carries what was read so far, and an empty data reply tells the
        // client there is no more.
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
      }
    } else {
      // The real content as it was at open, then the bytes the file "grew" by.
      uint64_t end = file.real_size + file.padding;
      // With 10 real bytes, 2 of padding and offset 8, a read of 8 is cut to 4: two bytes from the
      // file and two zeros. The next read starts at 12 and returns nothing.
      want = file.offset >= end ? 0 : std::min(want, end - file.offset);
      while (got < want && file.offset + got < file.real_size) {
        uint64_t part = std::min(want - got, file.real_size - file.offset - got);
        ssize_t n = pread(file.fd, buffer_.data() + got, part, static_cast<off_t>(file.offset + got));
        if (n < 0 && errno == EINTR) continue;
        // Zero is an error here, unlike above: the file has become shorter than it was at open,
        // and real_size can no longer be met.
        if (n <= 0) return status(afc_code::read_error);
        got += static_cast<uint64_t>(n);
      }
      std::memset(buffer_.data() + got, 0, want - got);
      got = want;
    }
    file.offset += got;
    return data(buffer_.data(), got);
  }

  Next file_close(const std::string& args) {
    if (args.size() < 8) return status(afc_code::invalid_arg);
    auto it = files_.find(le64(args.data()));
    if (it == files_.end()) return status(afc_code::invalid_arg);
    close(it->second.fd);
    files_.erase(it);
    return status(afc_code::success);
  }

  Next status(uint64_t code) {
    char body[8];
    std::memcpy(body, &code, sizeof body);
    return send(op::status, body, sizeof body);
  }

  Next data(const char* bytes, size_t size) { return send(op::data, bytes, size); }

  // Sends one reply under the packet number of the current request. The body counts only in
  // entire_length, so a status reply has this_length 40 and entire_length 48.
  Next send(uint64_t operation, const char* bytes, size_t size) {
    Header header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.this_length = sizeof header;
    header.entire_length = sizeof header + size;
    header.packet_num = packet_;
    header.operation = operation;
    // Waits before writing, so the reply leaves no earlier than the bandwidth allows. The header
    // is charged as well.
    device_.shaper.pass(sizeof header + size);
    struct iovec iov[2] = {{&header, sizeof header}, {const_cast<char*>(bytes), size}};
    if (!write_vec(fd_, iov, size ? 2 : 1)) failed_ = true;
    return Next::carry_on;
  }

  Device& device_;
  const int fd_;
  uint64_t packet_ = 0;
  uint64_t next_handle_ = 1;  // handle 0 means "invalid" to the client
  bool failed_ = false;
  std::map<uint64_t, OpenFile> files_;
  std::vector<char> buffer_;
};

}  // namespace

void serve_afc(Device& device, int fd) {
  // Declared before the session so that it outlives it: the session's files are closed before the
  // tracking ends.
  TrackedConnection tracked(device, fd);
  if (!tracked.ok()) return;
  AfcSession(device, fd).run();
}

}  // namespace devsim
