// The raw baselines' device access: libimobiledevice called in-process, with no checks, no child
// process and no channel. Only the benchmarks use it; the program never links the device libraries.
#pragma once

#include <libimobiledevice/afc.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// One lockdown + AFC connection over usbmux; handles are freed by the destructor.
struct RawConnection {
  idevice_t device = nullptr;
  lockdownd_client_t lockdown = nullptr;
  afc_client_t afc = nullptr;
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection();
  // Empty on success, else what failed.
  std::string open(const std::string& udid);
};

struct RawFile {
  std::string path;
  uint64_t size = 0;
};

// Depth first from folder, every regular file in the device's listing order; false on an AFC error.
bool raw_walk(afc_client_t afc, const std::string& folder, std::vector<RawFile>& files);

// The first device listed through usbmux, or empty.
std::string first_usb_udid();

}  // namespace bench
