#include "diag/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "base/path.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "config/link_code.h"
#include "diag/redact.h"

namespace tessel {
namespace {

std::atomic<size_t> capInForce{kLogCapBytes};

constexpr uint64_t kUnlockedRoom = kLogUnlockedRoomBytes;

// The size up to which writers holding the lock fill the file. Where lines
// may be appended without the lock (a cap above kUnlockedRoom), they stop
// that much short of the cap: such a line looked at the file's size before
// it was written, maybe long before (its writer descheduled in between),
// and lands in the room left, wherever the others have taken the file since.
uint64_t lockedLimit() {
  const uint64_t cap = capInForce.load(std::memory_order_relaxed);
  return cap > kUnlockedRoom ? cap - kUnlockedRoom : cap;
}

// Whether a line of lineBytes must begin a fresh file rather than follow
// sizeBytes already written: an empty file takes any line.
bool passesCap(uint64_t sizeBytes, size_t lineBytes) {
  return sizeBytes > 0 && sizeBytes + lineBytes > lockedLimit();
}

// Whether a line of lineBytes after sizeBytes leaves the file so far below
// the cap that writers appending without the lock cannot reach it together.
bool farBelowCap(uint64_t sizeBytes, size_t lineBytes) {
  return sizeBytes + lineBytes + kUnlockedRoom <= capInForce.load(std::memory_order_relaxed);
}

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

// One write of the whole line keeps concurrent writers' lines apart. False
// only when nothing was written.
bool appendLine(int fd, std::string_view line) {
  ssize_t written;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  return written >= 0;
}

// Takes or gives back the writers' lock on fd.
bool lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}
void unlock(int fd) { ::flock(fd, LOCK_UN); }

// The identity and owner of a file the log keeps open, and the access its
// owner must have.
struct KeptFile {
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t owner = 0;
  mode_t access = 0;

  // Whether st, found without following a symbolic link, is still this
  // file as it was kept: a regular file, ours alone (one link), whose
  // owner's bits allow what we do with it. Whatever the directory's owner
  // and mode, such a file passes isTrustedFileIn.
  bool is(const struct stat& st) const {
    return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino && st.st_uid == owner && st.st_nlink == 1 &&
           (st.st_mode & access) == access;
  }
};

// The log and the writers' lock of the state directory, kept open by
// updateLog between lines (see the header). Only under keptLog().gate.
struct KeptLog {
  std::string dir;  // the state directory they were opened in
  std::string path;
  std::string lockPath;
  int fd = -1;
  int lockFd = -1;
  KeptFile log;
  KeptFile lock;

  void close() {
    for (int* kept : {&fd, &lockFd}) {
      if (*kept >= 0) ::close(std::exchange(*kept, -1));
    }
    dir.clear();
  }

  // Appends line when the kept files are still the log and lock of os's
  // state directory and the line fits under the cap; false when it was not
  // written and must take the full way.
  bool append(const Os& os, std::string_view line) const {
    if (fd < 0 || dir != stateDirectory(os)) return false;
    struct stat st;
    // Far below the cap the lock is not needed (see the header): the name
    // is looked at and the line written.
    if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !log.is(st)) return false;
    if (farBelowCap(static_cast<uint64_t>(st.st_size), line.size())) return appendLine(fd, line);
    if (!lockExclusive(lockFd)) return false;
    const bool written = ::fstatat(AT_FDCWD, lockPath.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && lock.is(st) &&
                         ::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && log.is(st) &&
                         !passesCap(static_cast<uint64_t>(st.st_size), line.size()) && appendLine(fd, line);
    unlock(lockFd);
    return written;
  }
};

// Never destroyed: a detached task (the startup report) may still be
// logging while the process exits.
struct KeptLogState {
  std::mutex gate;
  KeptLog kept;
};

KeptLogState& keptLog() {
  static KeptLogState* const state = [] {
    auto* made = new KeptLogState;
    // A forked child must not share the parent's descriptors: a lock taken
    // through the same open file would not keep the two apart. Holding the
    // gate over the fork leaves no line half done in the child.
    ::pthread_atfork([] { keptLog().gate.lock(); }, [] { keptLog().gate.unlock(); },
                     [] {
                       keptLog().kept.close();
                       keptLog().gate.unlock();
                     });
    return made;
  }();
  return *state;
}

// The log of one directory, open for appending, with the writers' lock held
// when it was asked for and could be taken. Everything is closed (and so the
// lock released) when it goes, unless handed to the kept log.
class OpenedLog {
 public:
  OpenedLog() = default;
  OpenedLog(OpenedLog&& other) noexcept
      : path(std::move(other.path)),
        stateDir(std::move(other.stateDir)),
        dirFd_(std::exchange(other.dirFd_, -1)),
        lockFd_(std::exchange(other.lockFd_, -1)),
        fd_(std::exchange(other.fd_, -1)) {}
  OpenedLog& operator=(OpenedLog&&) = delete;
  ~OpenedLog() { closeAll(); }

