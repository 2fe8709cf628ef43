#include "update/download.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "base/path.h"

namespace tessel {

const Sentinel errDownloadStopped{"download stopped: the agent is stopping"};

namespace {

// Our file names come from the hub's texts; one with a NUL byte inside would
// name another file than the one we think of.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The ".part" file being written, closed (and, unless kept, removed) on every
// path out.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (created_ && !kept_) ::unlink(path_.c_str());
  }

  bool isOpen() const { return fd_ >= 0; }

  Error open() {
    if (hasNul(path_)) return errnoError("open " + path_, EINVAL);
    // Not through a link that someone planted at our name.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return errnoError("open " + path_, errno);
    created_ = true;
    return Error();
  }

  Error write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write " + path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }

  Error close() {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return errnoError("close " + path_, errno);
    return Error();
  }

  // Renames the closed file to dest; the file is kept only when that works.
  Error renameTo(const std::string& dest) {
    if (hasNul(dest)) return errnoError("rename " + path_ + " " + dest, EINVAL);
    if (::rename(path_.c_str(), dest.c_str()) != 0) return errnoError("rename " + path_ + " " + dest, errno);
    kept_ = true;
    return Error();
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

bool isSuccess(int statusCode) { return statusCode >= 200 && statusCode <= 299; }

// Keeps one download within its limits: the bytes taken so far against the
// bound, and what writing more would leave free in the file system of dir.
class Budget {
 public:
  Budget(const downloadLimits& limits, std::string dir) : limits_(limits), dir_(std::move(dir)) {}

  // Before the first byte: length is what the reply declares, -1 for unknown.
  Error checkStart(int64_t length) {
    const uint64_t expected = length > 0 ? static_cast<uint64_t>(length) : 0;
    if (length > limits_.maxBytes) return tooLarge();
    return checkRoomFor(expected);
  }

  // Before a piece of n bytes is written.
  Error take(size_t n) {
    if (n > static_cast<uint64_t>(limits_.maxBytes) - taken_) return tooLarge();
    if (Error err = checkRoomFor(n); err) return err;
    taken_ += n;
    return Error();
  }

 private:
  Error tooLarge() const { return newError("update larger than " + std::to_string(limits_.maxBytes) + " bytes"); }

  // Whether n more bytes still leave the reserve free. Asked anew each time:
  // others write to the same file system.
  Error checkRoomFor(uint64_t n) const {
    Result<fileSystemSpace> space = limits_.space(dir_);
    if (!space) return space.error();
    const uint64_t reserve = reservedBytes(space->size);
    if (space->free < reserve || space->free - reserve < n) return newError("not enough free space in " + dir_);
    return Error();
  }

  const downloadLimits& limits_;
  const std::string dir_;
  uint64_t taken_ = 0;  // never above maxBytes
};

// Counts the bytes of a transfer over stretches of kLowSpeedWindow: one
// that brings fewer than the floor's bytes is too slow. Bodies of any status
// count alike, and a stretch with nothing at all is too slow too.
class SpeedFloor {
 public:
  explicit SpeedFloor(std::function<std::chrono::steady_clock::time_point()> now)
      : now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }), start_(now_()) {}

  void add(size_t n) { bytes_ += n; }

  Error check() {
    const auto now = now_();
    if (now - start_ < kLowSpeedWindow) return Error();
    if (bytes_ - bytesAtStart_ < kMinDownloadBytesPerSecond * static_cast<uint64_t>(kLowSpeedWindow.count())) {
      return newError("download slower than " + std::to_string(kMinDownloadBytesPerSecond) + " bytes/s for " +
                      std::to_string(kLowSpeedWindow.count()) + " s");
    }
    start_ = now;
    bytesAtStart_ = bytes_;
    return Error();
  }

 private:
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point start_;
  uint64_t bytes_ = 0;
  uint64_t bytesAtStart_ = 0;
};

}  // namespace

Result<fileSystemSpace> fileSystemSpaceOf(const std::string& path) {
  if (hasNul(path)) return errnoError("statvfs " + path, EINVAL);
  struct statvfs st;
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errnoError("statvfs " + path, errno);
  const uint64_t unit = st.f_frsize;
  return fileSystemSpace{static_cast<uint64_t>(st.f_blocks) * unit, static_cast<uint64_t>(st.f_bavail) * unit};
}

uint64_t reservedBytes(uint64_t fileSystemSize) { return std::min(fileSystemSize / 10, kMaxReservedBytes); }

Error downloadFile(HTTPClient& client, std::string_view downloadURL, const std::string& destPath,
                   const downloadLimits& limits) {
  assert(limits.maxBytes >= 1);
  PartFile part(destPath + ".part");
  Budget budget(limits, dirOf(destPath));
  HTTPClient::Request request;
  request.URL = std::string(downloadURL);
  request.RedirectRules = limits.redirectRules;
  request.ConnectRules = limits.connectTo;
  SpeedFloor floor(limits.monotonic);
  request.Abort = [&limits, &floor]() -> Error {
    if (limits.stopping && limits.stopping()) return errDownloadStopped;
    return floor.check();
  };
  // Before anything is written: a declared length past a bound ends the
  // transfer before its first byte.
  request.BodyStart = [&budget](int statusCode, int64_t declaredLength) -> Error {
    if (!isSuccess(statusCode)) return Error();
    return budget.checkStart(declaredLength);
  };
  // The file is begun with the first byte of a 2xx body, so a refusal never
  // leaves one behind; the body of any other reply is read and dropped.
  BodySink sink = [&part, &budget, &floor](int statusCode, std::string_view piece) -> Error {
    floor.add(piece.size());
    if (!isSuccess(statusCode)) return Error();
    if (Error err = budget.take(piece.size()); err) return err;
    if (!part.isOpen()) {
      if (Error err = part.open(); err) return err;
    }
    return part.write(piece);
  };
  Result<HTTPResponse> reply = client.send(request, &sink);
  if (!reply) return reply.error();
  if (!isSuccess(reply->StatusCode)) return newError("unexpected HTTP status " + reply->Status);
  if (!part.isOpen()) {  // an empty body: nothing reached the sink
    if (Error err = part.open(); err) return err;
  }
  if (Error err = part.close(); err) return err;
  return part.renameTo(destPath);
}

}  // namespace tessel
