// Device-child mode of the program. Every main() of the project (the program, the bench, the test
// mains) calls this first, before it parses its command line or sets anything up:
//
//   int main(int argc, char** argv) {
//     if (int code = 0; wirehand::run_device_child_if_requested(argc, argv, &code)) return code;
//     ...
//
// A process started as a device child (argv[1] is the hidden flag, argv[2] the binding's name) runs
// only the request loop on descriptor 3 and then returns true with its exit code; any other process
// gets false at once and nothing has happened.
#pragma once

namespace wirehand {

bool run_device_child_if_requested(int argc, char** argv, int* exit_code);

}  // namespace wirehand
