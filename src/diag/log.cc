#include "diag/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/link_code.h"
#include "diag/redact.h"

namespace tessel {
namespace {

std::atomic<size_t> capInForce{kLogCapBytes};

// Opens name in the directory dirFd (status dirSt) with flags, creating it
// with mode; -1 when it cannot be used. Whoever can write to the directory
// may have planted the name: a symbolic link is never followed (the agent,
// often root, would write to its target), O_NONBLOCK keeps a FIFO from
// blocking every log call (the one before the exit report among them), and
// only a regular file is kept. Where others control the directory, the file
// must also be ours with no other name, so a hard link to another file or a
// file someone else made is refused too.
int openTrustedAt(int dirFd, const struct stat& dirSt, const char* name, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::openat(dirFd, name, flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !isTrustedFileIn(dirSt, st))) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Whether fd is the file that name in dirFd stands for now.
bool isStillNamed(int dirFd, const char* name, int fd) {
  struct stat named, open;
  return ::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// The log of one directory, open for appending, with the writers' lock held
// when it was asked for and could be taken. Everything is closed (and so the
// lock released) when it goes.
class OpenedLog {
 public:
  OpenedLog() = default;
  OpenedLog(OpenedLog&& other) noexcept
      : path(std::move(other.path)),
        dirFd_(std::exchange(other.dirFd_, -1)),
        lockFd_(std::exchange(other.lockFd_, -1)),
        fd_(std::exchange(other.fd_, -1)) {}
  OpenedLog& operator=(OpenedLog&&) = delete;
  ~OpenedLog() { closeAll(); }

  // Opens the log in dir (created with mode 644 when missing); false when it
  // cannot be used. With lock, the lock is taken after the log has proved
  // usable, so an unusable candidate gets no lock file; a rotation that came
  // in between is seen, and the log opened anew.
  bool openIn(const std::string& dir, bool lock) {
    dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return false;
    struct stat dirSt;
    if (::fstat(dirFd_, &dirSt) != 0) return failed();
    fd_ = openTrustedAt(dirFd_, dirSt, kLogFileName, O_WRONLY | O_APPEND, 0644);
    if (fd_ < 0) return failed();
    path = joinPath(dir, kLogFileName);
    if (lock) takeLock(dirSt);
    return true;
  }

  bool isOpen() const { return fd_ >= 0; }
  bool isLocked() const { return lockFd_ >= 0; }

  // Renames the file to the older generation and opens a fresh one, only
  // under the lock. When the rename or the fresh open fails, the file in
  // hand stays in use: a line is never lost for the sake of the bound.
  void rotate() {
    if (!isLocked()) return;
    if (::renameat(dirFd_, kLogFileName, dirFd_, kLogOlderFileName) != 0) return;
    struct stat dirSt;
    if (::fstat(dirFd_, &dirSt) != 0) return;
    if (int fresh = openTrustedAt(dirFd_, dirSt, kLogFileName, O_WRONLY | O_APPEND, 0644); fresh >= 0) {
      ::close(fd_);
      fd_ = fresh;
    }
  }

  uint64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  // One write of the whole line keeps concurrent writers' lines apart.
  void append(std::string_view line) const {
    ssize_t written;
    do {
      written = ::write(fd_, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
  }

  std::string path;

 private:
  void takeLock(const struct stat& dirSt) {
    lockFd_ = openTrustedAt(dirFd_, dirSt, kLogLockFileName, O_RDWR, 0600);
    if (lockFd_ < 0) return;
    while (::flock(lockFd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(std::exchange(lockFd_, -1));
        return;
      }
    }
    // Another writer may have rotated the log between our open and the lock.
    if (!isStillNamed(dirFd_, kLogFileName, fd_)) {
      if (int current = openTrustedAt(dirFd_, dirSt, kLogFileName, O_WRONLY | O_APPEND, 0644); current >= 0) {
        ::close(fd_);
        fd_ = current;
      }
    }
  }

  bool failed() {
    closeAll();
    return false;
  }

  void closeAll() {
    for (int* fd : {&fd_, &lockFd_, &dirFd_}) {
      if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
  }

  int dirFd_ = -1;
  int lockFd_ = -1;
  int fd_ = -1;
};

// The first usable candidate, opened for appending. The last candidate is not
// tried: it is opened only when openLast is set (a line is to be written);
// its path is set all the same. The open that proves a candidate usable is
// the one the line is written through, so a line costs one open of the log.
OpenedLog openFirstUsable(const Os& os, bool openLast, bool lock) {
  OpenedLog log;
  if (Result<std::string> dir = createStateDirectory(os)) {
    if (log.openIn(*dir, lock)) return log;
  }
  if (Result<std::string> exe = os.host.executablePath(); exe && !exe->empty()) {
    if (log.openIn(dirOf(*exe), lock)) return log;
  }
  const std::string dir = tempDirectory(os.env);
  if (!openLast || !log.openIn(dir, lock)) log.path = joinPath(dir, kLogFileName);
  return log;
}

}  // namespace

size_t logCapBytes() { return capInForce.load(std::memory_order_relaxed); }

size_t setLogCapForTesting(size_t bytes) { return capInForce.exchange(bytes, std::memory_order_relaxed); }

std::string updateLogPath(const Os& os) { return openFirstUsable(os, /*openLast=*/false, /*lock=*/false).path; }

void updateLog(const Os& os, std::string_view tag, std::string_view message) {
  OpenedLog log = openFirstUsable(os, /*openLast=*/true, /*lock=*/true);
  if (!log.isOpen()) return;  // the line is lost; the caller carries on
  const std::string stamp = localClockText(os.clock.now(), {.date = true, .milliseconds = true});
  // Redacted first, so that a cut never leaves part of a secret that the
  // redaction would no longer recognise.
  const std::string line = "[" + stamp + "] [" + std::string(tag) + "] [pid=" + std::to_string(os.host.pid()) + "] " +
                           cleanShownText(sanitizeSensitiveText(message), kLogMessageMaxBytes) + "\n";
  const uint64_t size = log.size();
  if (size > 0 && size + line.size() > logCapBytes()) log.rotate();
  log.append(line);
}

void rotateLog(const Os& os) {
  OpenedLog log = openFirstUsable(os, /*openLast=*/true, /*lock=*/true);
  if (log.isOpen() && log.size() > 0) log.rotate();
}

}  // namespace tessel
