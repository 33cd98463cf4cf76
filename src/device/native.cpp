/*
 * Loads libimobiledevice and libplist at run time, binds the functions it needs into a table, and
 * uses that table to answer device requests with plain values. Control enters through dispatch(),
 * which checks argument types and picks a method. connect() opens the device and lockdown handles,
 * start_afc() adds the file client, and the directory, metadata and file calls go through that
 * client, so requests have to come in that order. Library codes become exceptions through check(),
 * and library memory is released by scope guards. The three handles live until close(), while one
 * spare buffer passes between reuse() and fread().
 */
#include "device/native.h"

#include <dlfcn.h>
#include <libimobiledevice/libimobiledevice.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "device/plist_xml.h"

namespace wirehand {
namespace {

constexpr const char* kPairingLabel = "Varnelo";
constexpr const char* kAfcService = "com.apple.afc";
// The lookup values are bit flags of the library; connect() passes exactly one of them, so the
// device is looked up only over the transport that was asked for.
constexpr int kLookupUsbmux = 2;    // IDEVICE_LOOKUP_USBMUX
constexpr int kLookupNetwork = 4;   // IDEVICE_LOOKUP_NETWORK
constexpr int kAfcModeReadOnly = 1;  // AFC_FOPEN_RDONLY

// Used for what the library or device did and for calls made in the wrong state; an unacceptable
// argument raises ValueError instead. Being noreturn, it lets a caller use a pointer or count
// straight after the test that refuses it.
[[noreturn]] void device_error(const std::string& text) { throw core::NativeDeviceError(text); }

// Text arguments reach C functions as NUL-terminated strings: an embedded NUL would silently
// shorten them (a different path or identifier), so it is refused.
std::string c_text(const core::Value& v, const char* what) {
  if (!v.is_text()) throw core::ValueError(std::string("Invalid ") + what);
  if (v.as_text().find('\0') != std::string::npos) throw core::ValueError(std::string("Invalid ") + what);
  return v.as_text();
}

// The same rule as c_text() for paths that arrive as plain strings, so strings() and fopen() hold
// to it even when they are not reached through dispatch().
void require_no_nul(const std::string& s, const char* what) {
  if (s.find('\0') != std::string::npos) throw core::ValueError(std::string("Invalid ") + what);
}

// raw must not be null, which both callers test first. The text is copied out of library memory,
// and it must be UTF-8 because the channel cannot carry anything else.
std::string decode_name(const char* raw) {
  std::string s(raw);
  if (!core::is_valid_utf8(s)) device_error("Invalid text from device");
  return s;
}

// Strict decimal integer (optional leading minus) for the numeric AfcStat keys.
core::Value decimal_value(const std::string& key, const std::string& text) {
  // The sign is left out of the digit count, so "-5" has one digit, while "" and "-" have none and
  // are refused. The digit loop also keeps out what strtoll would accept by itself, such as
  // leading spaces, a plus sign or trailing letters.
  const bool negative = !text.empty() && text[0] == '-';
  const size_t start = negative ? 1 : 0;
  if (text.size() == start || text.size() - start > 19) device_error("Invalid file metadata value for " + key);
  for (size_t i = start; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') device_error("Invalid file metadata value for " + key);
  // strtoll and strtoull set errno on overflow but do not clear it on success, so an old ERANGE
  // would otherwise be taken for a new one.
  errno = 0;
  if (negative) {
    // Nineteen digits can still be too many here: "-9223372036854775809" is one below the smallest
    // int64 and ends in ERANGE.
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) device_error("Invalid file metadata value for " + key);
    return core::Value(v);
  }
  // Parsed as unsigned so that 9999999999999999999, the largest text of nineteen digits, keeps its
  // value although it is above INT64_MAX.
  const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) device_error("Invalid file metadata value for " + key);
  return core::Value(v);
}

// The cast takes its type from the slot and nothing compares it with the library's real signature,
// so the slot's declaration must match the C function exactly.
template <typename F>
void bind(void* lib, const char* library, const char* name, F& slot) {
  void* symbol = dlsym(lib, name);
  if (symbol == nullptr) device_error(std::string("The device library ") + library + " lacks " + name);
  slot = reinterpret_cast<F>(symbol);
}

void* open_library(const std::string& path) {
  // RTLD_NOW makes an unresolved function symbol fail here, with a message, instead of in the
  // middle of a later call. RTLD_LOCAL keeps the library's symbols out of the lookups of libraries
  // loaded afterwards. Nothing here closes the handle, so the pointers bound from it stay valid.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror() describes the latest failure and clears it, so it is read once, before any other
    // dl call.
    const char* why = dlerror();
    device_error("The device library " + path + " could not be loaded: " + (why ? why : "unknown error"));
  }
  return lib;
}

