// Device child processes: a fresh start of the program itself in device-child mode (see
// core/child_process.h for how every child of the program is started, listed, killed and reaped).
// The child ends by itself at the end of file on its channel, so it does not outlive a parent that dies.
#pragma once

#include <string>

#include "core/child_process.h"

namespace wirehand {

// The hidden first argument of a device child, and the descriptor of its channel.
inline constexpr const char* kDeviceChildFlag = "--varnelo-device-child";
inline constexpr int kChildChannelFd = core::kChildChannelFd;
// The child's process name (argv[0] and the kernel's comm).
inline constexpr const char* kDeviceChildName = "Varnelo-device";

// Starts /proc/self/exe as "Varnelo-device" with the hidden argument and the binding's name.
// Throws core::OsError when the socket pair or the process cannot be made; nothing is left behind then.
core::SpawnedChild spawn_device_child(const std::string& binding);

}  // namespace wirehand
