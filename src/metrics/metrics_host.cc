#include "metrics/metrics_host.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "metrics/kernel_text.h"

namespace tessel {
namespace {

// Mount tables of hosts with many containers run to megabytes; anything far
// beyond that is not a kernel file we want to hold in memory.
constexpr size_t kMaxProcFile = 64u << 20;
constexpr size_t kFirstRead = 16u << 10;
// The smallest buffer the kernel makes a /proc text in: one page, and no
// Linux page is smaller than 4 KiB. The buffer only grows, for a record
// that does not fit it.
constexpr size_t kKernelBufferFloor = 4096;
// A host keeps at most this many files open: the document reads eight names,
// a forked child two more of its own.
constexpr size_t kMaxKeptFiles = 32;

std::string joinPath(const std::string& root, std::string_view name) {
  std::string path;
  path.reserve(root.size() + 1 + name.size());
  path += root;
  path += '/';
  path += name;
  return path;
}

// ---- Forks ----
//
// A forked child inherits the kept descriptors, and with them the kernel's
// read position in each file, shared with the parent: the child must open
// its own. It also has a process id of its own. Both are noticed through a
// handler that runs in the child right after fork(); it only stores, which
// is all a child of a threaded process may do before it calls exec.
// (posix_spawn and vfork children run no such handler, and need none: they
// exec at once.) A child forked while another thread of its parent was in
// the middle of a read must not collect before it calls exec, as with any
// lock held across fork; the agent starts its children with posix_spawn.

std::atomic<int> gProcessId{0};            // 0: not asked yet
std::atomic<unsigned> gForkGeneration{0};  // bumped in every forked child

void inForkedChild() {
  gProcessId.store(0, std::memory_order_relaxed);
  gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

// Registers inForkedChild once, before anything it resets is first stored.
void watchForks() {
  static const bool registered = (::pthread_atfork(nullptr, nullptr, &inForkedChild), true);
  (void)registered;
}

unsigned forkGeneration() {
  watchForks();
  return gForkGeneration.load(std::memory_order_relaxed);
}

// Whether a read of got bytes that stopped short of the room it had is the
// end of the file (see procLayout).
bool shortReadEnds(procLayout layout, size_t got) {
  switch (layout) {
    case procLayout::kOneRecord:
      return true;
    case procLayout::kShortRecords:
      return got + kShortRecordBytes <= kKernelBufferFloor;
    case procLayout::kAnyRecords:
      return false;
  }
  return false;
}

// Reads fd from its start into scratch; the number of bytes, or none.
// pread, not read: the kernel makes a /proc text anew on a read from offset
// 0, and a kept descriptor needs no seek back.
std::optional<size_t> readFromStart(int fd, std::string& scratch, procLayout layout) {
  if (scratch.size() < kFirstRead) scratch.resize(kFirstRead);
  size_t used = 0;
  for (;;) {
    if (used == scratch.size()) {
      // Kept grown: the next document reads the file in as few calls.
      if (scratch.size() >= kMaxProcFile) return std::nullopt;
      scratch.resize(scratch.size() * 2);
    }
    const size_t room = scratch.size() - used;
    const ssize_t n = ::pread(fd, scratch.data() + used, room, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return used;
    used += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < room && shortReadEnds(layout, static_cast<size_t>(n))) return used;
  }
}

}  // namespace

// One file name and, between reads, its open descriptor.
struct MetricsHost::keptFile {
  keptFile(std::string_view fileName, std::string filePath) : name(fileName), path(std::move(filePath)) {}
  ~keptFile() { close(); }

  // Opens path; in an ordinary directory also notes which file that is.
  bool open(bool noteIdentity) {
    generation = forkGeneration();
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (noteIdentity) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        close();
        return false;
      }
      device = st.st_dev;
      inode = st.st_ino;
    }
    return true;
  }
  // Whether path still names the file that fd reads.
  bool stillAtPath() const {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
  }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  const std::string name;
  const std::string path;
  // Held for a whole read, so that the reads of one descriptor never
  // interleave; guards the members below.
  std::mutex mu;
  int fd = -1;
  unsigned generation = 0;  // of the process that opened fd (see Forks)
  dev_t device = 0;         // in an ordinary directory, the file fd reads
  ino_t inode = 0;
};

MetricsHost::MetricsHost(std::string procRoot) : procRoot_(std::move(procRoot)) {
  while (procRoot_.size() > 1 && procRoot_.back() == '/') procRoot_.pop_back();
}

MetricsHost::~MetricsHost() = default;

bool MetricsHost::rootIsProcFilesystem() const {
  int kind = rootKind_.load(std::memory_order_relaxed);
  if (kind == 0) {
    struct statfs fs;
    // A root that cannot be looked up is no real /proc; asked again next time.
    if (::statfs(procRoot_.c_str(), &fs) != 0) return false;
    kind = fs.f_type == PROC_SUPER_MAGIC ? 1 : 2;
    rootKind_.store(kind, std::memory_order_relaxed);
  }
  return kind == 1;
}

