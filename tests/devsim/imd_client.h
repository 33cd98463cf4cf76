// A thin owner of libimobiledevice handles for the simulator's tests: one device, its lockdown
// client and, on request, an AFC client. Codes are the library's own.
#pragma once

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devsim_test {

class ImdClient {
 public:
  ImdClient() = default;
  ~ImdClient();
  ImdClient(const ImdClient&) = delete;
  ImdClient& operator=(const ImdClient&) = delete;

  // idevice_new_with_options + lockdownd_client_new_with_handshake; the handshake's code.
  int connect(const std::string& udid, const char* label = "Varnelo",
              enum idevice_options lookup = IDEVICE_LOOKUP_USBMUX);
  // lockdownd_start_service("com.apple.afc") + afc_client_new; a lockdown or AFC code.
  int start_afc();

  idevice_t device = nullptr;
  lockdownd_client_t lockdown = nullptr;
  afc_client_t afc = nullptr;
};

// Every UDID the library lists, with "USB" or "Network".
std::map<std::string, std::string> list_devices();

// AFC helpers; each returns the AFC code and fills its result on success.
int afc_list(afc_client_t afc, const std::string& path, std::vector<std::string>* names);
int afc_stat(afc_client_t afc, const std::string& path, std::map<std::string, std::string>* info);
// Opens read-only, reads with `chunk`-byte calls until 0 bytes, closes.
int afc_read_all(afc_client_t afc, const std::string& path, std::string* data, uint32_t chunk = 1 << 20);

}  // namespace devsim_test
