#include "update/download.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tessel {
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

}  // namespace

Error downloadFile(HTTPClient& client, std::string_view downloadURL, const std::string& destPath) {
  PartFile part(destPath + ".part");
  // The file is begun with the first byte of a 2xx body, so a refusal never
  // leaves one behind; the body of any other reply is read and dropped.
  BodySink sink = [&part](int statusCode, std::string_view piece) -> Error {
    if (!isSuccess(statusCode)) return Error();
    if (!part.isOpen()) {
      if (Error err = part.open(); err) return err;
    }
    return part.write(piece);
  };
  Result<HTTPResponse> reply = httpGet(client, downloadURL, sink);
  if (!reply) return reply.error();
  if (!isSuccess(reply->StatusCode)) return newError("unexpected HTTP status " + reply->Status);
  if (!part.isOpen()) {  // an empty body: nothing reached the sink
    if (Error err = part.open(); err) return err;
  }
  if (Error err = part.close(); err) return err;
  return part.renameTo(destPath);
}

}  // namespace tessel
