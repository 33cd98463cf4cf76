// The native binding: the one place that calls into libimobiledevice and libplist. It exists only in a
// device child process (one instance per child, used by the child's single thread).
//
// NativeApi is the table of library functions. load_native_api() fills it with dlopen/dlsym; tests fill
// it with fakes, so every label, limit and release path is exercised without a device.
// Every nonzero library result becomes NativeDeviceError "<label> failed (<code>). Unlock your iPhone,
// tap Trust, and check the USB connection."; the adapter's own guards use short fixed phrases.
#pragma once

#include <cstdint>
#include <string>

#include "core/device_api.h"
#include "core/value.h"

struct idevice_info;

namespace wirehand {

struct NativeApi {
  // libimobiledevice
  int (*idevice_get_device_list_extended)(idevice_info*** devices, int* count) = nullptr;
  int (*idevice_device_list_extended_free)(idevice_info** devices) = nullptr;
  int (*idevice_new_with_options)(void** device, const char* udid, int options) = nullptr;
  int (*idevice_free)(void* device) = nullptr;
  int (*lockdownd_client_new_with_handshake)(void* device, void** client, const char* label) = nullptr;
  int (*lockdownd_client_free)(void* client) = nullptr;
  int (*lockdownd_get_value)(void* client, const char* domain, const char* key, void** node) = nullptr;
  int (*lockdownd_start_service)(void* client, const char* identifier, void** service) = nullptr;
  int (*lockdownd_service_descriptor_free)(void* service) = nullptr;
  int (*afc_client_new)(void* device, void* service, void** client) = nullptr;
  int (*afc_client_free)(void* client) = nullptr;
  int (*afc_read_directory)(void* client, const char* path, char*** list) = nullptr;
  int (*afc_get_file_info)(void* client, const char* path, char*** list) = nullptr;
  int (*afc_dictionary_free)(char** list) = nullptr;
  int (*afc_file_open)(void* client, const char* path, int mode, uint64_t* handle) = nullptr;
  int (*afc_file_read)(void* client, uint64_t handle, char* data, uint32_t length, uint32_t* bytes_read) = nullptr;
  int (*afc_file_close)(void* client, uint64_t handle) = nullptr;
  // libplist. Newer releases return a code from plist_to_xml and free with plist_mem_free; Debian 12's
  // 2.2.0 has a void plist_to_xml and plist_to_xml_free. Exactly one of the two pairs is set.
  void (*plist_free)(void* node) = nullptr;
  int (*plist_to_xml_rc)(void* node, char** xml, uint32_t* length) = nullptr;
  void (*plist_mem_free)(void* mem) = nullptr;
  void (*plist_to_xml_void)(void* node, char** xml, uint32_t* length) = nullptr;
  void (*plist_to_xml_free)(char* xml) = nullptr;
};

// Loads both libraries (RTLD_NOW | RTLD_LOCAL) and binds every function: from the folder
// native/libimobiledevice beside the program when it exists, else the system's libraries.
// Throws NativeDeviceError naming the library or export that is missing.
NativeApi load_native_api();

// The text of a failed library call (core::library_failure_text).
using core::library_failure_text;
// The listing's label, and the listing's result when no usbmux daemon answers (IDEVICE_E_NO_DEVICE).
inline constexpr const char* kDiscoveryOperation = "Device discovery";
inline constexpr int kNoDeviceService = -3;

// Limits of the adapter's own guards.
inline constexpr int kMaxDevices = 1024;
inline constexpr size_t kMaxListEntries = 999'999;
inline constexpr uint32_t kMaxXmlBytes = 16'777'216;
inline constexpr int64_t kMaxReadBytes = 4'194'304;

class Native {
 public:
  explicit Native(const NativeApi& api);
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native();

  // Throws NativeDeviceError with the failure sentence for a nonzero code.
  static void check(int code, const char* operation);

  // [{"serial", "connection_type"}...] in the library's order.
  core::Value devices();
  // Opens the device and pairs; returns all lockdown values. transport is "USB" or "Network".
  core::Value connect(const core::Value& serial, const core::Value& transport);
  // domain/key: text or none (an empty text counts as none).
  core::Value value(const core::Value& domain, const core::Value& key);
  void start_afc();
  core::Value listdir(const std::string& path);
  core::Value stat(const std::string& path);
  int64_t fopen(const std::string& path, const std::string& mode);
  // Reads into the buffer handed back by reuse() when there is one, else into a new one.
  core::Value fread(int64_t handle, int64_t count);
  void fclose(int64_t handle);
  // Releases the handles: afc, lockdown, device (each when set). Called once as the child ends.
  void close();

  // Serves one request by operation name; throws core::ValueError "Unsupported operation" for others.
  core::Value dispatch(const std::string& operation, const core::ValueList& args);
  // Takes back a result once it has been sent: the bytes of a read become the next read's buffer, so
  // that reading a file does not allocate and clear a new buffer for every piece. Other values are
  // dropped.
  void reuse(core::Value&& result) noexcept;

 private:
  enum class ListCall { ReadDirectory, FileInfo };
  core::ValueList strings(ListCall method, const std::string& path);

  NativeApi api_;
  void* device_ = nullptr;
  void* lockdown_ = nullptr;
  void* afc_ = nullptr;
  bool closed_ = false;
  std::string spare_;  // a sent read's bytes, kept for the next read
};

}  // namespace wirehand
