/*
 * Swaps in new file content with a single rename as its last step. Failing steps save errno before
 * cleanup, since close and unlink may change it, and the error names the step.
 */
#include "devhub/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tessel::devhub {

Error replaceFile(const std::string& path, const std::string& content, mode_t mode) {
  std::string part = path + ".part";
  ::unlink(part.c_str());  // left over from an interrupted run
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("create " + part, errno);
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than asked: of 10 bytes with 4 written, the next round sends 6
    // from offset 4.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(part.c_str());
      return errnoError("write " + part, err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return errnoError("write " + part, err);
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    return errnoError("rename " + part, err);
  }
  return {};
}

}  // namespace tessel::devhub
