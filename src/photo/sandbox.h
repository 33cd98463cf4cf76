// The confinement of a decode child, set once its libraries are loaded and before it decodes a single
// byte of the photo (the request, photo included, is read first): the kernel's limits on its address
// space and processor time, and a system-call filter. Child side only: nothing here can be undone, and every thread of the process is bound by it.
#pragma once

#include <cstdint>

namespace photo {

// Confines the calling process:
//  - glibc keeps at most two malloc arenas, each of which reserves 64 MiB of address space, and keeps
//    freed memory of up to 64 MiB a block for reuse instead of mapping it anew;
//  - RLIMIT_AS: the address space mapped now plus `address_space_bytes` (none when 0);
//  - RLIMIT_CPU: the processor time used so far (loading the libraries) plus `cpu_seconds` (none when
//    0), then SIGXCPU ends the process (a second later SIGKILL);
//    a limit the process inherited lower stays as it is;
//  - RLIMIT_CORE: 0, so that a decoder that crashes leaves no core file of a photo behind;
//  - a seccomp filter, on every thread: what decoding needs is allowed (memory, threads, futexes,
//    signals to itself, clocks, reading and writing the descriptors it has), every other system call
//    fails with EPERM, which a library's optional open takes as a file that is not there. So it
//    cannot open a file, make a socket or a pipe, start a program, trace, or raise its own limits.
// Throws core::RuntimeError "The decoder could not be confined: <reason>" when a step fails.
void confine_decoder(uint64_t address_space_bytes, uint32_t cpu_seconds);

}  // namespace photo
