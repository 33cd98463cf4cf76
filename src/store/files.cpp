// Reading and hashing files for the journal: ReadOnlyFile, and file_sha256 through it.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/posix_io.h"
#include "core/text.h"
#include "store/internal.h"

namespace ledgermoss {
namespace detail {
namespace {

// The cancel hook is called once per block. The bytes are read and hashed in smaller pieces through
// one buffer, so that each piece is hashed while it is still in the processor's cache: a whole block
// read at once has left the faster caches by the time the hash reaches its end.
constexpr size_t kBlockSize = 1048576;
constexpr size_t kPieceSize = 65536;
static_assert(kBlockSize % kPieceSize == 0);

core::OsError path_error(const std::string& path, int err) { return core::os_error(path, err); }

// One read() of at most `size` bytes into `buffer`: 0 at the end of the file.
size_t read_some(int fd, unsigned char* buffer, size_t size, const std::string& path) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw path_error(path, errno);
  }
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::string& path, FollowLinks follow) : path_(path) {
  if (path.find('\0') != std::string::npos) throw core::OsError(path_ + ": embedded null byte");
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (follow == FollowLinks::kNo) flags |= O_NOFOLLOW;
  fd_ = core::open_retrying(path, flags);  // read-only: nothing to lose when the close fails
  if (!fd_) throw path_error(path, errno);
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
  Sha256 digest(path_);
  if (::lseek(fd_.get(), 0, SEEK_SET) < 0) throw path_error(path_, errno);
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kPieceSize]);
  size_t block_taken = 0;  // bytes of the current block read so far
  for (;;) {
    // A piece never reaches into the next block, whatever sizes read() returns.
    const size_t n = read_some(fd_.get(), buffer.get(), std::min(kPieceSize, kBlockSize - block_taken), path_);
    if (n == 0) break;
    if (block_taken == 0 && check_cancel) check_cancel();  // a block begins: before any of it is hashed
    digest.update(buffer.get(), n);
    block_taken = (block_taken + n) % kBlockSize;
  }
  return digest.hex_digest();
}

}  // namespace detail

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256(std::string subject) : subject_(std::move(subject)), context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
    throw core::OsError(subject_ + ": cannot start a SHA-256 digest");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  if (EVP_DigestUpdate(context_.get(), data, size) != 1)
    throw core::OsError(subject_ + ": cannot compute the SHA-256 digest");
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1)
    throw core::OsError(subject_ + ": cannot compute the SHA-256 digest");
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string sha256_of(std::string_view bytes, const std::string& subject) {
  Sha256 digest(subject);
  digest.update(bytes);
  return digest.hex_digest();
}

std::string file_sha256(const std::string& path, const CancelHook& check_cancel) {
  return detail::ReadOnlyFile(path, detail::FollowLinks::kYes).sha256(check_cancel);
}

}  // namespace ledgermoss
