// The seam between the agent and the machine it runs on. Library code reads
// the environment, host facts and time only through these interfaces, handed
// in explicitly; the entry point passes realOs(), tests pass fakes
// (tests/support/fake_os.h). The file operations that replace the agent's
// own executable, and the start of other processes, go through Files and
// Processes, so that a test can make any one step fail. Other file-system
// work uses the real file system directly; tests give it temporary
// directories.
//
// The real implementations are safe to use from several threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessel {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's text exactly as set; empty when it is unset.
  virtual std::string get(std::string_view name) const = 0;
};

// TMPDIR exactly as set, or "/tmp" when it is unset or empty: the temporary
// directory below which the agent keeps update files and, as a last resort,
// its state file and log.
inline std::string tempDirectory(const Env& env) {
  std::string dir = env.get("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

class Host {
 public:
  virtual ~Host() = default;
  // The host name the operating system reports, untrimmed; empty when unknown.
  virtual std::string hostname() const = 0;
  // The host identifier of the host query: the DMI product UUID where it is
  // readable, else the machine id written as a UUID, else the kernel's boot id.
  // Fails when none of them can be read.
  virtual Result<std::string> hostIdentifier() const = 0;
  // Absolute path of the running executable, symbolic links resolved.
  virtual Result<std::string> executablePath() const = 0;
  virtual int pid() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;        // time stamps
  virtual std::chrono::steady_clock::time_point monotonic() = 0;  // intervals, deadlines
  virtual void sleepFor(std::chrono::milliseconds d) = 0;         // fakes advance and return
};

// What lstat(2) tells of a path: a symbolic link is described itself, never
// followed.
struct FileStatus {
  enum class Kind { kRegular, kDirectory, kSymlink, kOther };
  Kind kind = Kind::kOther;
  uint32_t mode = 0;   // permission bits (set-id and sticky bits included), 07777 at most
  uint64_t size = 0;   // bytes
  uint32_t owner = 0;  // user id
  uint32_t group = 0;  // group id

  bool isRegular() const { return kind == Kind::kRegular; }
  bool isDirectory() const { return kind == Kind::kDirectory; }
  bool isSymlink() const { return kind == Kind::kSymlink; }
};

// A held lock; released when its last copy goes (or the process ends).
using FileLock = std::shared_ptr<void>;

// The file operations of the update path. Each fails with the system's own
// reason, prefixed by what was tried and on which path, such as
// "rename /opt/a to /opt/a.bak: Text file busy".
class Files {
 public:
  virtual ~Files() = default;
  // Gives the file at from the name to, replacing a file already there in
  // one step (rename(2)). Fails "rename FROM to TO: <system error>".
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  // Removes a file, a symbolic link (never its target) or an empty
  // directory. A missing path fails too; callers that do not care ignore
  // the result. Fails "remove PATH: <system error>".
  virtual Error remove(const std::string& path) = 0;
  // The status of path itself (a link is not followed). Fails
  // "stat PATH: <system error>".
  virtual Result<FileStatus> stat(const std::string& path) = 0;
  // Creates dir and its missing parents, each with mode (less the process's
  // file-creation mask). An existing directory, also through a symbolic
  // link, is fine; anything else in the way fails
  // "mkdir PATH: Not a directory". Fails "mkdir PATH: <system error>".
  virtual Error makeDirs(const std::string& dir, uint32_t mode) = 0;
  // Copies the file at src to dest through dest + ".part": the directory of
  // dest is made with mode 755 where missing, a leftover ".part" is removed
  // and the file made afresh (never written through a link planted at that
  // name), the bytes are written into it, it gets exactly mode (the
  // file-creation mask has no effect), is flushed to the disk and renamed
  // over dest. dest therefore never holds a partial copy: on every failure
  // dest is left as it was and the ".part" file this call made is removed.
  // Fails with the step that failed: "open SRC: ...", "mkdir DIR: ...",
  // "create DEST.part: ...", "read SRC: ...", "write DEST.part: ...",
  // "chmod DEST.part: ...", "sync DEST.part: ...", "close DEST.part: ..."
  // or "rename DEST.part to DEST: ...".
  virtual Error copyFile(const std::string& src, const std::string& dest, uint32_t mode) = 0;
  // Gives the file at existing a second name, to (link(2)); to must not
  // exist. Fails "link EXISTING to TO: <system error>".
  virtual Error link(const std::string& existing, const std::string& to) = 0;
  // Flushes the directory itself to the disk, so that renames and links
  // made in it last through a power cut. Fails "sync DIR: <system error>".
  virtual Error syncDirectory(const std::string& dir) = 0;
  // Writes text into the file at path: made with mode 600 (less the
  // file-creation mask) when missing, emptied first otherwise, never written
  // through a symbolic link at that name. For small notes another process
  // watches for. Fails "write PATH: <system error>".
  virtual Error writeFile(const std::string& path, std::string_view text) = 0;
  // Takes an exclusive advisory lock (flock(2)) on the file at path without
  // waiting. The file is made with mode 600 when missing and opened
  // read-write, never through a symbolic link at that name, so only its
  // owner can hold the lock. Fails "lock PATH: <system error>" (EWOULDBLOCK's
  // text when another holds it) and "lock PATH: not a regular file of ours".
  virtual Result<FileLock> lockFile(const std::string& path) = 0;
};

// How a program run to its end by Processes::run ended.
struct commandRun {
  int Status = -1;        // exit status; -1 when it did not exit by itself
  int Signal = 0;         // the signal that ended it, or 0
  bool TimedOut = false;  // killed (SIGKILL) when the time limit passed
  std::string Output;     // its standard output, the first kMaxCommandOutput bytes
};

// What Processes::status tells of a process.
struct processState {
  bool Running = false;
  int Status = -1;  // exit status of a child of ours that exited; else -1
  int Signal = 0;   // the signal that ended a child of ours, or 0
};

// Starting other programs.
class Processes {
 public:
  static constexpr size_t kMaxCommandOutput = 64 * 1024;

  virtual ~Processes() = default;
  // Starts program (a name without "/" is looked up on this process's PATH)
  // with args after it, this process's complete environment, standard input,
  // output and error on /dev/null, and no other descriptor of ours. The
  // signal mask is empty, and SIGTERM, SIGINT, SIGPIPE and SIGCHLD are at
  // their default actions, whatever this process set. The working directory
  // is workingDir (untrimmed) unless that is blank; then ours is inherited.
  // The child leads a process group of its own (in our session), so that
  // it can be ended with whatever it starts (signal(-pid, ...)). Nothing waits for
  // it unless the caller asks status() (one that ends unasked stays a
  // zombie until this process ends; the callers end soon after a start).
  // Returns its process id; fails "start PROGRAM: <system error>" when the
  // program cannot be found or run or the working directory cannot be
  // entered.
  virtual Result<int> startDetached(const std::string& program, const std::string& workingDir,
                                    const std::vector<std::string>& args) = 0;
  // Runs program (looked up on PATH as above) with args and waits for it,
  // for at most timeout: standard input and error on /dev/null, standard
  // output read (bytes past kMaxCommandOutput are read and dropped), the
  // signal setup of startDetached, our working directory. environment
  // ("NAME=value" entries) replaces ours when given. Its output is read
  // until it exits (a child it left behind may keep the output open). It
  // leads a process group of its own: a program still running at the limit
  // gets SIGTERM with its whole group, SIGKILL a second later, and is waited
  // for; whatever it left running in its group when it ended is ended the
  // same way. Fails "start PROGRAM:
  // <system error>" when it cannot be started at all.
  virtual Result<commandRun> run(const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::string>* environment, std::chrono::milliseconds timeout) = 0;
  // Whether process pid runs. A child of ours (one startDetached started)
  // that ended is reaped here and its status given; of any other process
  // only whether it still exists is known.
  virtual processState status(int pid) = 0;
  // Sends signal sig to process pid, or to the process group -pid when pid
  // is negative (0 and -1 are refused); sig 0 only asks whether it exists.
  // Fails "kill PID: <system error>".
  virtual Error signal(int pid, int sig) = 0;
};

struct Os {
  Env& env;
  Host& host;
  Clock& clock;
  Files& files;
  Processes& processes;
};

// The process's real environment, host, clock, file system and processes.
Os& realOs();

// A real Host whose identifier files are read below root instead of "/"
// (for tests of the identifier rules against fixture trees).
class PosixHost : public Host {
 public:
  explicit PosixHost(std::string root = "/");
  std::string hostname() const override;
  Result<std::string> hostIdentifier() const override;
  Result<std::string> executablePath() const override;
  int pid() const override;

 private:
  std::string root_;
};

}  // namespace tessel
