// MetricsHost: where the metrics document reads the host. Kernel files are
// read below a proc root ("/proc" on a real host, a fixture tree in tests);
// the few facts that come from system calls (filesystem statistics, uptime,
// the process id, the page size and the clock tick) are virtual, so a test
// overrides just those it needs.
//
// Nothing here reports why a read failed: a figure that cannot be read is
// simply left out of the document.
//
// Cost: the agent reads the same few files every minute for years, so a host
// keeps each file it has read open and reads it again from the start (the
// kernel makes the text anew on such a read): a document then costs about one
// system call per file instead of four. The list of filesystem types is read
// once and kept. All of this is safe to use from several threads: each kept
// file has its own lock, held for one whole read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// The statfs figures that the disk figures are made of.
struct filesystemStats {
  uint64_t BlockSize = 0;
  uint64_t Blocks = 0;
  uint64_t FreeBlocks = 0;
  uint64_t AvailableBlocks = 0;  // free blocks an unprivileged user may use
};

// How a read that gives fewer bytes than asked for is told from the end of a
// kernel file. The kernel makes the text of a /proc file record by record in
// a buffer of its own, a page (4 KiB at least) to begin with, and one read
// hands out at most what that buffer holds, however much room the caller
// gives: a read stops short of the end when the next record does not fit the
// rest of the kernel's buffer. The room left in the caller's buffer therefore
// tells nothing; the longest record the file can hold does. Files in an
// ordinary directory (test fixtures) stop short only at their end, which
// suits every layout.
enum class procLayout {
  // The whole text is one record (stat, meminfo, filesystems, PID/stat,
  // PID/statm): the kernel grows its buffer until the text fits, so any read
  // that stops short has reached the end. One read per document.
  kOneRecord,
  // Records of at most kShortRecordBytes (net/dev: a header or one
  // interface's counters): a read that stopped short with room left in a page
  // for one more record has reached the end.
  kShortRecords,
  // Records of any length (a mount table: the options of one overlay mount
  // run to kilobytes): only a read that gives nothing is the end, so even a
  // small table costs two reads.
  kAnyRecords,
};
// The longest record of a kShortRecords file: net/dev's widest line is an
// interface name of 15 bytes and 16 counters of up to 20 digits, 353 bytes.
inline constexpr size_t kShortRecordBytes = 512;

class filesystemTypes;

class MetricsHost {
 public:
  explicit MetricsHost(std::string procRoot = "/proc");
  virtual ~MetricsHost();
  MetricsHost(const MetricsHost&) = delete;
  MetricsHost& operator=(const MetricsHost&) = delete;

  // Reads the whole file procRoot/name ("stat", "1/mounts") into scratch
  // and returns its bytes, a view into scratch. scratch is working storage
  // that only grows, so a caller that keeps it pays for no allocation or
  // clearing on later reads. None when the file cannot be opened or read, or
  // is implausibly large.
  //
  // The file stays open for the next read (up to a few dozen names per host;
  // later names are opened for each read). A kept file that fails to read is
  // opened again once and read again. Below a proc root that is not a proc
  // filesystem (a fixture tree) the name is also looked up before each read,
  // so a file replaced or removed there since the last read is seen as such;
  // kernel files are never replaced, so a real /proc costs no such look-up.
  std::optional<std::string_view> readProcFile(std::string_view name, std::string& scratch,
                                               procLayout layout = procLayout::kAnyRecords) const;
  // True when procRoot/name exists (a process record, "4242").
  bool procEntryExists(std::string_view name) const;

  // The filesystem types of procRoot/filesystems, read once and kept: the
  // kept list, or the list read now when none is kept yet or when the kept
  // one is `lacking` (a type was in neither of its lists: a module may have
  // added one since). When another thread has already read the list anew,
  // its list is returned without a read. readNow, when given, tells whether
  // this call read the file. None when the file cannot be read.
  std::shared_ptr<const filesystemTypes> filesystemTypeList(const filesystemTypes* lacking = nullptr,
                                                            bool* readNow = nullptr) const;

  // statfs(2) of a mount point.
  virtual std::optional<filesystemStats> statFilesystem(const std::string& mountPoint) const;
  // Whole seconds since boot, as sysinfo(2) gives them.
  virtual std::optional<int64_t> uptimeSeconds() const;
  // getpid(2), asked once per process (a forked child asks again).
  virtual int pid() const;
  virtual int64_t pageSize() const;
  virtual int64_t clockTicksPerSecond() const;  // USER_HZ, the unit of /proc's CPU times

 private:
  struct keptFile;
  keptFile* keptFileFor(std::string_view name) const;
  bool rootIsProcFilesystem() const;

  std::string procRoot_;
  // 0 not known yet, 1 a proc filesystem, 2 an ordinary directory.
  mutable std::atomic<int> rootKind_{0};
  mutable std::mutex filesMu_;
  mutable std::vector<std::unique_ptr<keptFile>> files_;  // the list guarded by filesMu_
  mutable std::mutex typesMu_;
  mutable std::shared_ptr<const filesystemTypes> types_;  // guarded by typesMu_
};

// The types in one reading of /proc/filesystems: those the kernel mounts
// from a block device, and those marked "nodev". Immutable once made.
class filesystemTypes {
 public:
  enum class kind { kDevice, kNodev, kUnlisted };
  explicit filesystemTypes(std::string_view text);
  filesystemTypes(const filesystemTypes&) = delete;
  filesystemTypes& operator=(const filesystemTypes&) = delete;
  kind kindOf(std::string_view type) const;

 private:
  std::string text_;
  std::vector<std::pair<std::string_view, kind>> types_;  // views into text_
};

// The running machine: "/proc" and the real system calls.
const MetricsHost& realMetricsHost();

}  // namespace tessel
