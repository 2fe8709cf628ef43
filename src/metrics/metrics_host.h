// MetricsHost: where the metrics document reads the host. Kernel files are
// read below a proc root ("/proc" on a real host, a fixture tree in tests);
// the few facts that come from system calls (filesystem statistics, uptime,
// the process id, the page size and the clock tick) are virtual, so a test
// overrides just those it needs.
//
// Nothing here reports why a read failed: a figure that cannot be read is
// simply left out of the document. The real host (realMetricsHost) is
// stateless and safe to use from several threads; so is this base class.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// The statfs figures that the disk figures are made of.
struct filesystemStats {
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t FreeBlocks = 0;
  uint64_t AvailableBlocks = 0;  // free blocks an unprivileged user may use
};

class MetricsHost {
 public:
  explicit MetricsHost(std::string procRoot = "/proc");
  virtual ~MetricsHost() = default;

  // Reads the whole file procRoot/name ("stat", "1/mounts") into scratch
  // and returns its bytes, a view into scratch. scratch is working storage
  // that only grows, so a caller that keeps it pays for no allocation or
  // clearing on later reads. None when the file cannot be opened or read, or
  // is implausibly large.
  std::optional<std::string_view> readProcFile(std::string_view name, std::string& scratch) const;
  // True when procRoot/name exists (a process record, "4242").
  bool procEntryExists(std::string_view name) const;

  // statfs(2) of a mount point.
  virtual std::optional<filesystemStats> statFilesystem(const std::string& mountPoint) const;
  // Whole seconds since boot, from sysinfo(2).
  virtual std::optional<int64_t> uptimeSeconds() const;
  virtual int pid() const;
  virtual int64_t pageSize() const;
  virtual int64_t clockTicksPerSecond() const;  // USER_HZ, the unit of /proc's CPU times

 private:
  std::string procRoot_;
};

// The running machine: "/proc" and the real system calls.
const MetricsHost& realMetricsHost();

}  // namespace tessel
