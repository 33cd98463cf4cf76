#include "device/spawn.h"

namespace wirehand {
namespace {

// Room for a whole 1 MiB read reply (and the largest request) in the socket, so that the child
// writes a reply in one go instead of waking the parent several times.
constexpr int kChannelBufferBytes = 4 * 1024 * 1024;

}  // namespace

core::SpawnedChild spawn_device_child(const std::string& binding) {
  core::ChildStart start;
  start.name = kDeviceChildName;
  start.arguments = {kDeviceChildFlag, binding};
  start.channel_buffer_bytes = kChannelBufferBytes;
  start.channel_failure = "Creating the device channel";
  start.start_failure = "Starting the device process";
  return core::spawn_child(start);
}

}  // namespace wirehand