std::filesystem::path program_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

}  // namespace

NativeApi load_native_api() {
#ifdef _WIN32
  const char* imd_name = "libimobiledevice-1.0.dll";
  const char* plist_name = "libplist-2.0.dll";
#else
  const char* imd_name = "libimobiledevice-1.0.so.6";
  const char* plist_name = "libplist-2.0.so.3";
#endif
  std::string imd_path = imd_name;
  std::string plist_path = plist_name;
  const auto bundled = program_folder() / "native" / "libimobiledevice";
  std::error_code ec;
  if (!bundled.empty() && std::filesystem::is_directory(bundled, ec)) {
    // A name with a slash is opened as that very path; the bare names set above go through the
    // loader's own search. Both paths change together, so the two libraries come from the same
    // place.
    imd_path = (bundled / imd_name).string();
    plist_path = (bundled / plist_name).string();
  }
  // libplist first, so that libimobiledevice's own dependency resolves to the same copy.
  void* plist = open_library(plist_path);
  void* lib = open_library(imd_path);

  NativeApi api;
  bind(lib, imd_name, "idevice_get_device_list_extended", api.idevice_get_device_list_extended);
  bind(lib, imd_name, "idevice_device_list_extended_free", api.idevice_device_list_extended_free);
  bind(lib, imd_name, "idevice_new_with_options", api.idevice_new_with_options);
  bind(lib, imd_name, "idevice_free", api.idevice_free);
  bind(lib, imd_name, "lockdownd_client_new_with_handshake", api.lockdownd_client_new_with_handshake);
  bind(lib, imd_name, "lockdownd_client_free", api.lockdownd_client_free);
  bind(lib, imd_name, "lockdownd_get_value", api.lockdownd_get_value);
  bind(lib, imd_name, "lockdownd_start_service", api.lockdownd_start_service);
  bind(lib, imd_name, "lockdownd_service_descriptor_free", api.lockdownd_service_descriptor_free);
  bind(lib, imd_name, "afc_client_new", api.afc_client_new);
  bind(lib, imd_name, "afc_client_free", api.afc_client_free);
  bind(lib, imd_name, "afc_read_directory", api.afc_read_directory);
  bind(lib, imd_name, "afc_get_file_info", api.afc_get_file_info);
  bind(lib, imd_name, "afc_dictionary_free", api.afc_dictionary_free);
  bind(lib, imd_name, "afc_file_open", api.afc_file_open);
  bind(lib, imd_name, "afc_file_read", api.afc_file_read);
  bind(lib, imd_name, "afc_file_close", api.afc_file_close);
  bind(plist, plist_name, "plist_free", api.plist_free);
  // Two forms of plist_to_xml share one name: one returns a code, the other returns nothing. The
  // presence of plist_mem_free decides which is bound, together with the deallocator that belongs
  // to it. value() later recognises the form by which slot is null, so only one pair may be
  // filled.
  if (dlsym(plist, "plist_mem_free") != nullptr) {
    bind(plist, plist_name, "plist_to_xml", api.plist_to_xml_rc);
    bind(plist, plist_name, "plist_mem_free", api.plist_mem_free);
  } else {
    bind(plist, plist_name, "plist_to_xml", api.plist_to_xml_void);
    bind(plist, plist_name, "plist_to_xml_free", api.plist_to_xml_free);
  }
  return api;
}

Native::Native(const NativeApi& api) : api_(api) {}

