#include "diag/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"
#include "base/timefmt.h"
#include "config/link_code.h"
#include "diag/redact.h"

namespace tessel {
namespace {

// Opens the log in dir for appending, creating it with mode 644; -1 when it
// cannot be used. Whoever can write to dir may have planted the log's name:
// a symbolic link is never followed (the agent, often root, would append to
// its target), O_NONBLOCK keeps a FIFO from blocking every log call (the one
// before the exit report among them), and only a regular file is kept. Where
// others control dir, the file must also be ours with no other name, so a
// hard link to another file or a file someone else made is refused too. The
// directory is checked through the same handle the file is opened under.
int openLogIn(const std::string& dir) {
  int dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  int fd = -1;
  struct stat dirSt;
  if (::fstat(dirFd, &dirSt) == 0) {
    do {
      fd = ::openat(dirFd, kLogFileName, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                    0644);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !isTrustedFileIn(dirSt, st))) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(dirFd);
  return fd;
}

// The first usable candidate, opened for appending. The last candidate is not
// tried: it is opened only when openLast is set (a line is to be written),
// and fd is -1 when that fails too. The open that proves a candidate usable
// is the one the line is written through, so a line costs one open.
struct OpenedLog {
  std::string path;
  int fd = -1;
};

OpenedLog openFirstUsable(const Os& os, bool openLast) {
  if (Result<std::string> dir = createStateDirectory(os)) {
    if (int fd = openLogIn(*dir); fd >= 0) return {joinPath(*dir, kLogFileName), fd};
  }
  if (Result<std::string> exe = os.host.executablePath(); exe && !exe->empty()) {
    std::string dir = dirOf(*exe);
    if (int fd = openLogIn(dir); fd >= 0) return {joinPath(dir, kLogFileName), fd};
  }
  const std::string dir = tempDirectory(os.env);
  return {joinPath(dir, kLogFileName), openLast ? openLogIn(dir) : -1};
}

}  // namespace

std::string updateLogPath(const Os& os) {
  OpenedLog log = openFirstUsable(os, /*openLast=*/false);
  if (log.fd >= 0) ::close(log.fd);
  return log.path;
}

void updateLog(const Os& os, std::string_view tag, std::string_view message) {
  int fd = openFirstUsable(os, /*openLast=*/true).fd;
  if (fd < 0) return;  // the line is lost; the caller carries on
  const std::string stamp = localClockText(os.clock.now(), {.date = true, .milliseconds = true});
  std::string line = "[" + stamp + "] [" + std::string(tag) + "] [pid=" + std::to_string(os.host.pid()) + "] " +
                     sanitizeSensitiveText(message) + "\n";
  // One write of the whole line keeps concurrent writers' lines apart.
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

}  // namespace tessel
