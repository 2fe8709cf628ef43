#include "base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tessel {

namespace {

// Whether cleanPath would give path back as it is: "/", or elements that are
// neither empty nor "." nor "..", with no separator at the end. Most paths
// the agent builds are, and cleaning them needs no list of elements.
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  for (size_t start = path.front() == '/' ? 1 : 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined += dir;
  joined += '/';
  joined += name;
  if (isClean(joined)) return joined;
  return cleanPath(joined);
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The separator itself only for the root: a separator at the end changes
  // nothing in the cleaned path.
  return cleanPath(path.substr(0, slash == 0 ? 1 : slash));
}

namespace {

// Closes a descriptor when it goes out of scope.
struct ClosesAtEnd {
  int fd;
  ~ClosesAtEnd() { ::close(fd); }
};

}  // namespace

Result<std::string> readRegularFileOrError(const std::string& path, size_t maxBytes) {
  // Non-blocking, so that opening a FIFO planted where the file should be
  // returns at once instead of waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errnoError("open " + path, errno);
  ClosesAtEnd closer{fd};
  const std::string what = "read " + path;
  struct stat st;
  if (::fstat(fd, &st) != 0) return errnoError(what, errno);
  if (S_ISDIR(st.st_mode)) return errnoError(what, EISDIR);
  if (!S_ISREG(st.st_mode)) return newError(what + ": not a regular file");
  auto tooLarge = [&] { return newError(what + ": larger than " + std::to_string(maxBytes) + " bytes"); };
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(what, errno);
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > maxBytes) return tooLarge();  // grew while being read
  }
}

std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  Result<std::string> content = readRegularFileOrError(path, maxBytes);
  if (!content) return std::nullopt;
  return std::move(*content);
}

Error makeDirs(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir " + dir, ENOTDIR);
  }
  if (std::string parent = dirOf(dir); parent != dir) {
    if (Error err = makeDirs(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    int saved = errno;
    // Someone else may have made it in the meantime.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return errnoError("mkdir " + dir, saved);
  }
  return {};
}

}  // namespace tessel
