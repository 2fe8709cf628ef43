#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/os.h"
#include "base/path.h"
#include "base/text.h"

namespace tessel {
namespace {

class PosixEnv : public Env {
 public:
  std::string get(std::string_view name) const override {
    // Our names are short: most need no copy on the heap to end them.
    char shortName[64];
    const char* v = nullptr;
    if (name.size() < sizeof shortName) {
      std::memcpy(shortName, name.data(), name.size());
      shortName[name.size()] = '\0';
      v = std::getenv(shortName);
    } else {
      v = std::getenv(std::string(name).c_str());
    }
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

  Error link(const std::string& existing, const std::string& to) override {
    if (::link(existing.c_str(), to.c_str()) != 0) return errnoError("link " + existing + " to " + to, errno);
    return {};
  }

  Error writeFile(const std::string& path, std::string_view text) override {
    ClosesAtEnd file{
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600)};
    if (file.fd < 0) return errnoError("write " + path, errno);
    if (Error err = writeAll(file.fd, text.data(), text.size(), "write " + path)) return err;
    const int fd = file.fd;
    file.fd = -1;
    if (::close(fd) != 0) return errnoError("write " + path, errno);
    return {};
  }

  Result<FileLock> lockFile(const std::string& path) override {
    // Read-write: a lock file that others could open at all (to read) would
    // let them hold the lock.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return errnoError("lock " + path, errno);
    FileLock lock(nullptr, [fd](void*) { ::close(fd); });
    struct stat st;
    if (::fstat(fd, &st) != 0) return errnoError("lock " + path, errno);
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return newError("lock " + path + ": not a regular file of ours");
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) return errnoError("lock " + path, errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errnoError("lock " + path, errno);
    return lock;
  }

