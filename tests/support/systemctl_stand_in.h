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
// Each call's arguments are appended to a calls file. Everything lives in
// the directory given; the processes started are not waited for here.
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
  // program.
  SystemctlStandIn(std::string dir, const std::string& program) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::ofstream(path()) << R"(#!/bin/sh
state=')" + dir_ + R"('
program=')" + program + R"('
echo "$*" >>"$state/calls"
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
  "$program" </dev/null >/dev/null 2>&1 &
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

  // The arguments of each call so far, one line each.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::ifstream in(dir_ + "/calls");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
};

}  // namespace tessel::testing
