/*
 * Starts a child with posix_spawn, collects its output through pipes and reaps it. Both waiting
 * calls go through pump, the one place that reads the pipes, so output arriving during either wait
 * is added to the same buffers. The constructor sets pid_ only once the spawn has succeeded, and
 * status_ is set once the child has been reaped; the destructor relies on both to know whether
 * there is still something to kill.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace tessel::testing {
namespace {

// The test's own environment with extra ("NAME=value") added or replacing.
std::vector<std::string> inheritedPlus(const std::vector<std::string>& extra) {
  // The given entries go in first, and an inherited one is added only if no given entry has its
  // name, so a name is not passed on twice with two values.
  std::vector<std::string> env = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& x : extra) replaced |= std::string_view(x).substr(0, x.find('=')) == name;
    if (!replaced) env.emplace_back(entry);
  }
  return env;
}

// poll takes a negative timeout as "wait for ever", so a deadline already passed must become 0.
int millis(std::chrono::milliseconds d) { return static_cast<int>(std::max<long long>(0, d.count())); }

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           ChildOptions options)
    : ownGroup_(options.OwnGroup) {
  if (argv.empty()) return;
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of programs started meanwhile; a stray copy of the writing
  // end would keep the output from ever ending. The dup2 actions below make copies without the
  // flag, so the child still has its 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (!options.MergeStderr && pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, options.MergeStderr ? out[1] : err[1], 2);
  if (!options.WorkingDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.WorkingDir.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.OwnGroup) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Ignored signals and the signal mask survive exec, so without this a test process that
    // ignores SIGPIPE would hand that on to the child.
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Group 0 means a new group numbered like the child's own pid, which is why kill(-pid_)
    // reaches it.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  std::vector<std::string> argvText = argv;
  std::vector<std::string> envText = options.InheritEnv ? inheritedPlus(env) : env;
  std::vector<char*> args, envp;
  // These pointers lead into argvText and envText, which must not change or go away before
  // posix_spawn returns.
  for (std::string& a : argvText) args.push_back(a.data());
  args.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Unlike posix_spawnp this does not search PATH, so args[0] must be a usable path.
  int failed = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent must give up its writing ends, or its reads would never see the end of the output,
  // even after the child exits.
  close(out[1]);
  if (err[1] >= 0) close(err[1]);
  if (failed != 0) {
    close(out[0]);
    if (err[0] >= 0) close(err[0]);
    return;
  }
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  // Once status_ is set the pid has been reaped and may belong to another process, so it must not
  // be killed. Otherwise the waitpid after SIGKILL keeps a zombie from staying behind.
  if (pid_ > 0 && !status_) {
    kill(ownGroup_ ? -pid_ : pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

void ChildProcess::signalGroup(int sig) {
  if (pid_ > 0) kill(-pid_, sig);
}

void ChildProcess::closeOutput() {
  if (outFd_ >= 0) close(outFd_);
  outFd_ = -1;
}

bool ChildProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything read so far, so text that arrived during an earlier call matches at once,
  // without reading.
  while (out_.find(text) == std::string::npos) {
    std::chrono::milliseconds left = leftUntil(deadline);
    if (left.count() <= 0 || pump(left) == Pumped::kClosed) return out_.find(text) != std::string::npos;
  }
  return true;
}

int ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keeps reading while it waits: a child that fills a pipe nobody empties would block in its
  // write and never exit.
  while (!status_) {
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      // A child ended by SIGKILL (9) gives 137.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    std::chrono::milliseconds left = leftUntil(deadline);
    if (left.count() <= 0) return -1;
    // Output wakes the poll but an exit may not, for instance when a grandchild holds the pipe; 50
    // ms limits how late the exit is noticed.
    std::chrono::milliseconds slice = std::min(left, std::chrono::milliseconds(50));
    // With the pipes closed there is nothing to wait on: look again shortly.
    if (pump(slice) == Pumped::kClosed) poll(nullptr, 0, millis(std::min(slice, std::chrono::milliseconds(20))));
  }
  // The exit can be seen before the last output has been read. Reading stops at the first 200 ms
  // without any, so a grandchild that stays silent cannot hold up the caller.
  while (pump(std::chrono::milliseconds(200)) == Pumped::kActivity) {
  }
  return *status_;
}

ChildProcess::Pumped ChildProcess::pump(std::chrono::milliseconds timeout) {
  if (outFd_ < 0 && errFd_ < 0) return Pumped::kClosed;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};  // poll skips a closed (-1) one
  int n = poll(fds, 2, millis(timeout));
  if (n < 0) return errno == EINTR ? Pumped::kQuiet : Pumped::kClosed;
  if (n == 0) return Pumped::kQuiet;
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? outFd_ : errFd_;
    std::string& into = i == 0 ? out_ : err_;
    // Any event leads to a read, not just POLLIN: a pipe whose writers are gone may report only
    // POLLHUP, and the read then returns 0 and closes it.
    if (fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    // At most one read per pipe and call. poll has reported the pipe ready, so the read does not
    // block, and what exceeds 4096 bytes waits for the next pump.
    ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      into.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fd);
      fd = -1;
    }
  }
  return outFd_ < 0 && errFd_ < 0 ? Pumped::kClosed : Pumped::kActivity;
}

}  // namespace tessel::testing