Native::~Native() { close(); }

// Stops the build if the constant ever differs from the value in the library's own header.
static_assert(kNoDeviceService == IDEVICE_E_NO_DEVICE);

// Zero is success for each of the libraries' calls. value() also passes -1 by hand, where a call
// failed without giving a code.
void Native::check(int code, const char* operation) {
  if (code == 0) return;
  throw core::NativeDeviceError(library_failure_text(operation, code));
}

core::Value Native::devices() {
  idevice_info** list = nullptr;
  int count = 0;
  check(api_.idevice_get_device_list_extended(&list, &count), kDiscoveryOperation);
  // Runs on every way out below, so a bad entry halfway through the list still frees the whole of
  // it. The identifiers have been copied by then.
  const core::ScopeExit release([&] {
    if (list != nullptr) api_.idevice_device_list_extended_free(list);
  });
  // Must come before reserve(): a negative count cast to size_t would ask for an enormous block.
  if (count < 0 || count > kMaxDevices) device_error("Invalid device count");
  if (count > 0 && list == nullptr) device_error("Invalid device list");
  core::ValueList out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const idevice_info* info = list[i];
    if (info == nullptr || info->udid == nullptr) device_error("Invalid device list");
    core::ValueMap entry;
    entry.set("serial", decode_name(info->udid));
    // Whatever is not a USB connection is reported as Network. These are the same two words that
    // connect() accepts as its transport.
    entry.set("connection_type", info->conn_type == CONNECTION_USBMUXD ? "USB" : "Network");
    out.emplace_back(std::move(entry));
  }
  return core::Value(std::move(out));
}

core::Value Native::connect(const core::Value& serial, const core::Value& transport) {
  if (!transport.is_text() || (transport.as_text() != "USB" && transport.as_text() != "Network"))
    throw core::ValueError("Invalid transport");
  // libusbmuxd picks the first device for a missing identifier: never let that happen.
  if (serial.is_none() || (serial.is_text() && serial.as_text().empty()))
    throw core::ValueError("No device identifier was given");
  const std::string udid = c_text(serial, "device identifier");
  // One connection per child: a second connect would leak the first handles.
  if (device_ != nullptr || lockdown_ != nullptr) device_error("Device already connected");
  const int options = transport.as_text() == "USB" ? kLookupUsbmux : kLookupNetwork;
  // The handles go straight into the members. If pairing then fails, the opened device stays in
  // device_ for close() to free, and a further connect() is refused.
  check(api_.idevice_new_with_options(&device_, udid.c_str(), options), "Opening device");
  check(api_.lockdownd_client_new_with_handshake(device_, &lockdown_, kPairingLabel), "Pairing");
  // With neither domain nor key, the reply to a connect is whatever the device returns for a
  // request that names nothing in particular.
  return value(core::Value(), core::Value());
}

core::Value Native::value(const core::Value& domain, const core::Value& key) {
  // None and empty text both become a null pointer, which asks the library without that
  // restriction; an empty string would be a name to look up.
  auto optional_text = [](const core::Value& v, const char* what) -> std::optional<std::string> {
    if (v.is_none()) return std::nullopt;
    std::string s = c_text(v, what);
    if (s.empty()) return std::nullopt;
    return s;
  };
  const auto domain_text = optional_text(domain, "domain");
  const auto key_text = optional_text(key, "key");
  void* node = nullptr;
  char* xml = nullptr;
  uint32_t length = 0;
  // Set up before the first call, so that whatever has been filled in by the time a check throws
  // is freed. The text must go back to the deallocator of the form that made it, hence the choice
  // by slot.
  const core::ScopeExit release([&] {
    if (xml != nullptr) {
      if (api_.plist_mem_free != nullptr)
        api_.plist_mem_free(xml);
      else if (api_.plist_to_xml_free != nullptr)
        api_.plist_to_xml_free(xml);
    }
    if (node != nullptr) api_.plist_free(node);
  });
  check(api_.lockdownd_get_value(lockdown_, domain_text ? domain_text->c_str() : nullptr,
                                 key_text ? key_text->c_str() : nullptr, &node),
        "Reading device details");
  // A success without a node is a value the device did not give.
  if (node == nullptr) return core::Value();
  if (api_.plist_to_xml_rc != nullptr) {
    check(api_.plist_to_xml_rc(node, &xml, &length), "Decoding device details");
  } else {
    api_.plist_to_xml_void(node, &xml, &length);
    // The void variant reports failure only by handing out no text.
    if (xml == nullptr) check(-1, "Decoding device details");
  }
  if (length > kMaxXmlBytes) device_error("Device details exceed size limit");
  // Catches a success code that came without text. check() throws for any code but zero, so xml is
  // not null past this line.
  if (xml == nullptr) check(-1, "Decoding device details");
  return parse_plist_xml(std::string_view(xml, length));
}

