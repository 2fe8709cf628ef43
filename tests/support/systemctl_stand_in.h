// For the self-update's end-to-end tests of restart mode systemd: a small
// shell script named systemctl, put first on the agent's PATH, that plays the
// service manager for one service whose program is a given executable
// started without arguments, the way a unit with Restart=always runs it:
//   show ...      Restart=always, and ActiveState/SubState/MainPID: after a
//                 stop inactive/dead/0; while the recorded main process runs
//                 active/running/PID; otherwise activating/auto-restart/0 (a
//                 unit waiting to restart its exited process)
//   restart NAME  ends the recorded main process (SIGTERM, then waits for
//                 it), starts the program in the background with the
//                 caller's environment and records it as the main process
//   stop NAME     as a person's stop: notes the unit stopped, then ends the
//                 main process
// The program may be started through a launcher (a command line that ends
// by running the program it is given last, as setpriv does). After
// makeShowFail, show answers as on a host without a system bus: status 1.
// Each call's arguments are appended to a calls file, and again after the
// caller's user id to a second one. Everything lives in the directory given;
// the processes started are not waited for here.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tessel::testing {

class SystemctlStandIn {
 public:
  // Writes dir/systemctl (dir made when missing) for the service running
  // program, through launcher when one is given.
  SystemctlStandIn(std::string dir, const std::string& program, const std::vector<std::string>& launcher = {})
      : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::string start;
    for (const std::string& word : launcher) start += shellQuoted(word) + " ";
    std::ofstream(path()) << R"(#!/bin/sh
state=')" + dir_ + R"('
program=')" + program + R"('
echo "$*" >>"$state/calls"
echo "$(id -u) $*" >>"$state/callers"
main=$(cat "$state/main-pid" 2>/dev/null)
# Whether process $1 runs (a zombie has ended).
runs() {
  case "$1" in '' | 0 | *[!0-9]*) return 1 ;; esac
  s=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$s" ] && [ "$s" != Z ] && [ "$s" != X ]
}
end_main() {
  runs "$main" || return 0
  kill -TERM "$main"
  n=0
  while runs "$main" && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
}
case "$1" in
show)
  if [ -e "$state/show-fails" ]; then
    echo 'Failed to connect to bus: No such file or directory' >&2
    exit 1
  fi
  echo Restart=always
  if [ -e "$state/stopped" ]; then
    printf 'ActiveState=inactive\nSubState=dead\nMainPID=0\n'
  elif runs "$main"; then
    printf 'ActiveState=active\nSubState=running\nMainPID=%s\n' "$main"
  else
    printf 'ActiveState=activating\nSubState=auto-restart\nMainPID=0\n'
  fi
  ;;
restart)
  end_main
  rm -f "$state/stopped"
  )" + start + R"("$program" </dev/null >/dev/null 2>&1 &
  echo $! >"$state/main-pid"
  ;;
stop)
  : >"$state/stopped"
  end_main
  ;;
*) exit 1 ;;
esac
)";
    ::chmod(path().c_str(), 0755);
  }

  // The directory to put first on PATH.
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/systemctl"; }

  // Records pid as the service's main process (the agent the test started).
  void setMainPid(pid_t pid) const { std::ofstream(dir_ + "/main-pid") << pid << "\n"; }
  pid_t mainPid() const {
    pid_t pid = 0;
    std::ifstream(dir_ + "/main-pid") >> pid;
    return pid;
  }

  // Stops the service as a person would; true when the stop ran through.
  bool stop() const {
    ChildProcess run({path(), "stop", "skarvo-tessel.service"}, {"PATH=/usr/bin:/bin"});
    return run.waitForExit(std::chrono::seconds(15)) == 0;
  }

  // Makes show fail from now on.
  void makeShowFail() const { std::ofstream(dir_ + "/show-fails").flush(); }

  // The arguments of each call so far, one line each.
  std::vector<std::string> calls() const { return linesOf(dir_ + "/calls"); }
  // The same, each after the caller's user id and a blank: "65534 show ...".
  std::vector<std::string> callsWithUser() const { return linesOf(dir_ + "/callers"); }

 private:
  static std::vector<std::string> linesOf(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // word as one word of the shell, in single quotes.
  static std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  }

  std::string dir_;
};

}  // namespace tessel::testing
