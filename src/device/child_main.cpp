#include "device/child_main.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "device/child.h"
#include "device/native_binding.h"
#include "device/spawn.h"

namespace wirehand {

bool run_device_child_if_requested(int argc, char** argv, int* exit_code) {
  if (argc < 2 || std::strcmp(argv[1], kDeviceChildFlag) != 0) return false;
  ::prctl(PR_SET_NAME, kDeviceChildName, 0, 0, 0);
  // Started by hand without a channel: nothing to serve.
  if (::fcntl(kChildChannelFd, F_GETFD) < 0) {
    *exit_code = 2;
    return true;
  }
  // Replies of up to 4 MiB are built and freed one after another; without this, glibc gives the
  // memory back after each and every reply faults its pages in anew, which costs more than the copy.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  const std::string name = argc >= 3 ? argv[2] : kNativeBinding;
  BindingFactory factory = find_binding(name);
  if (!factory && name == kNativeBinding) factory = make_native_binding;
  if (!factory) {
    factory = [name]() -> std::unique_ptr<Binding> {
      throw core::NativeDeviceError("Device binding is not available: " + name);
    };
  }
  run_worker(kChildChannelFd, factory);
  *exit_code = 0;
  return true;
}

}  // namespace wirehand
