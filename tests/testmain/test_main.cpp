// main() for test binaries that start device sessions or decode photos. A session's child and a decode
// child are fresh starts of the test binary itself, so their checks come before GoogleTest sees the
// command line. Fake bindings are registered at static initialisation in the test sources
// (wirehand::BindingRegistrar), which makes them known to the child as well.
#include <gtest/gtest.h>

#include "core/child_process.h"
#include "device/child_main.h"
#include "photo/decode_child_main.h"

int main(int argc, char** argv) {
  if (int code = 0; wirehand::run_device_child_if_requested(argc, argv, &code)) return code;
  if (int code = 0; photo::run_decode_child_if_requested(argc, argv, &code)) return code;
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  core::end_all_children();
  return result;
}
