// For tests and benchmarks: a program run as a child process, its standard
// input from /dev/null, its standard output and error read through pipes as
// they arrive (separately, or merged into one), signals sent to it or to its
// process group, and its exit awaited with a bound. Exit statuses are the
// program's own, or 128 + the signal that killed it. A child still running
// when the object goes is killed (with its group when it has one of its own).
// Starting failures show as started() == false. Not thread-safe: one thread
// uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::testing {

struct ChildOptions {
  // false: the child gets exactly the given environment; true: the test's
  // own environment, with the given "NAME=value" entries added or replacing.
  bool InheritEnv = false;
  // Standard error goes into the same pipe as standard output (out()).
  bool MergeStderr = false;
  // A process group of its own (so the whole group can be signalled, as a
  // terminal's Ctrl-C does), with an empty signal mask and SIGINT, SIGTERM
  // and SIGPIPE at their defaults whatever the test process set.
  bool OwnGroup = false;
  // The child's working directory; empty: the test's own. A program run as
  // another user is started where that user may go: the test's own
  // directory may lie under one only root can enter (/root, 0700).
  std::string WorkingDir = {};
};

class ChildProcess {
 public:
  // argv[0] is the path of the program.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, ChildOptions options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends sig to the child alone.
  void signal(int sig);
  // Sends sig to the child's whole process group (with OwnGroup).
  void signalGroup(int sig);

  // Reads output until out() holds text; false when the output ends or the
  // timeout passes first.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout);

  // Waits for the exit and returns the status (128 + the signal when killed),
  // or -1 when the child has not ended within timeout. Then reads what is
  // left of the output, until it ends or stays quiet for a moment (a child of
  // the child may keep the pipe open).
  int waitForExit(std::chrono::milliseconds timeout);

  // Closes the reading end of the standard output pipe, as a reader such as
  // "head -1" does when it has what it wants: the child's further writes
  // there fail (or raise SIGPIPE). What was read so far stays in out().
  void closeOutput();

  // Standard output (and error, with MergeStderr) so far.
  const std::string& out() const { return out_; }
  // Standard error so far; empty with MergeStderr.
  const std::string& err() const { return err_; }

 private:
  enum class Pumped { kActivity, kQuiet, kClosed };
  // Reads what arrives within timeout: kClosed when every pipe has ended,
  // kQuiet when nothing came.
  Pumped pump(std::chrono::milliseconds timeout);

  bool ownGroup_ = false;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

}  // namespace tessel::testing
