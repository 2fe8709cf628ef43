#include "metrics/metrics_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tessel {
namespace {

// Mount tables of hosts with many containers run to megabytes; anything far
// beyond that is not a kernel file we want to hold in memory.
constexpr size_t kMaxProcFile = 64u << 20;
constexpr size_t kFirstRead = 16u << 10;

std::string joinPath(const std::string& root, std::string_view name) {
  std::string path;
  path.reserve(root.size() + 1 + name.size());
  path += root;
  path += '/';
  path += name;
  return path;
}

}  // namespace

MetricsHost::MetricsHost(std::string procRoot) : procRoot_(std::move(procRoot)) {
  while (procRoot_.size() > 1 && procRoot_.back() == '/') procRoot_.pop_back();
}

std::optional<std::string_view> MetricsHost::readProcFile(std::string_view name, std::string& scratch) const {
  const int fd = ::open(joinPath(procRoot_, name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (scratch.size() < kFirstRead) scratch.resize(kFirstRead);
  // Files under /proc report a size of 0: read until the end.
  size_t used = 0;
  bool ok = true;
  for (;;) {
    if (used == scratch.size()) {
      if (scratch.size() >= kMaxProcFile) {
        ok = false;
        break;
      }
      scratch.resize(scratch.size() * 2);
    }
    const ssize_t n = ::read(fd, scratch.data() + used, scratch.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return std::string_view(scratch.data(), used);
}

bool MetricsHost::procEntryExists(std::string_view name) const {
  struct stat st;
  return ::stat(joinPath(procRoot_, name).c_str(), &st) == 0;
}

std::optional<filesystemStats> MetricsHost::statFilesystem(const std::string& mountPoint) const {
  struct statfs fs;
  if (::statfs(mountPoint.c_str(), &fs) != 0) return std::nullopt;
  filesystemStats out;
  out.BlockSize = static_cast<uint64_t>(fs.f_bsize);
  out.Blocks = fs.f_blocks;
  out.FreeBlocks = fs.f_bfree;
  out.AvailableBlocks = fs.f_bavail;
  return out;
}

std::optional<int64_t> MetricsHost::uptimeSeconds() const {
  struct sysinfo info;
  if (::sysinfo(&info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.uptime);
}

int MetricsHost::pid() const { return static_cast<int>(::getpid()); }

int64_t MetricsHost::pageSize() const {
  static const int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

int64_t MetricsHost::clockTicksPerSecond() const {
  static const int64_t ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

const MetricsHost& realMetricsHost() {
  static const MetricsHost host("/proc");
  return host;
}

}  // namespace tessel
