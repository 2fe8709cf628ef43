/*
 * Feeds a file through OpenSSL's SHA-256 in reads of up to 64 KiB and spells the digest in
 * hexadecimal. The descriptor is closed by hand on each path after a successful open, while the
 * digest context is freed by its unique_ptr.
 */
#include "base/file_digest.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace tessel {
namespace {

struct MDCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> fileSHA256Hex(const std::string& path) {
  // A name with a NUL byte inside would name another file.
  if (path.find('\0') != std::string::npos) return errnoError("open " + path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open " + path, errno);
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return newError("sha256 " + path + ": cannot set up the digest");
  }
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so repeating it loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return errnoError("read " + path, err);
    }
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return newError("sha256 " + path + ": cannot finish the digest");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0x3f becomes "3f" and the 32 bytes of SHA-256 become 64 digits.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace tessel
