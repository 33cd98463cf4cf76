// Debian's own libimobiledevice tools accept the simulator (when libimobiledevice-utils is there).
#include "devsim_fixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

using devsim_test::SimulatedPhone;
using test_support::ScratchDir;

namespace {

// Output of a command run with this process's environment (which points at the phone).
std::string run(const std::string& command) {
  std::string out;
  // Folding stderr into the result means an exact comparison also fails when a tool prints a
  // warning, and a failed search shows the tool's own error text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  // With no pipe the result is empty, so the caller's expectations fail instead of the test
  // crashing.
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

bool have_tools() { return access("/usr/bin/idevice_id", X_OK) == 0 && access("/usr/bin/ideviceinfo", X_OK) == 0; }

}  // namespace

TEST(DevsimDebianClients, IdeviceIdAndIdeviceinfoAnswer) {
  if (!have_tools()) GTEST_SKIP() << "libimobiledevice-utils is not installed";
  ScratchDir dcim;
  SimulatedPhone phone(dcim.path(), R"({"devices": [
      {"udid": "00008110-0000000000000B01", "name": "First phone"},
      {"udid": "00008110-0000000000000B02", "name": "Second phone", "disk_total": 64000000000}]})");
  std::string ids = run("idevice_id -l");
  EXPECT_NE(ids.find("00008110-0000000000000B01"), std::string::npos) << ids;
  EXPECT_NE(ids.find("00008110-0000000000000B02"), std::string::npos) << ids;
  // With -k the tool prints the bare value and a newline, so the whole output can be compared.
  EXPECT_EQ(run("ideviceinfo -u 00008110-0000000000000B01 -k DeviceName"), "First phone\n");
  EXPECT_EQ(run("ideviceinfo -u 00008110-0000000000000B02 -k DeviceName"), "Second phone\n");
  // Asking for a whole domain gives one "key: value" line per entry, so the test looks for the one
  // it configured.
  std::string disk = run("ideviceinfo -u 00008110-0000000000000B02 -q com.apple.disk_usage");
  EXPECT_NE(disk.find("TotalDiskCapacity: 64000000000"), std::string::npos) << disk;
}
