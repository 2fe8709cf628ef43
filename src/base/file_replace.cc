/*
 * Carries one Error through write, chmod, fsync, close and rename: the first failure is kept and
 * makes the later steps fall away, except close, which runs regardless so that the descriptor is
 * released.
 */
#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/path.h"

namespace tessel {
namespace {

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("write", errno);
    // write() may take only part of the data; if 4 of 10 bytes went out, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  static constexpr std::string_view kSuffix = ".part";
  std::string tmp = path + ".XXXXXX" + std::string(kSuffix);
  // The six X are replaced inside tmp itself, so tmp holds the real name afterwards; the suffix
  // length, 5, tells where they end.
  int fd = ::mkostemps(tmp.data(), static_cast<int>(kSuffix.size()), O_CLOEXEC);
  if (fd < 0) return errnoError("create temporary file for " + path, errno);

  Error err = writeAll(fd, data);
  // fchmod, not the creation mode: the umask must not narrow a mode the
  // caller chose (nor mkostemps' 600 stay).
  if (!err && ::fchmod(fd, mode) != 0) err = errnoError("chmod", errno);
  if (!err && ::fsync(fd) != 0) err = errnoError("fsync", errno);
  if (::close(fd) != 0 && !err) err = errnoError("close", errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errnoError("rename", errno);
  if (err) {
    ::unlink(tmp.c_str());
    return wrap("write " + path, err);
  }

  if (int dirFd = ::open(dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace tessel
