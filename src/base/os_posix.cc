#include "base/os.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/path.h"
#include "base/text.h"

namespace tessel {
namespace {

class PosixEnv : public Env {
 public:
  std::string get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }
};

class PosixClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The first line of a small file, trimmed; empty when it cannot be read.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return std::string(trimSpace(line));
}

std::string joinRoot(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  return out + std::string(path);
}

// Closes a descriptor when it goes out of scope.
struct ClosesAtEnd {
  int fd;
  ~ClosesAtEnd() {
    if (fd >= 0) ::close(fd);
  }
};

Error writeAll(int fd, const char* data, size_t size, const std::string& what) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError(what, errno);
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

class PosixFiles : public Files {
 public:
  Error rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + " to " + to, errno);
    return {};
  }

  Error remove(const std::string& path) override {
    if (::remove(path.c_str()) != 0) return errnoError("remove " + path, errno);
    return {};
  }

  Result<FileStatus> stat(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
    FileStatus out;
    if (S_ISREG(st.st_mode)) {
      out.kind = FileStatus::Kind::kRegular;
    } else if (S_ISDIR(st.st_mode)) {
      out.kind = FileStatus::Kind::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      out.kind = FileStatus::Kind::kSymlink;
    }
    out.mode = static_cast<uint32_t>(st.st_mode & 07777);
    out.size = static_cast<uint64_t>(st.st_size);
    out.owner = static_cast<uint32_t>(st.st_uid);
    out.group = static_cast<uint32_t>(st.st_gid);
    return out;
  }

  Error makeDirs(const std::string& dir, uint32_t mode) override { return tessel::makeDirs(dir, mode); }

  Error copyFile(const std::string& src, const std::string& dest, uint32_t mode) override {
    ClosesAtEnd source{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (source.fd < 0) return errnoError("open " + src, errno);
    if (Error err = makeDirs(dirOf(dest), 0755)) return err;

    const std::string part = dest + ".part";
    // A fresh file, never one already at that name: a link planted there
    // (symbolic or hard) must not make us write through it into another
    // file. A leftover of an earlier attempt is ours to remove.
    if (::unlink(part.c_str()) != 0 && errno != ENOENT) return errnoError("create " + part, errno);
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                    static_cast<mode_t>(mode & 07777));
    if (fd < 0) return errnoError("create " + part, errno);
    if (Error err = fillPart(source.fd, src, fd, part, mode)) {
      ::unlink(part.c_str());  // best effort; the error says what went wrong
      return err;
    }
    if (::rename(part.c_str(), dest.c_str()) != 0) {
      Error err = errnoError("rename " + part + " to " + dest, errno);
      ::unlink(part.c_str());  // best effort, as above
      return err;
    }
    return {};
  }

 private:
  // Copies every byte of source into the new file fd, gives it exactly mode,
  // flushes it to the disk (a replaced executable must not turn out empty
  // after a power loss) and closes it on every way out.
  static Error fillPart(int source, const std::string& src, int fd, const std::string& part, uint32_t mode) {
    ClosesAtEnd closer{fd};
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(source, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errnoError("read " + src, errno);
      if (n == 0) break;
      if (Error err = writeAll(fd, buf, static_cast<size_t>(n), "write " + part)) return err;
    }
    // Explicitly, so that the file-creation mask has no say.
    if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return errnoError("chmod " + part, errno);
    if (::fsync(fd) != 0) return errnoError("sync " + part, errno);
    closer.fd = -1;
    if (::close(fd) != 0) return errnoError("close " + part, errno);
    return {};
  }
};

// Owns the attributes of one posix_spawn call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class PosixProcesses : public Processes {
 public:
  Result<int> startDetached(const std::string& program, const std::string& workingDir,
                            const std::vector<std::string>& args) override {
    const std::string what = "start " + program;
    SpawnSetup setup;
    int err = 0;
    for (int fd = 0; fd <= 2 && err == 0; ++fd) {
      err = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Most of our descriptors are close-on-exec, but not all (the HTTP
    // library's sockets are not): the child gets none of them.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (err == 0 && !isBlank(workingDir)) {
      err = posix_spawn_file_actions_addchdir_np(&setup.actions, workingDir.c_str());
    }
    // The stop signals are blocked in our threads, so that one task can
    // wait for them, and a blocked or ignored signal would carry over: a
    // restarted agent or a service manager could not be stopped.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    if (err == 0) err = posix_spawnattr_setsigmask(&setup.attributes, &empty);
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    // Neither a new process group nor a new session: the child stays ours.
    if (err == 0) err = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err != 0) return errnoError(what, err);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The return value is the error number; errno is left alone.
    err = program.find('/') != std::string::npos
              ? posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ)
              : posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (err != 0) return errnoError(what, err);
    return static_cast<int>(pid);
  }
};

}  // namespace

PosixHost::PosixHost(std::string root) : root_(std::move(root)) {}

std::string PosixHost::hostname() const {
  std::string name = readFirstLine(joinRoot(root_, "/proc/sys/kernel/hostname"));
  if (!name.empty() || root_ != "/") return name;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> PosixHost::hostIdentifier() const {
  if (std::string uuid = readFirstLine(joinRoot(root_, "/sys/class/dmi/id/product_uuid")); !uuid.empty()) {
    return toLowerASCII(uuid);
  }
  std::string id = readFirstLine(joinRoot(root_, "/etc/machine-id"));
  if (id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20, 12);
  }
  if (std::string boot = readFirstLine(joinRoot(root_, "/proc/sys/kernel/random/boot_id")); !boot.empty()) {
    return boot;
  }
  return newError("host identifier: no DMI product UUID, machine id or boot id could be read");
}

Result<std::string> PosixHost::executablePath() const {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return errnoError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

int PosixHost::pid() const { return static_cast<int>(getpid()); }

Os& realOs() {
  static PosixEnv env;
  static PosixHost host;
  static PosixClock clock;
  static PosixFiles files;
  static PosixProcesses processes;
  static Os os{env, host, clock, files, processes};
  return os;
}

}  // namespace tessel