void Native::start_afc() {
  if (afc_ != nullptr) device_error("Photo access already started");
  void* service = nullptr;
  // The descriptor is needed only to open the client, so it is freed on success and failure alike,
  // while afc_ stays until close().
  const core::ScopeExit release([&] {
    if (service != nullptr) api_.lockdownd_service_descriptor_free(service);
  });
  check(api_.lockdownd_start_service(lockdown_, kAfcService, &service), "Starting photo access");
  check(api_.afc_client_new(device_, service, &afc_), "Opening photo access");
}

// Serves both listdir() and stat(), because the library answers each with the same shape: an array
// of C strings that has an end mark but no count.
core::ValueList Native::strings(ListCall method, const std::string& path) {
  require_no_nul(path, "path");
  char** list = nullptr;
  const int code = method == ListCall::ReadDirectory ? api_.afc_read_directory(afc_, path.c_str(), &list)
                                                     : api_.afc_get_file_info(afc_, path.c_str(), &list);
  check(code, "Reading files");
  if (list == nullptr) device_error("Invalid file list");
  const core::ScopeExit release([&] { api_.afc_dictionary_free(list); });
  core::ValueList out;
  // The bound is inclusive so that the end mark after a full list is still looked at. With a limit
  // of 3, entries 0 to 2 are taken and index 3 must be the end.
  for (size_t i = 0; i <= kMaxListEntries; ++i) {
    const char* entry = list[i];
    // An empty string ends the list just as null does. In file metadata, an empty value therefore
    // leaves its key without a partner, and stat() refuses the odd count.
    if (entry == nullptr || entry[0] == '\0') break;
    // A list still going at its 1,000,000th entry is refused without reading further.
    if (i == kMaxListEntries) device_error("Directory exceeds item limit");
    out.emplace_back(decode_name(entry));
  }
  return out;
}

core::Value Native::listdir(const std::string& path) { return core::Value(strings(ListCall::ReadDirectory, path)); }

core::Value Native::stat(const std::string& path) {
  const core::ValueList items = strings(ListCall::FileInfo, path);
  // The list alternates names and values, as in "st_size", "1024", "st_nlink", "1". The loop below
  // reads items[i + 1], which an odd count would put past the end.
  if (items.size() % 2 != 0) device_error("Invalid file metadata");
  std::vector<core::ValueMap::Item> pairs;
  pairs.reserve(items.size() / 2);
  for (size_t i = 0; i < items.size(); i += 2) pairs.emplace_back(items[i].as_text(), items[i + 1]);
  core::ValueMap info = *core::ValueMap::from_items(std::move(pairs), core::RepeatedKeys::KeepLastValue);
  // Only these keys become numbers; the others stay text. A key the device left out is not added.
  for (const char* key : {"st_size", "st_mtime", "st_birthtime", "st_blocks", "st_nlink"}) {
    if (core::Value* v = info.find(key)) *v = decimal_value(key, v->as_text());
  }
  return core::Value(std::move(info));
}

