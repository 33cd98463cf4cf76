// Reads of a file that another program rewrites in place, as core's file snapshots see them where the
// file system's clock moves once a tick (tmpfs, ramfs, ext4 without fine-grained timestamps): a
// rewrite of the same size within one tick changes neither the file's size nor its times, and a read
// that crosses it hands back the start of one version and the rest of the other. Installed through
// core's test seam for the snapshot's reads, while it lives; only one may live at a time.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/posix_io.h"

namespace test_support {

class SnapshotReads {
 public:
  // Each read is the real one. A read from the start of the file begins a new pass over it (counted
  // from 1); when `tear_at(pass)` gives an offset, that pass hands back the bytes of `other` (the
  // file's other version, of the same size) from that offset on in place of the file's own.
  SnapshotReads(std::string other, std::function<std::optional<size_t>(int pass)> tear_at)
      : other_(std::move(other)), tear_at_(std::move(tear_at)) {
    core::set_snapshot_read_for_testing([this](int fd, void* buffer, size_t size) { return read(fd, buffer, size); });
  }
  ~SnapshotReads() { core::set_snapshot_read_for_testing({}); }
  SnapshotReads(const SnapshotReads&) = delete;
  SnapshotReads& operator=(const SnapshotReads&) = delete;

  int passes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return passes_;
  }

 private:
  ssize_t read(int fd, void* buffer, size_t size) {
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    const ssize_t n = ::read(fd, buffer, size);
    if (n <= 0 || offset < 0) return n;
    int pass = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (offset == 0) ++passes_;
      pass = passes_;
    }
    if (const std::optional<size_t> from = tear_at_(pass)) {
      char* bytes = static_cast<char*>(buffer);
      for (size_t i = 0; i < size_t(n); ++i) {
        const size_t at = size_t(offset) + i;
        if (at >= *from && at < other_.size()) bytes[i] = other_[at];
      }
    }
    return n;
  }

  const std::string other_;
  const std::function<std::optional<size_t>(int pass)> tear_at_;
  mutable std::mutex mutex_;
  int passes_ = 0;  // guarded by mutex_
};

}  // namespace test_support
