// The confinement of a decode child, in two steps. Child side only: nothing here can be undone.
//
// Both come once the child's libraries are loaded (loading them starts no thread) and before it decodes
// a single byte of the photo (the request, photo included, is read before them): isolate_decoder()
// leaves root's standing behind and counts the child's tasks apart from every other process;
// confine_decoder() then sets the kernel's limits and a system-call filter, which bind every thread of
// the process.
#pragma once

#include <cstdint>

namespace photo {

// The tasks (threads, the first included) a decode child may have. libheif decodes the tiles of a grid
// on 4 threads of its own, each with one thread of libde265 beside it: 9 in all at most, measured over
// camera photos, grids, alpha grids and the preview's libvips (which runs on one thread here); the
// rest is room for a sanitizer's own thread.
inline constexpr uint64_t kMaxDecoderTasks = 16;

// Throws DecodeFailure FailureCode::not_confined ("The decoder could not be confined: <step>
// (<the system's reason>).") when a step fails.
//  - A child of a program run as root first becomes the kernel's overflow user and group (65534,
//    "nobody" and "nogroup" on Debian) without supplementary groups: the kernel does not hold root to
//    a limit of tasks, and the decoder needs nothing of root's.
//  - It then enters a user namespace of its own where the kernel allows one, so that its bound on tasks
//    (RLIMIT_NPROC, which counts the tasks of a user) counts only its own. Where the kernel refuses one
//    (unprivileged user namespaces turned off, or a process of more than one thread), the bound counts
//    every task of the user: it is then the user's tasks at confinement plus room for kMaxDecoderTasks
//    of each of the program's decodes.
void isolate_decoder();
// Whether isolate_decoder gave the process a user namespace of its own.
bool decoder_has_own_user_namespace();

// Confines the calling process:
//  - glibc keeps at most two malloc arenas, each of which reserves 64 MiB of address space, and keeps
//    freed memory of up to 64 MiB a block for reuse instead of mapping it anew;
//  - RLIMIT_AS: the address space mapped now plus `address_space_bytes` (none when 0);
//  - RLIMIT_CPU: the processor time used so far (loading the libraries) plus `cpu_seconds` (none when
//    0), then SIGXCPU ends the process, and SIGKILL a second later one that ignores SIGXCPU;
//  - RLIMIT_NPROC: kMaxDecoderTasks tasks (see isolate_decoder);
//    a limit the process inherited lower stays as it is;
//  - RLIMIT_CORE: 0, so that a decoder that crashes leaves no core file of a photo behind;
//  - a seccomp filter, on every thread: what decoding needs is allowed (memory that is never made
//    executable, threads made as glibc makes them, futexes, signals to itself, clocks, reading and
//    writing the descriptors it has), every other system call fails with EPERM, which a library's
//    optional open takes as a file that is not there. So it cannot open or look at a file by its path,
//    make a socket or a pipe, start a process or a program, run code it wrote, signal or look at
//    another process, trace, or raise its own limits.
// Throws DecodeFailure FailureCode::not_confined ("The decoder could not be confined: <step>
// (<the system's reason>).") when a step fails.
void confine_decoder(uint64_t address_space_bytes, uint32_t cpu_seconds);

}  // namespace photo
