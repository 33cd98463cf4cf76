// Blocking socket helpers for the simulator's connection threads.
//
// Every call retries on EINTR and returns false when the peer is gone or the socket failed; none
// raises SIGPIPE (sends use MSG_NOSIGNAL).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace devsim {

// Reads exactly n bytes; false on end of file or error.
bool read_exact(int fd, void* buf, size_t n);
// Writes every byte of the iovec array; false on error.
bool write_vec(int fd, struct iovec* iov, int count);
bool write_all(int fd, const void* buf, size_t n);
// Reads and discards n bytes; false on end of file or error.
bool skip_bytes(int fd, uint64_t n);
// Blocks until the peer closes the connection or the socket is shut down.
void wait_for_hangup(int fd);
// Blocks until the peer closes the connection, the socket is shut down (false) or `wake_fd` becomes
// readable (true). Reads nothing from `fd`, so a request that goes on afterwards finds the stream intact.
bool wait_for_hangup_or(int fd, int wake_fd);

}  // namespace devsim