  Error syncDirectory(const std::string& dir) override {
    ClosesAtEnd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd < 0 || ::fsync(d.fd) != 0) return errnoError("sync " + dir, errno);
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

// Why this process could not make dir its working directory; 0 when it can.
int unenterableDirectory(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return ::access(dir.c_str(), X_OK) == 0 ? 0 : errno;
}

// The start common to startDetached and run: standard input and error on
// /dev/null, standard output on /dev/null or outFd, no other descriptor of
// ours, a clean signal setup.
Result<int> spawnProcess(const std::string& program, const std::string& workingDir,
                         const std::vector<std::string>& args, int outFd, char* const* environment) {
  const std::string what = "start " + program;
  SpawnSetup setup;
  int err = 0;
  for (int fd = 0; fd <= 2 && err == 0; ++fd) {
    err = fd == 1 && outFd >= 0
              ? posix_spawn_file_actions_adddup2(&setup.actions, outFd, 1)
              : posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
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
  // A process group of its own, led by the child: whatever it starts in
  // turn can be ended with it. Still in our session.
  if (err == 0) err = posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (err == 0) {
    err = posix_spawnattr_setflags(&setup.attributes,
                                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (err != 0) return errnoError(what, err);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The return value is the error number; errno is left alone.
  err = program.find('/') != std::string::npos
            ? posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environment)
            : posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environment);
  if (err != 0) {
    // The start's error does not say which step failed: when the working
    // directory cannot be entered, it is the one to name.
    if (int dirErr = isBlank(workingDir) ? 0 : unenterableDirectory(workingDir); dirErr != 0) {
      return errnoError(what + ": working directory " + workingDir, dirErr);
    }
    return errnoError(what, err);
  }
  return static_cast<int>(pid);
}

// How long what run() ends gets between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds kRunStopGrace{1000};

// Ends what is left of process group pgid (its leader reaped already):
// SIGTERM, then SIGKILL after the grace period.
void endGroup(pid_t pgid) {
  if (::kill(-pgid, SIGTERM) != 0) return;  // nothing left
  const auto killAt = std::chrono::steady_clock::now() + kRunStopGrace;
  while (::kill(-pgid, 0) == 0) {
    if (std::chrono::steady_clock::now() >= killAt) {
      ::kill(-pgid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void noteWaitStatus(int status, int& exitStatus, int& signal) {
  if (WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) signal = WTERMSIG(status);
}

class PosixProcesses : public Processes {
 public:
  Result<int> startDetached(const std::string& program, const std::string& workingDir,
                            const std::vector<std::string>& args) override {
    return spawnProcess(program, workingDir, args, -1, environ);
  }

  Result<commandRun> run(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>* environment, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errnoError("start " + program, errno);
    ClosesAtEnd reader{pipeFds[0]};
    std::vector<char*> envp;
    if (environment != nullptr) {
      for (const std::string& entry : *environment) envp.push_back(const_cast<char*>(entry.c_str()));
      envp.push_back(nullptr);
    }
    Result<int> pid = spawnProcess(program, "", args, pipeFds[1], environment != nullptr ? envp.data() : environ);
    ::close(pipeFds[1]);
    if (!pid) return pid.error();

    commandRun out;
    auto remaining = [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      return left.count() > 0 ? static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)) : 0;
    };
    auto readSome = [&] {
      char buf[4096];
      ssize_t n = ::read(reader.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) return true;
      if (n <= 0) return false;
      size_t room = kMaxCommandOutput - out.Output.size();
      out.Output.append(buf, std::min(static_cast<size_t>(n), room));
      return true;
    };
    // Read until the program exits, not until its output closes: a child
    // it left behind may hold the output open. All within the one limit.
    int status = 0;
    bool exited = false, open = true;
    while (!exited) {
      pid_t done = ::waitpid(*pid, &status, WNOHANG);
      if (done == *pid) {
        exited = true;
        break;
      }
      if (done < 0 && errno != EINTR) return out;  // someone else reaped it
      if (remaining() == 0) break;
      if (!open) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      pollfd p{reader.fd, POLLIN, 0};
      int ready = ::poll(&p, 1, std::min(remaining(), 20));
      if (ready < 0 && errno != EINTR) open = false;
      if (ready > 0) open = readSome();
    }
    if (exited) {
      // What it wrote before it exited is in the pipe; a child still
      // writing gets no more than one more pipe's worth read.
      for (size_t rounds = 0; open && rounds < 64 && remaining() > 0; ++rounds) {
        pollfd p{reader.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        open = readSome();
      }
    } else {
      out.TimedOut = true;
      ::kill(-*pid, SIGTERM);
      const auto killAt = std::chrono::steady_clock::now() + kRunStopGrace;
      while (::waitpid(*pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= killAt) {
          ::kill(-*pid, SIGKILL);
          while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // Nothing it started outlives the run.
    endGroup(*pid);
    noteWaitStatus(status, out.Status, out.Signal);
    if (out.TimedOut) out.Status = -1;
    return out;
  }

  processState status(int pid) override {
    processState state;
    if (pid <= 0) return state;
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    while (done < 0 && errno == EINTR) done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) {
      state.Running = true;
    } else if (done == pid) {
      noteWaitStatus(status, state.Status, state.Signal);
    } else {
      // Not our child: it runs while it exists (a zombie counts as ended).
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (stat && std::getline(stat, line)) {
        size_t close = line.rfind(')');
        state.Running =
            close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
      }
    }
    return state;
  }

  Error signal(int pid, int sig) override {
    // 0 and -1 would reach our own group and every process we may signal.
    const bool refused = pid == 0 || pid == -1 || pid == INT_MIN;
    if (refused || ::kill(pid, sig) != 0) return errnoError("kill " + std::to_string(pid), refused ? ESRCH : errno);
    return {};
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

namespace {

// The process id, asked of the kernel at the first call: 0 until then. A
// forked child sets it back to 0, so it never reports its parent's id. (The
// child of posix_spawn runs another program before it could ask.)
std::atomic<pid_t> knownPid{0};

}  // namespace

int PosixHost::pid() const {
  static const bool forgottenInChildren = [] {
    return ::pthread_atfork(nullptr, nullptr, [] { knownPid.store(0, std::memory_order_relaxed); }) == 0;
  }();
  pid_t pid = knownPid.load(std::memory_order_relaxed);
  if (pid == 0 || !forgottenInChildren) {
    pid = ::getpid();
    knownPid.store(pid, std::memory_order_relaxed);
  }
  return static_cast<int>(pid);
}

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
