// Reading and hashing files for the journal, and the write loop shared with the receipt.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/posix_io.h"
#include "core/text.h"
#include "store/internal.h"

namespace ledgermoss {
namespace detail {
namespace {

constexpr size_t kBlockSize = 1048576;

core::OsError path_error(const std::string& path, int err) { return core::os_error(path, err); }

struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Reads until `buffer` is full or the file ends, so that a block is always 1,048,576 bytes but the
// last, whatever sizes read() returns. The error names the path alone, as the journal reports it.
size_t read_block(int fd, unsigned char* buffer, const std::string& path) {
  try {
    return core::read_full(fd, buffer, kBlockSize, path);
  } catch (const core::OsError& e) {
    throw path_error(path, e.error_number().value_or(EIO));
  }
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path, FollowLinks follow) : path_(path) {
  if (path.find('\0') != std::string::npos) throw core::OsError(path_ + ": embedded null byte");
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw path_error(path, errno);
  fd_.reset(fd);  // read-only: nothing to lose when the close fails
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw path_error(path, errno);
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) throw path_error(path, EISDIR);
    throw core::OsError(path + ": not a regular file");
  }
  size_ = static_cast<int64_t>(st.st_size);
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::string ReadOnlyFile::sha256(const CancelHook& check_cancel) const {
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw core::OsError(path_ + ": cannot start a SHA-256 digest");
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw path_error(path_, errno);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlockSize]);
  for (;;) {
    const size_t n = read_block(fd_.get(), buffer.get(), path_);
    if (n == 0) break;
    if (check_cancel) check_cancel();
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), n) != 1) throw core::OsError(path_ + ": cannot compute the SHA-256 digest");
    if (n < kBlockSize) break;  // the file ended inside this block
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    throw core::OsError(path_ + ": cannot compute the SHA-256 digest");
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace detail

std::string file_sha256(const std::string& path, const CancelHook& check_cancel) {
  return detail::ReadOnlyFile(path, detail::FollowLinks::kYes).sha256(check_cancel);
}

}  // namespace ledgermoss
