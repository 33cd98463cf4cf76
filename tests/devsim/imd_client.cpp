/*
 * Wraps libimobiledevice's C calls so that tests deal with codes and C++ containers. connect()
 * fills the device and lockdown handles, start_afc() needs both and fills the AFC handle, and the
 * AFC functions further down work on that handle. Lists allocated by the library are copied and
 * freed before a function returns. The handles stay with ImdClient until its destructor, so an AFC
 * handle must not be used after its client is gone.
 */
#include "imd_client.h"

namespace devsim_test {

// Handles are freed in the reverse order of their creation, as the later ones are built on the
// device. Those a failed or skipped step left null are passed over.
ImdClient::~ImdClient() {
  if (afc) afc_client_free(afc);
  if (lockdown) lockdownd_client_free(lockdown);
  if (device) idevice_free(device);
}

int ImdClient::connect(const std::string& udid, const char* label, enum idevice_options lookup) {
  // If the handshake then fails, the device handle stays set and the destructor frees it.
  if (int rc = idevice_new_with_options(&device, udid.c_str(), lookup); rc != IDEVICE_E_SUCCESS) return rc;
  return lockdownd_client_new_with_handshake(device, &lockdown, label);
}

int ImdClient::start_afc() {
  lockdownd_service_descriptor_t service = nullptr;
  int rc = lockdownd_start_service(lockdown, "com.apple.afc", &service);
  if (rc != LOCKDOWN_E_SUCCESS) return rc;
  rc = afc_client_new(device, service, &afc);
  // The descriptor is needed only to open the client, so it is freed whether or not that worked.
  lockdownd_service_descriptor_free(service);
  return rc;
}

std::map<std::string, std::string> list_devices() {
  std::map<std::string, std::string> out;
  idevice_info_t* list = nullptr;
  int count = 0;
  if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) return out;
  // The library lists a device once for each connection, so entries with the same UDID are joined:
  // USB followed by network gives "USB+Network".
  for (int i = 0; i < count; ++i)
    out[list[i]->udid] += std::string(out[list[i]->udid].empty() ? "" : "+") +
                          (list[i]->conn_type == CONNECTION_NETWORK ? "Network" : "USB");
  idevice_device_list_extended_free(list);
  return out;
}

int afc_list(afc_client_t afc, const std::string& path, std::vector<std::string>* names) {
  char** list = nullptr;
  int rc = afc_read_directory(afc, path.c_str(), &list);
  if (rc != AFC_E_SUCCESS) return rc;
  names->clear();
  for (char** p = list; p && *p; ++p) names->push_back(*p);
  afc_dictionary_free(list);
  return rc;
}

int afc_stat(afc_client_t afc, const std::string& path, std::map<std::string, std::string>* info) {
  char** list = nullptr;
  int rc = afc_get_file_info(afc, path.c_str(), &list);
  if (rc != AFC_E_SUCCESS) return rc;
  info->clear();
  // The list alternates keys and values and ends with a null, hence the steps of two.
  for (char** p = list; p && p[0] && p[1]; p += 2) (*info)[p[0]] = p[1];
  afc_dictionary_free(list);
  return rc;
}

int afc_read_all(afc_client_t afc, const std::string& path, std::string* data, uint32_t chunk) {
  uint64_t handle = 0;
  int rc = afc_file_open(afc, path.c_str(), AFC_FOPEN_RDONLY, &handle);
  if (rc != AFC_E_SUCCESS) return rc;
  data->clear();
  std::string buffer(chunk, '\0');
  for (;;) {
    uint32_t got = 0;
    rc = afc_file_read(afc, handle, buffer.data(), chunk, &got);
    if (rc != AFC_E_SUCCESS) return rc;
    if (got == 0) break;
    data->append(buffer.data(), got);
  }
  return afc_file_close(afc, handle);
}

}  // namespace devsim_test
