// Fake bindings that the device tests run in real device children (registered in fake_bindings.cpp).
//
// "fake": serves the nine operations with behaviours for the tests:
//   value(x)            returns x unchanged (round trip of any value)
//   listdir(text)       fails with that text
//   stat()              fails with a text that is not UTF-8 ("Reading files failed (\xff)")
//   devices()           returns text that is not UTF-8, which the channel cannot carry
//   fread(n)            returns n bytes (a repeating pattern)
//   fclose()            returns the child's process id
//   start_afc([secs])   sleeps secs (none: for ever, renamed kWaitingName), then returns none
//   fopen()             the child dies mid-request (_exit)
//   connect(bytes)      writes the bytes raw on the channel in place of a reply, then ends the child
// "fail-build": the binding cannot be built ("Device library missing: libfake.so").
// "slow-build": the binding takes 30 seconds to build, then echoes like "fake". The child renames
// itself kAskedName as soon as a request waits on its channel.
//
// The new names (/proc/<pid>/comm) let a test see that the child holds its request before it acts.
#pragma once

namespace device_test {

inline constexpr const char* kFakeBinding = "fake";
inline constexpr const char* kFailBuildBinding = "fail-build";
inline constexpr const char* kSlowBuildBinding = "slow-build";
inline constexpr const char* kBuildFailureText = "Device library missing: libfake.so";
inline constexpr const char* kWaitingName = "fake-waiting";
inline constexpr const char* kAskedName = "fake-asked";

}  // namespace device_test
