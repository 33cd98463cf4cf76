/*
 * Reaches a phone directly through libimobiledevice: finds a USB device, opens an AFC connection
 * to it and lists its files. RawConnection::open fills device, lockdown and afc in that order and
 * returns an empty string on success or the error text. The afc client it leaves is what raw_walk
 * needs.
 */
#include "raw_device.h"

#include <cstdlib>

namespace bench {

// Clients go before the device they were made on; the null checks cover an open that stopped
// halfway.
RawConnection::~RawConnection() {
  if (afc) afc_client_free(afc);
  if (lockdown) lockdownd_client_free(lockdown);
  if (device) idevice_free(device);
}

std::string RawConnection::open(const std::string& udid) {
  if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) != IDEVICE_E_SUCCESS)
    return "device " + udid + " not found";
  if (int rc = lockdownd_client_new_with_handshake(device, &lockdown, "Varnelo"); rc != LOCKDOWN_E_SUCCESS)
    return "handshake failed (" + std::to_string(rc) + ")";
  lockdownd_service_descriptor_t service = nullptr;
  if (int rc = lockdownd_start_service(lockdown, "com.apple.afc", &service); rc != LOCKDOWN_E_SUCCESS)
    return "starting AFC failed (" + std::to_string(rc) + ")";
  const int rc = afc_client_new(device, service, &afc);
  // The descriptor is freed before rc is examined, so success and failure both release it.
  lockdownd_service_descriptor_free(service);
  return rc == AFC_E_SUCCESS ? "" : "AFC client failed (" + std::to_string(rc) + ")";
}

// Depth first; the first failure ends the whole walk with false, and files keeps what was added
// until then.
bool raw_walk(afc_client_t afc, const std::string& folder, std::vector<RawFile>& files) {
  char** names = nullptr;
  if (afc_read_directory(afc, folder.c_str(), &names) != AFC_E_SUCCESS) return false;
  bool ok = true;
  for (char** name = names; ok && name && *name; ++name) {
    const std::string base = *name;
    if (base == "." || base == "..") continue;
    const std::string path = folder + "/" + base;
    char** info = nullptr;
    if (afc_get_file_info(afc, path.c_str(), &info) != AFC_E_SUCCESS) {
      ok = false;
      break;
    }
    std::string kind;
    uint64_t size = 0;
    // The info list alternates keys and values up to a null entry, hence the step of two.
    for (char** p = info; p && p[0] && p[1]; p += 2) {
      if (std::string(p[0]) == "st_ifmt") kind = p[1];
      if (std::string(p[0]) == "st_size") size = std::strtoull(p[1], nullptr, 10);
    }
    afc_dictionary_free(info);
    if (kind == "S_IFDIR") {
      ok = raw_walk(afc, path, files);
    } else if (kind == "S_IFREG") {
      files.push_back({path, size});
    }
  }
  afc_dictionary_free(names);
  return ok;
}

std::string first_usb_udid() {
  idevice_info_t* list = nullptr;
  int count = 0;
  std::string udid;
  if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) return udid;
  // Stops at the first USB entry; with none, or when listing fails, the result is empty.
  for (int i = 0; i < count && udid.empty(); ++i)
    if (list[i]->conn_type == CONNECTION_USBMUXD) udid = list[i]->udid;
  idevice_device_list_extended_free(list);
  return udid;
}

}  // namespace bench
