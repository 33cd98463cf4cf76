// Decode-child mode of the program. Every main() of the project (the program, the bench, the test
// mains) calls this first, beside the device child's check, before it parses its command line or sets
// anything up:
//
//   int main(int argc, char** argv) {
//     if (int code = 0; photo::run_decode_child_if_requested(argc, argv, &code)) return code;
//     ...
//
// A process started as a decode child (argv[1] is kDecodeChildFlag) serves the one request on its
// channel (descriptor 3) and ends with _exit, so that no exit handler or static destructor runs
// under its system-call filter: in order, it reads the request, loads the libraries the request needs
// (libvips for a preview, libheif for a JPEG copy or a description; libjpeg is linked), confines
// itself (sandbox.h), decodes and answers (decode_protocol.h). Started by hand without a channel it
// returns true at once with the exit code 2. Any other process gets false and nothing has happened.
#pragma once

namespace photo {

bool run_decode_child_if_requested(int argc, char** argv, int* exit_code);

}  // namespace photo
