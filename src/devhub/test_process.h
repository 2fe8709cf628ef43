// For tests: a child process in a process group of its own, its standard
// output and error collected through one pipe, so a test can wait for a line,
// send a signal to the whole group (as a terminal's Ctrl-C does) and wait for
// the exit. Waits are bounded; a child still running when the object goes is
// killed with its group. Not thread-safe: one test thread uses it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tessel::testing {

class TestProcess {
 public:
  // argv[0] is a path. extraEnv entries ("NAME=value") are added to, or
  // replace, the test's own environment. Gives nullptr when it cannot start.
  static std::unique_ptr<TestProcess> start(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::vector<std::string> env = extraEnv;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& extra : extraEnv) replaced |= std::string_view(extra).substr(0, extra.find('=')) == name;
      if (!replaced) env.emplace_back(entry);
    }
    std::vector<char*> envp, args;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (std::string& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int err = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (err != 0) {
      ::close(fds[0]);
      return nullptr;
    }
    return std::unique_ptr<TestProcess>(new TestProcess(pid, fds[0]));
  }

  ~TestProcess() {
    if (!status_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  // Reads output until it holds text (after position from); false when the
  // output ends or the timeout passes first.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout, size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text, from) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }

  // Sends sig to the child's whole process group.
  void signalGroup(int sig) { ::kill(-pid_, sig); }

  // The exit status (128 + the signal for a killed child), or nothing when
  // the child did not end within timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      if (!readSome(std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)))) {
        // The pipe is closed (or quiet): look at the child again shortly.
        ::poll(nullptr, 0, 20);
      }
    }
    while (readSome(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
    }
    return status_;
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  TestProcess(pid_t pid, int out) : pid_(pid), out_(out) {}

  // Appends what arrives before the deadline; false at the end of the output
  // or when nothing came in time.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      return false;
    }
    output_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_;
  int out_;
  std::string output_;
  std::optional<int> status_;
};

// A port on 127.0.0.1 that was free a moment ago.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tessel::testing