int64_t Native::fopen(const std::string& path, const std::string& mode) {
  if (mode != "r" && mode != "rb") throw core::ValueError("Varnelo only reads the phone");
  require_no_nul(path, "path");
  uint64_t handle = 0;
  check(api_.afc_file_open(afc_, path.c_str(), kAfcModeReadOnly, &handle), "Opening photo");
  // The channel carries signed integers; AFC handles are small counters in practice.
  if (handle > static_cast<uint64_t>(INT64_MAX)) device_error("Invalid file handle");
  // The number travels to the caller and comes back through fread() and fclose(), which cast it to
  // unsigned again; the range test above makes that round trip exact.
  return static_cast<int64_t>(handle);
}

core::Value Native::fread(int64_t handle, int64_t count) {
  if (count <= 0 || count > kMaxReadBytes) throw core::ValueError("Invalid read size");
  // Leaves spare_ empty, so the memory has one owner. If the read fails, the buffer is dropped and
  // the next read allocates anew.
  std::string buffer = std::exchange(spare_, std::string());
  buffer.resize(static_cast<size_t>(count));  // clears only what a reused buffer did not hold before
  uint32_t got = 0;
  check(api_.afc_file_read(afc_, static_cast<uint64_t>(handle), buffer.data(), static_cast<uint32_t>(count), &got),
        "Reading photo");
  // Tested before the resize, which would otherwise lengthen the result with zero bytes the device
  // never sent.
  if (got > count) device_error("Invalid read length");
  // A short read is a result, not an error: asking for 4096 and getting 1000 returns 1000 bytes.
  // Shrinking keeps the allocation, so once this buffer comes back through reuse(), another read
  // of 4096 clears just the missing 3096.
  buffer.resize(got);
  return core::Value(core::Bytes{std::move(buffer)});
}

// Results other than bytes are ignored. A new buffer replaces the earlier one, so at most one is
// held between reads.
void Native::reuse(core::Value&& result) noexcept {
  if (result.is_bytes()) spare_ = std::move(result.as_bytes().data);
}

void Native::fclose(int64_t handle) {
  check(api_.afc_file_close(afc_, static_cast<uint64_t>(handle)), "Closing photo");
}

// Frees in the reverse order of opening, since the clients work over the device connection. The
// handles are not reset, so closed_ alone keeps the destructor from freeing them again after an
// explicit close().
void Native::close() {
  if (closed_) return;
  closed_ = true;
  if (afc_ != nullptr && api_.afc_client_free != nullptr) api_.afc_client_free(afc_);
  if (lockdown_ != nullptr && api_.lockdownd_client_free != nullptr) api_.lockdownd_client_free(lockdown_);
  if (device_ != nullptr && api_.idevice_free != nullptr) api_.idevice_free(device_);
}

core::Value Native::dispatch(const std::string& op, const core::ValueList& args) {
  // A missing argument reads as none, so value() may be called with no arguments, while a text or
  // integer argument left out fails as "Invalid ...". Surplus arguments are ignored.
  auto arg = [&](size_t i) -> const core::Value& {
    static const core::Value* none = new core::Value();  // never destroyed, as every shared static here
    return i < args.size() ? args[i] : *none;
  };
  auto text_arg = [&](size_t i, const char* what) { return c_text(arg(i), what); };
  auto int_arg = [&](size_t i, const char* what) {
    if (!arg(i).is_int()) throw core::ValueError(std::string("Invalid ") + what);
    return arg(i).as_int();
  };
  if (op == "devices") return devices();
  // Passed on unconverted, because connect() has its own message for a missing identifier.
  if (op == "connect") return connect(arg(0), arg(1));
  if (op == "value") return value(arg(0), arg(1));
  if (op == "start_afc") {
    start_afc();
    return core::Value();
  }
  if (op == "listdir") return listdir(text_arg(0, "path"));
  if (op == "stat") return stat(text_arg(0, "path"));
  // The mode falls back to "r" only when it is absent; an explicit none is refused as an invalid
  // mode.
  if (op == "fopen") return core::Value(fopen(text_arg(0, "path"), args.size() > 1 ? text_arg(1, "mode") : "r"));
  if (op == "fread") return fread(int_arg(0, "handle"), int_arg(1, "read size"));
  if (op == "fclose") {
    fclose(int_arg(0, "handle"));
    return core::Value();
  }
  throw core::ValueError("Unsupported operation");
}

}  // namespace wirehand
