#include "diag/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/path.h"
#include "config/link_code.h"
#include "diag/redact.h"

namespace tessel {
namespace {

struct LogTarget {
  std::string path;
  bool shared = false;  // the directory is writable by others: trust nothing found there
};

std::string logFileIn(const std::string& dir) { return joinPath(dir, kLogFileName); }

bool writableByOthers(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0;
}

// Opens the log for appending, creating it with mode 644. In a shared
// directory a planted symbolic link is refused (O_NOFOLLOW), and so is any
// other non-regular file; O_NONBLOCK keeps a planted FIFO from blocking us.
int openLog(const LogTarget& target) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (target.shared) flags |= O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    fd = ::open(target.path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  if (target.shared) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
  }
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
    LogTarget target{logFileIn(*dir), writableByOthers(*dir)};
    if (int fd = openLog(target); fd >= 0) return {target.path, fd};
  }
  if (Result<std::string> exe = os.host.executablePath(); exe && !exe->empty()) {
    std::string dir = dirOf(*exe);
    LogTarget target{logFileIn(dir), writableByOthers(dir)};
    if (int fd = openLog(target); fd >= 0) return {target.path, fd};
  }
  std::string tmp = os.env.get("TMPDIR");
  LogTarget last{logFileIn(tmp.empty() ? "/tmp" : tmp), /*shared=*/true};
  return {last.path, openLast ? openLog(last) : -1};
}

// "YYYY-MM-DD HH:MM:SS.mmm" in the process's local zone.
std::string localStamp(std::chrono::system_clock::time_point now) {
  auto whole = std::chrono::floor<std::chrono::seconds>(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - whole).count();
  std::time_t t = std::chrono::system_clock::to_time_t(whole);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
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
  std::string line = "[" + localStamp(os.clock.now()) + "] [" + std::string(tag) +
                     "] [pid=" + std::to_string(os.host.pid()) + "] " + sanitizeSensitiveText(message) + "\n";
  // One write of the whole line keeps concurrent writers' lines apart.
  ssize_t written = ::write(fd, line.data(), line.size());
  (void)written;
  ::close(fd);
}

}  // namespace tessel