  // Opens the log in dir (created with mode 600 when missing); false when it
  // cannot be used. With lock, the lock is taken after the log has proved
  // usable, so an unusable candidate gets no lock file; a rotation that came
  // in between is seen, and the log opened anew.
  bool openIn(const std::string& dir, bool lock) {
    dirFd_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd_ < 0) return false;
    struct stat dirSt;
    if (::fstat(dirFd_, &dirSt) != 0) return failed();
    fd_ = openTrustedAt(dirFd_, dirSt, kLogFileName, O_WRONLY | O_APPEND, 0600);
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
    if (int fresh = openTrustedAt(dirFd_, dirSt, kLogFileName, O_WRONLY | O_APPEND, 0600); fresh >= 0) {
      ::close(fd_);
      fd_ = fresh;
    }
  }

  uint64_t size() const {
    struct stat st;
    return ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  void append(std::string_view line) const { appendLine(fd_, line); }

  // Hands the log and its lock, released, to kept when they are the state
  // directory's and may be kept (KeptFile::is); otherwise they are closed
  // as usual when this goes.
  void keepIn(KeptLog& kept) {
    if (stateDir.empty() || !isLocked()) return;
    const uid_t me = ::geteuid();
    struct stat logSt, lockSt;
    if (::fstat(fd_, &logSt) != 0 || ::fstat(lockFd_, &lockSt) != 0) return;
    const KeptFile log{logSt.st_dev, logSt.st_ino, me, S_IWUSR};
    const KeptFile lock{lockSt.st_dev, lockSt.st_ino, me, S_IRUSR | S_IWUSR};
    if (!log.is(logSt) || !lock.is(lockSt)) return;
    unlock(lockFd_);
    kept.close();
    kept.dir = stateDir;
    kept.path = path;
    kept.lockPath = joinPath(stateDir, kLogLockFileName);
    kept.fd = std::exchange(fd_, -1);
    kept.lockFd = std::exchange(lockFd_, -1);
    kept.log = log;
    kept.lock = lock;
  }

  std::string path;
  // The state directory when the log is the one there (the first
  // candidate), else empty.
  std::string stateDir;

 private:
  void takeLock(const struct stat& dirSt) {
    lockFd_ = openTrustedAt(dirFd_, dirSt, kLogLockFileName, O_RDWR, 0600);
    if (lockFd_ < 0) return;
    if (!lockExclusive(lockFd_)) {
      ::close(std::exchange(lockFd_, -1));
      return;
    }
    // Another writer may have rotated the log between our open and the lock.
    if (!isStillNamed(dirFd_, kLogFileName, fd_)) {
      if (int current = openTrustedAt(dirFd_, dirSt, kLogFileName, O_WRONLY | O_APPEND, 0600); current >= 0) {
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
    if (log.openIn(*dir, lock)) {
      log.stateDir = std::move(*dir);
      return log;
    }
  }
  if (Result<std::string> exe = os.host.executablePath(); exe && !exe->empty()) {
    if (log.openIn(dirOf(*exe), lock)) return log;
  }
  const std::string dir = tempDirectory(os.env);
  if (!openLast || !log.openIn(dir, lock)) log.path = joinPath(dir, kLogFileName);
  return log;
}

// "[stamp] [tag] [pid=N] message\n", the message redacted first, so that a
// cut never leaves part of a secret that the redaction would no longer
// recognise.
std::string formatLine(const Os& os, std::string_view tag, std::string_view message) {
  const std::string stamp = localClockText(os.clock.now(), {.date = true, .milliseconds = true});
  const std::string pid = std::to_string(os.host.pid());
  const std::string text = cleanShownText(sanitizeSensitiveText(message), kLogMessageMaxBytes);
  std::string line;
  line.reserve(stamp.size() + tag.size() + pid.size() + text.size() + 14);
  line += '[';
  line += stamp;
  line += "] [";
  line += tag;
  line += "] [pid=";
  line += pid;
  line += "] ";
  line += text;
  line += '\n';
  return line;
}

}  // namespace

size_t logCapBytes() { return capInForce.load(std::memory_order_relaxed); }

size_t setLogCapForTesting(size_t bytes) { return capInForce.exchange(bytes, std::memory_order_relaxed); }

std::string updateLogPath(const Os& os) { return openFirstUsable(os, /*openLast=*/false, /*lock=*/false).path; }

void updateLog(const Os& os, std::string_view tag, std::string_view message) {
  const std::string line = formatLine(os, tag, message);
  KeptLogState& state = keptLog();
  std::lock_guard<std::mutex> hold(state.gate);
  if (state.kept.append(os, line)) return;
  // The full way, with every check and the candidates in order.
  state.kept.close();
  OpenedLog log = openFirstUsable(os, /*openLast=*/true, /*lock=*/true);
  if (!log.isOpen()) return;  // the line is lost; the caller carries on
  if (passesCap(log.size(), line.size())) log.rotate();
  log.append(line);
  log.keepIn(state.kept);
}

void rotateLog(const Os& os) {
  OpenedLog log = openFirstUsable(os, /*openLast=*/true, /*lock=*/true);
  if (log.isOpen() && log.size() > 0) log.rotate();
}

}  // namespace tessel
