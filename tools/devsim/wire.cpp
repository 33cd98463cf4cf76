/*
 * Moves exact byte counts over stream sockets, looping because one recv or sendmsg may transfer
 * only part of them. Single-buffer writes and discards build on the vector write and the exact
 * read. The waits have no timeout.
 */
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace devsim {

bool read_exact(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t got = recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Consumes the caller's iovec array in place, so its entries can't be reused afterwards.
bool write_vec(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return false;
    auto left = static_cast<size_t>(sent);
    // With lengths 4 and 10 and 6 bytes sent, the first entry is dropped and the second resumes at
    // offset 2 with 8 left.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool write_all(int fd, const void* buf, size_t n) {
  struct iovec iov {const_cast<void*>(buf), n};
  return write_vec(fd, &iov, 1);
}

bool skip_bytes(int fd, uint64_t n) {
  char scratch[65536];
  while (n > 0) {
    size_t want = n < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch;
    if (!read_exact(fd, scratch, want)) return false;
    n -= want;
  }
  return true;
}

void wait_for_hangup(int fd) {
  char scratch[4096];
  for (;;) {
    ssize_t got = recv(fd, scratch, sizeof scratch, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
  }
}

bool wait_for_hangup_or(int fd, int wake_fd) {
  for (;;) {
    // POLLIN is left out for fd so that unread request bytes don't end the wait.
    struct pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wake_fd, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // Checked first, so a hangup wins when both descriptors are ready.
    if (n < 0 || fds[0].revents != 0) return false;
    if (fds[1].revents != 0) return true;
  }
}

}  // namespace devsim
