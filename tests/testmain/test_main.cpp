// main() for test binaries that start device sessions. A session's child is a fresh start of the test
// binary itself, so the device-child check comes before GoogleTest sees the command line. Fake
// bindings are registered at static initialisation in the test sources (wirehand::BindingRegistrar),
// which makes them known to the child as well.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "device/child_main.h"

int main(int argc, char** argv) {
  if (int code = 0; wirehand::run_device_child_if_requested(argc, argv, &code)) return code;
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  core::end_all_children();
  return result;
}
