/*
 * Copies a file through a temporary sibling in one pass: open the source, make the destination's
 * directory, fill the sibling, close it, set its mode, rename it. Each step runs only if the one
 * before it succeeded, except that the sibling is closed even after a failed copy. Failures after
 * the sibling is opened go through one lambda that unlinks it.
 */
#include "update/copy_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace tessel {
namespace {

// mkdir -p with 755 for the missing elements.
Error makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errnoError("mkdir " + dir, ENOTDIR);
  }
  if (errno != ENOENT) return errnoError("stat " + dir, errno);
  // The recursion ends at an element that exists or where dirOf returns its argument unchanged.
  if (std::string parent = dirOf(dir); parent != dir) {
    if (Error err = makeDirs(parent); err) return err;
  }
  // EEXIST is accepted because another process may create dir after the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("mkdir " + dir, errno);
  return Error();
}

Error copyBytes(int from, int to, const std::string& srcPath, const std::string& partPath) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t got = ::read(from, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errnoError("read " + srcPath, errno);
    if (got == 0) return Error();
    // write may take less than asked: if 40000 of 65536 bytes go out, the next turn writes 25536
    // from offset 40000.
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(to, buf + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errnoError("write " + partPath, errno);
      done += put;
    }
  }
}

class fileCloser {
 public:
  explicit fileCloser(int fd) : fd_(fd) {}
  ~fileCloser() { ::close(fd_); }
  fileCloser(const fileCloser&) = delete;
  fileCloser& operator=(const fileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Error copyFile(const std::string& srcPath, const std::string& destPath, mode_t mode) {
  int src = ::open(srcPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return errnoError("open " + srcPath, errno);
  fileCloser closeSource(src);

  if (Error err = makeDirs(dirOf(destPath)); err) return err;

  const std::string partPath = destPath + ".part";
  int part = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (part < 0) return errnoError("open " + partPath, errno);
  Error copyErr = copyBytes(src, part, srcPath, partPath);
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  int closeErrno = ::close(part) == 0 ? 0 : errno;
  // The argument is built before unlink runs, so unlink cannot overwrite the errno being reported.
  auto fail = [&](Error err) {
    ::unlink(partPath.c_str());
    return err;
  };
  if (copyErr) return fail(copyErr);
  if (closeErrno != 0) return fail(errnoError("close " + partPath, closeErrno));
  // open applies mode only to a file it creates, so a leftover one would keep its old bits.
  if (::chmod(partPath.c_str(), mode) != 0) return fail(errnoError("chmod " + partPath, errno));
  if (::rename(partPath.c_str(), destPath.c_str()) != 0) {
    return fail(errnoError("rename " + partPath + " " + destPath, errno));
  }
  return Error();
}

}  // namespace tessel