MetricsHost::keptFile* MetricsHost::keptFileFor(std::string_view name) const {
  std::lock_guard<std::mutex> lock(filesMu_);
  for (const std::unique_ptr<keptFile>& file : files_) {
    if (file->name == name) return file.get();
  }
  if (files_.size() >= kMaxKeptFiles) return nullptr;
  files_.push_back(std::make_unique<keptFile>(name, joinPath(procRoot_, name)));
  return files_.back().get();
}

std::optional<std::string_view> MetricsHost::readProcFile(std::string_view name, std::string& scratch,
                                                          procLayout layout) const {
  keptFile* file = keptFileFor(name);
  if (file == nullptr) {
    keptFile once(name, joinPath(procRoot_, name));
    if (!once.open(false)) return std::nullopt;
    const std::optional<size_t> size = readFromStart(once.fd, scratch, layout);
    if (!size) return std::nullopt;
    return std::string_view(scratch.data(), *size);
  }

  std::lock_guard<std::mutex> lock(file->mu);
  const bool plainDirectory = !rootIsProcFilesystem();
  if (file->fd >= 0 && file->generation != forkGeneration()) file->close();  // the parent's
  if (file->fd >= 0 && plainDirectory && !file->stillAtPath()) file->close();
  bool openedNow = false;
  if (file->fd < 0) {
    if (!file->open(plainDirectory)) return std::nullopt;
    openedNow = true;
  }
  std::optional<size_t> size = readFromStart(file->fd, scratch, layout);
  if (!size && !openedNow) {
    // A descriptor kept for a long time may have gone bad (a file system
    // gone stale, a process record ended): a fresh one decides.
    file->close();
    if (file->open(plainDirectory)) size = readFromStart(file->fd, scratch, layout);
  }
  if (!size) {
    file->close();
    return std::nullopt;
  }
  return std::string_view(scratch.data(), *size);
}

bool MetricsHost::procEntryExists(std::string_view name) const {
  struct stat st;
  return ::stat(joinPath(procRoot_, name).c_str(), &st) == 0;
}

std::shared_ptr<const filesystemTypes> MetricsHost::filesystemTypeList(const filesystemTypes* lacking,
                                                                       bool* readNow) const {
  if (readNow != nullptr) *readNow = false;
  std::lock_guard<std::mutex> lock(typesMu_);
  if (types_ != nullptr && types_.get() != lacking) return types_;
  std::string scratch;
  const std::optional<std::string_view> text = readProcFile("filesystems", scratch, procLayout::kOneRecord);
  // A failed read leaves the kept list for the next caller.
  if (!text) return nullptr;
  types_ = std::make_shared<const filesystemTypes>(*text);
  if (readNow != nullptr) *readNow = true;
  return types_;
}

filesystemTypes::filesystemTypes(std::string_view text) : text_(text) {
  std::string_view rest = text_;
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    const std::string_view first = nextToken(line);
    if (first.empty()) continue;
    if (first != "nodev") {
      types_.emplace_back(first, kind::kDevice);
    } else if (const std::string_view type = nextToken(line); !type.empty()) {
      types_.emplace_back(type, kind::kNodev);
    }
  }
}

filesystemTypes::kind filesystemTypes::kindOf(std::string_view type) const {
  // A type listed both ways counts as device-backed.
  kind found = kind::kUnlisted;
  for (const auto& [name, k] : types_) {
    if (name != type) continue;
    if (k == kind::kDevice) return k;
    found = k;
  }
  return found;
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
  // sysinfo(2)'s uptime is CLOCK_BOOTTIME's seconds, one more when there is
  // a fraction (the kernel sets tv_sec + (tv_nsec ? 1 : 0)). The same clock
  // read through the vDSO needs no system call.
  struct timespec now;
  if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return std::nullopt;
  return static_cast<int64_t>(now.tv_sec) + (now.tv_nsec != 0 ? 1 : 0);
}

int MetricsHost::pid() const {
  watchForks();
  int id = gProcessId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<int>(::getpid());
    gProcessId.store(id, std::memory_order_relaxed);
  }
  return id;
}

int64_t MetricsHost::pageSize() const {
  static const int64_t size = ::sysconf(_SC_PAGESIZE);
  return size;
}

int64_t MetricsHost::clockTicksPerSecond() const {
  static const int64_t ticks = ::sysconf(_SC_CLK_TCK);
  return ticks;
}

const MetricsHost& realMetricsHost() {
  // Never destroyed: a thread may still collect while the process exits.
  static const MetricsHost* const host = new MetricsHost("/proc");
  return *host;
}

}  // namespace tessel
