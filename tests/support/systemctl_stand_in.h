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
// After superviseRestarts, the unit restarts its program by itself as
// Restart=always does: restart starts a supervisor (a second run of the
// script, in a session of its own) that starts the program, records it as
// the main process, and when it ends records how (ExecMainCode/Status),
// waits the restart delay (activating/auto-restart meanwhile), counts the
// restart (NRestarts, zero again at each restart asked for) and starts it
// again; after a stop or another restart it leaves. show then also tells
// NRestarts, ExecMainStartTimestampMonotonic, ExecMainCode and
// ExecMainStatus, and a unit whose program ended more often than a given
// limit is failed/failed (systemd's start limit). Calls that change the unit
// and the supervisor's steps take turns under a lock file.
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
    std::ofstream(path()) << R"sh(#!/bin/sh
state=')sh" + dir_ + R"sh('
program=')sh" + program + R"sh('
echo "$*" >>"$state/calls"
echo "$(id -u) $*" >>"$state/callers"
main=$(cat "$state/main-pid" 2>/dev/null)
supervised() { [ -e "$state/restart-sec" ]; }
value() { v=$(cat "$state/$1" 2>/dev/null); echo "${v:-$2}"; }
# A monotonic start stamp in microseconds (from the uptime's hundredths).
stamp() { sed 's/ .*//; s/\.//; s/$/0000/' /proc/uptime; }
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
  elif [ -e "$state/failed" ]; then
    printf 'ActiveState=failed\nSubState=failed\nMainPID=0\n'
  elif runs "$main"; then
    printf 'ActiveState=active\nSubState=running\nMainPID=%s\n' "$main"
  else
    printf 'ActiveState=activating\nSubState=auto-restart\nMainPID=0\n'
  fi
  if supervised; then
    printf 'NRestarts=%s\nExecMainStartTimestampMonotonic=%s\nExecMainCode=%s\nExecMainStatus=%s\n' \
      "$(value n-restarts 0)" "$(value main-start 0)" "$(value exit-code 0)" "$(value exit-status 0)"
  fi
  ;;
restart)
  if supervised; then
    exec 9>>"$state/lock"
    flock 9
    main=$(cat "$state/main-pid" 2>/dev/null)
    generation=$(($(value generation 0) + 1))
    echo $generation >"$state/generation"
    end_main
    rm -f "$state/stopped" "$state/failed"
    echo 0 >"$state/n-restarts"
    : >"$state/main-pid"
    setsid "$state/systemctl" supervise $generation </dev/null >/dev/null 2>&1 9>&- &
    flock -u 9
    # Back once the program runs, as after a start job.
    n=0
    while [ ! -s "$state/main-pid" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n + 1)); done
    exit 0
  fi
  end_main
  rm -f "$state/stopped"
  )sh" + start + R"sh("$program" </dev/null >/dev/null 2>&1 &
  echo $! >"$state/main-pid"
  ;;
stop)
  if supervised; then
    exec 9>>"$state/lock"
    flock 9
    main=$(cat "$state/main-pid" 2>/dev/null)
  fi
  : >"$state/stopped"
  end_main
  ;;
supervise)
  generation=$2
  exec 8>>"$state/lock"
  current() { [ "$(value generation)" = "$generation" ] && [ ! -e "$state/stopped" ]; }
  while :; do
    flock 8
    current || exit 0
    )sh" + start + R"sh("$program" </dev/null >/dev/null 2>&1 8>&- &
    echo $! >"$state/main-pid"
    stamp >"$state/main-start"
    flock -u 8
    wait $!
    status=$?
    flock 8
    current || exit 0
    if [ $status -gt 128 ]; then
      echo 2 >"$state/exit-code"
      echo $((status - 128)) >"$state/exit-status"
    else
      echo 1 >"$state/exit-code"
      echo $status >"$state/exit-status"
    fi
    flock -u 8
    sleep "$(value restart-sec 1)"
    flock 8
    current || exit 0
    restarts=$(($(value n-restarts 0) + 1))
    echo $restarts >"$state/n-restarts"
    if [ $restarts -gt "$(value start-limit 1000000)" ]; then
      : >"$state/failed"
      exit 0
    fi
  done
  ;;
*) exit 1 ;;
esac
)sh";
    ::chmod(path().c_str(), 0755);
  }

  // The directory to put first on PATH.
  const std::string& dir() const { return dir_; }
  std::string path() const { return dir_ + "/systemctl"; }

  // Records pid as the service's main process (the agent the test started),
  // started now.
  void setMainPid(pid_t pid) const {
    std::ofstream(dir_ + "/main-pid") << pid << "\n";
    std::ofstream(dir_ + "/main-start") << std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count()
                                        << "\n";
  }

  // From the next restart on, the unit restarts its program by itself
  // restartDelay after it ends, and fails once it ended more than
  // startLimit times since that restart.
  void superviseRestarts(std::chrono::milliseconds restartDelay, int startLimit = 1000000) const {
    std::ofstream(dir_ + "/restart-sec") << restartDelay.count() / 1000.0 << "\n";
    std::ofstream(dir_ + "/start-limit") << startLimit << "\n";
  }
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
