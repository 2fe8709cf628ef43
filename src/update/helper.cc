#include "update/helper.h"

#include <signal.h>

#include <algorithm>
#include <iostream>

#include "base/file_digest.h"
#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "config/endpoint_url.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "hub/http_client.h"
#include "update/failed_updates.h"
#include "update/handoff.h"
#include "update/helper_args.h"
#include "update/private_dir.h"
#include "update/restart.h"
#include "update/staging.h"
#include "update/status_report.h"
#include "update/version_order.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;

constexpr std::chrono::seconds kHelperHTTPTimeout{10};
constexpr std::chrono::seconds kSystemctlTimeout{10};
constexpr milliseconds kWatchPoll{500};
// The probation watcher looks no more often than this.
constexpr std::chrono::seconds kProbationPoll{5};
// Automatic restarts of the unit within the probation that roll it back.
constexpr long kProbationRestarts = 2;
constexpr milliseconds kStopGrace{5000};
constexpr int kLockTries = 20;
constexpr milliseconds kLockRetryDelay{50};

// The service was stopped by a person while we worked: it stays stopped.
const Sentinel errServiceStopped{"the service was stopped during the update"};
// No service manager to ask about the unit.
const Sentinel errNoUnit{"no unit to ask about"};

void logHelper(const Os& os, const std::string& message) { updateLog(os, "helper", message); }

// What one run of the helper keeps fixed.
struct HelperRun {
  const Os& os;
  const Config& cfg;
  const updateHelperConfig& args;
  HTTPClient& client;
  std::string backupPath;
  std::string digest;  // of the staged file, as announced; empty when unreadable

  // The version is held back before the agent tries it again.
  void noteFailure() const { recordFailedUpdate(os, args.TargetVersion, digest, /*verified=*/true); }

  Error report(std::string_view state, int progress, const std::string& errText = "") const {
    return reportUpdateStatus(os.clock, client, args.StatusEndpoint, cfg, args.CurrentVersion, args.TargetVersion,
                              state, progress, 1, errText, /*rollbackAvailable=*/true);
  }
  Result<int> restart() const {
    return startReplacementProcess(os, cfg, args.TargetPath, args.WorkingDir, args.RestartArgs);
  }
  std::string mode() const { return toLowerASCII(trimSpace(cfg.RestartMode)); }
  bool exec() const { return mode().empty() || mode() == "exec"; }
  bool systemd() const { return mode() == "systemd"; }
  std::string windowText() const { return std::to_string(cfg.UpdateHealthWindowSec) + " s"; }
  std::string probationText() const {
    const int64_t seconds = cfg.UpdateProbationSec;
    return seconds % 60 == 0 ? std::to_string(seconds / 60) + " min" : std::to_string(seconds) + " s";
  }
};

// Whether the new version was heard by the hub, from what it recorded of its
// heartbeats in its start mark. helperReachedHub: this helper's "restarting"
// report got an answer from the hub the new version heartbeats to first.
Error judgeHeartbeats(const HelperRun& run, const startMark& mark, bool helperReachedHub) {
  using Outcome = heartbeatRecord::Outcome;
  if (!mark.Heartbeat) {
    // A version that does not record its heartbeats: running is all it shows.
    logHelper(run.os, "the new version's start mark holds no heartbeat record; judged on running");
    return Error();
  }
  const heartbeatRecord& beat = *mark.Heartbeat;
  switch (beat.Kind) {
    case Outcome::kDelivered:
      logHelper(run.os, "the hub answered the new version's heartbeat with " + std::to_string(beat.Status));
      return Error();
    case Outcome::kAnswered:
      return newError("the hub answered the new version's first heartbeat with " +
                      (beat.Reason.empty() ? std::to_string(beat.Status) : beat.Reason));
    case Outcome::kPending:
      return newError("the new version sent no heartbeat within " + run.windowText());
    case Outcome::kNotDelivered:
      if (helperReachedHub) {
        return newError("the new version's heartbeat did not reach the hub, which answered the update helper: " +
                        beat.Error);
      }
      // The hub is away for us too: no fault of the new version, which runs
      // and got as far as trying.
      logHelper(run.os, "neither the new version nor the helper reached the hub (" + beat.Error +
                            "); the new version runs and tried: counted healthy");
      return Error();
  }
  return Error();
}

// What systemd tells of the agent's unit.
struct unitState {
  std::string Restart, ActiveState, SubState;
  int MainPID = 0;
  // How often systemd restarted the unit by itself (-1: not told; a restart
  // asked for by a person or by us does not count, and may reset it).
  long NRestarts = -1;
  // When the unit's last main process was started (systemd's monotonic
  // clock, as text; empty: not told), and how it ended.
  std::string MainStart;
  int ExitCode = 0, ExitStatus = 0;  // ExecMainCode (1 exited, 2 killed, 3 dumped), ExecMainStatus

  std::string text() const { return ActiveState + "/" + SubState; }
  // A unit that restarts by itself after any exit and is inactive all the
  // same was stopped by a person. Of a unit that stays down after a clean
  // exit (the handoff's), nothing can be told.
  bool stoppedByPerson() const { return Restart == "always" && ActiveState == "inactive"; }
  // A main process started after the one of startBefore (the agent that
  // handed off) has ended already: the unit failed, or waits to restart it.
  bool endedSince(const std::string& startBefore) const {
    if (ActiveState == "failed") return true;
    return SubState == "auto-restart" && !MainStart.empty() && MainStart != "0" && MainStart != startBefore;
  }
  std::string exitText() const {
    if (ExitCode == 1) return "exit status " + std::to_string(ExitStatus);
    if (ExitCode == 2 || ExitCode == 3) return "signal " + std::to_string(ExitStatus);
    return "no exit status";
  }
  // The same in the probation's words; empty when systemd does not tell.
  std::string exitWords() const {
    if (ExitCode == 1) return "exited with status " + std::to_string(ExitStatus);
    if (ExitCode == 2 || ExitCode == 3) return "killed by signal " + std::to_string(ExitStatus);
    return "";
  }
};

Result<unitState> queryUnit(const HelperRun& run) {
  Result<commandRun> ran =
      run.os.processes.run("systemctl", {"show", std::string("--property=") + kUnitShowProperties, run.cfg.ServiceName},
                           nullptr, kSystemctlTimeout);
  if (!ran) return wrap("systemctl show", ran.error());
  if (ran->Status != 0) return newError("systemctl show: exited with status " + std::to_string(ran->Status));
  unitState unit;
  std::string_view rest = ran->Output;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = trimSpace(line.substr(eq + 1));
    if (key == "Restart") unit.Restart = value;
    if (key == "ActiveState") unit.ActiveState = value;
    if (key == "SubState") unit.SubState = value;
    if (key == "MainPID") unit.MainPID = std::atoi(std::string(value).c_str());
    if (key == "NRestarts" && !value.empty()) unit.NRestarts = std::atol(std::string(value).c_str());
    if (key == "ExecMainStartTimestampMonotonic") unit.MainStart = value;
    if (key == "ExecMainCode") unit.ExitCode = std::atoi(std::string(value).c_str());
    if (key == "ExecMainStatus") unit.ExitStatus = std::atoi(std::string(value).c_str());
  }
  if (unit.ActiveState.empty()) return newError("systemctl show: no ActiveState in its answer");
  return unit;
}

// As queryUnit, but a unit that looks stopped by a person is asked once more
// after a moment: a restart passes through "inactive" between its stop and
// its start.
Result<unitState> queryUnitSettled(const HelperRun& run) {
  Result<unitState> unit = queryUnit(run);
  if (!unit || !unit->stoppedByPerson()) return unit;
  run.os.clock.sleepFor(kWatchPoll);
  return queryUnit(run);
}

// The unit as the helper saw it before the swap.
struct unitBefore {
  int MainPID = 0;
  std::string MainStart;
};

// Watches what the restart started for the health window: exec mode the
// started process; systemd the unit (below); other modes, and systemd when
// it does not answer, the process that the start mark names. At the end the
// start mark must name the process watched, and what it recorded of its
// heartbeats must show that the hub heard it (judgeHeartbeats). Gives why
// the new agent does not count as healthy, or none; the pid watched in
// *watched.
//
// Under systemd the unit must become active with a main process other than
// the one before the swap. It is rolled back at once when its unit has
// failed, or when a main process started since the swap has ended and the
// unit waits for its automatic restart: the new version does not run, and
// the rest of the window would change nothing. The unit waiting for its
// automatic restart with the start time it had before the swap is the
// handoff's own exit, which our restart request is about to end.
//
// A new main process during the watch is a crash or a person's restart.
// systemd counts its own restarts (NRestarts) and not those it is asked for,
// and a crash under Restart=always goes through the wait for the automatic
// restart, which the rule above catches; so a main process that changed
// while the unit stayed up and the count did not grow is taken as a
// person's "systemctl restart" of the new version. The new process must
// then show that it runs the new version: at the end the start mark must
// name it with the target version. Without the count (an older systemd) the
// change counts as a crash. States on the way (deactivating, activating)
// are waited out; the unit must be active at the window's end. systemd's
// count of its own restarts when the watched process was taken goes to
// *restarts (-1: not told), for the probation to count on from.
Error watchNewAgent(const HelperRun& run, int startedPid, const unitBefore& before, int oldMarkPid,
                    bool helperReachedHub, int* watched, long* restarts) {
  const Os& os = run.os;
  const auto end = os.clock.monotonic() + std::chrono::seconds(run.cfg.UpdateHealthWindowSec);
  const std::string within = " within " + run.windowText();
  const bool exec = run.exec();
  *watched = exec ? startedPid : 0;
  unitState last;
  bool unitSeen = false;
  long restartsWhenWatched = -1;
  bool restartedByPerson = false;
  *restarts = -1;
  for (bool lastLook = false;; lastLook = os.clock.monotonic() >= end) {
    if (exec) {
      processState state = os.processes.status(startedPid);
      if (state.Signal != 0)
        return newError("the new version was killed by signal " + std::to_string(state.Signal) + within);
      if (!state.Running)
        return newError("the new version exited with status " + std::to_string(state.Status) + within);
    } else if (Result<unitState> unit = run.systemd() ? queryUnitSettled(run) : Result<unitState>(errNoUnit); unit) {
      unitSeen = true;
      last = *unit;
      if (unit->stoppedByPerson()) return errServiceStopped;
      if (unit->endedSince(before.MainStart)) {
        return newError("the new version ended (" + unit->exitText() + ") and its unit is " + unit->text());
      }
      const bool active = unit->ActiveState == "active" && unit->MainPID > 0;
      if (*watched == 0) {
        if (active && unit->MainPID != before.MainPID) {
          *watched = unit->MainPID;
          restartsWhenWatched = unit->NRestarts;
        }
      } else if (active && unit->MainPID != *watched) {
        const std::string change = "(pid " + std::to_string(*watched) + ", then " + std::to_string(unit->MainPID) + ")";
        if (restartsWhenWatched < 0 || unit->NRestarts < 0 || unit->NRestarts > restartsWhenWatched) {
          return newError("the new version's main process changed " + change + within);
        }
        logHelper(os, "the service was restarted " + change + ", not by systemd itself; watching the new process");
        *watched = unit->MainPID;
        restartsWhenWatched = unit->NRestarts;
        restartedByPerson = true;
      }
    } else if (std::optional<startMark> mark = readStartMark(os); mark && mark->Pid != oldMarkPid) {
      // Other service managers, and systemd when it cannot be asked (an
      // agent without privileges on a host without a system bus): the start
      // mark names the new agent.
      *watched = mark->Pid;
      if (!os.processes.status(mark->Pid).Running) return newError("the new version ended" + within);
    }
    *restarts = restartsWhenWatched;
    if (lastLook) break;
    os.clock.sleepFor(
        std::min(kWatchPoll, std::chrono::duration_cast<milliseconds>(end - os.clock.monotonic()) + milliseconds(1)));
  }
  if (*watched == 0 || (unitSeen && last.ActiveState != "active")) {
    if (unitSeen) return newError("the new version is not active (" + last.text() + ")" + within);
    return newError("the new version wrote no start mark" + within);
  }
  std::optional<startMark> mark = readStartMark(os);
  if (!mark || mark->Pid != *watched) return newError("the new version wrote no start mark" + within);
  if (restartedByPerson && !sameVersionText(mark->Version, run.args.TargetVersion)) {
    return newError("the restarted service runs version " + mark->Version + ", not " + run.args.TargetVersion);
  }
  return judgeHeartbeats(run, *mark, helperReachedHub);
}

// Ends an unhealthy agent we started ourselves, so that the old one does not
// run beside it, with whatever it started (it leads its own process group):
// SIGTERM to the group (the agent reports its exit), then SIGKILL to what is
// left of it after the grace period.
void stopStarted(const Os& os, int pid) {
  if (pid <= 0) return;
  if (os.processes.signal(-pid, SIGTERM)) return;  // nothing of the group is left
  const auto end = os.clock.monotonic() + kStopGrace;
  // The leader is reaped as it ends; the group lasts while any member does.
  while (os.processes.status(pid).Running || !os.processes.signal(-pid, 0)) {
    if (os.clock.monotonic() >= end) {
      ignoreError(os.processes.signal(-pid, SIGKILL));  // it may have just ended
      return;
    }
    os.clock.sleepFor(milliseconds(100));
  }
}

// The probation after "succeeded": the new version must keep running for
// Config::UpdateProbationSec, looked at every kProbationPoll. Gives why it is
// to be rolled back, or none when the probation passed or a person's stop
// ended it. restartsBefore: systemd's count when the health watch took the
// new version's process (-1: not told); restarts since then count.
//
// Exec mode: nothing restarts the agent we started, so its first end counts;
// exit status 0 is a stop (the agent ends so only on a stop signal, or at a
// handoff, which the lock we hold rules out). systemd: the unit restarts a
// crashed agent by itself; kProbationRestarts automatic restarts (NRestarts,
// which a person's start may reset; without it, changes of the main
// process), or the unit failed, roll it back; the unit stopped by a person
// ends the probation. Other restart modes have no probation.
Error watchProbation(const HelperRun& run, int startedPid, int watched, long restartsBefore) {
  const Os& os = run.os;
  const std::string within = " within " + run.probationText();
  if (!run.exec() && !run.systemd()) {
    logHelper(os, "no probation in restart mode " + run.mode());
    return Error();
  }
  logHelper(os, "probation: watching " + std::string(run.exec() ? "pid " : "the service, pid ") +
                    std::to_string(watched) + ", for " + run.probationText());
  const auto end = os.clock.monotonic() + std::chrono::seconds(run.cfg.UpdateProbationSec);
  int mainPid = watched, pidChanges = 0;
  std::string lastExit;
  bool queryFailureLogged = false;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(end - os.clock.monotonic());
    if (left <= milliseconds::zero()) break;
    os.clock.sleepFor(std::min<milliseconds>(kProbationPoll, left));
    if (run.exec()) {
      processState state = os.processes.status(startedPid);
      if (state.Running) continue;
      if (state.Signal == 0 && state.Status == 0) {
        logHelper(os, "probation over: the new version was stopped (exit status 0)");
        return Error();
      }
      return newError("the new version ended" + within + ": " +
                      (state.Signal != 0 ? "killed by signal " + std::to_string(state.Signal)
                                         : "exited with status " + std::to_string(state.Status)));
    }
    Result<unitState> unit = queryUnitSettled(run);
    if (!unit) {
      if (!queryFailureLogged) logHelper(os, "probation: cannot ask systemd (non-fatal): " + unit.error().message());
      queryFailureLogged = true;
      continue;
    }
    if (std::string words = unit->exitWords(); !words.empty()) lastExit = words;
    const std::string how = lastExit.empty() ? "" : ": " + lastExit;
    if (unit->stoppedByPerson()) {
      logHelper(os, "probation over: the service was stopped");
      return Error();
    }
    if (unit->ActiveState == "failed") return newError("the new version's unit failed" + within + how);
    if (unit->NRestarts >= 0) {
      // A person's start of the unit may reset systemd's count.
      if (restartsBefore < 0 || unit->NRestarts < restartsBefore) restartsBefore = unit->NRestarts;
      if (const long restarts = unit->NRestarts - restartsBefore; restarts >= kProbationRestarts) {
        return newError("the new version was restarted " + std::to_string(restarts) + " times" + within + how);
      }
    } else if (unit->MainPID > 0 && unit->MainPID != mainPid) {
      mainPid = unit->MainPID;
      if (++pidChanges >= kProbationRestarts) {
        return newError("the new version was restarted " + std::to_string(pidChanges) + " times" + within + how);
      }
    }
  }
  logHelper(os, "probation over: the new version ran for " + run.probationText());
  return Error();
}

// Nothing at the target changed: the old agent only needs to run again.
void recoverUnswapped(const HelperRun& run, const std::string& what, const Error& cause) {
  logHelper(run.os, what + " FAILED: " + cause.message());
  run.noteFailure();
  std::string text = cause.message();
  if (Result<int> started = run.restart(); !started) {
    logHelper(run.os, "restart of original after move-fail ALSO FAILED: " + started.error().message());
    text += "; restart failed: " + started.error().message();
  } else {
    logHelper(run.os, "restart of original after move-fail OK");
  }
  ignoreError(run.report("failed", -1, text));  // best effort
}

// The old executable goes back over the target in one rename; then, unless
// the service is to stay stopped, it is started again: "rolled_back" with
// why, or "failed" with the joint text when the repair fails too.
void rollBack(const HelperRun& run, const std::string& why, bool restart = true) {
  if (restart) run.noteFailure();  // a person's stop is no fault of the version
  if (Error err = restoreBackup(run.os.files, run.args.TargetPath, run.backupPath); err) {
    logHelper(run.os, "restoreBackup ALSO FAILED: " + err.message());
    ignoreError(run.report("failed", -1, why + "; restore failed: " + err.message()));  // best effort
    return;
  }
  if (!restart) {
    logHelper(run.os, "old executable restored; the service stays stopped");
    ignoreError(run.report("rolled_back", -1, why));  // best effort
    return;
  }
  logHelper(run.os, "attempting restart after rollback");
  if (Result<int> started = run.restart(); !started) {
    logHelper(run.os, "restart after rollback FAILED: " + started.error().message());
    ignoreError(run.report("failed", -1, why + "; rollback restart failed: " + started.error().message()));
    return;
  }
  logHelper(run.os, "restart after rollback OK");
  ignoreError(run.report("rolled_back", -1, why));  // best effort
}

// Our own copy below TMPDIR, once we are done with it (never the target,
// when we run from there).
void removeOwnCopy(const Os& os) {
  Result<std::string> self = os.host.executablePath();
  if (!self) return;
  const std::vector<std::string> helpers = privateDirsFor(updateHelpersDir(os.env));
  if (std::find(helpers.begin(), helpers.end(), dirOf(dirOf(*self))) == helpers.end()) return;
  ignoreError(os.files.remove(*self));         // gone at the next start of the agent otherwise
  ignoreError(os.files.remove(dirOf(*self)));  // only when empty
}

}  // namespace

Error backupCurrentExecutable(Files& files, const std::string& targetPath, const std::string& backupPath,
                              bool* copied) {
  if (copied != nullptr) *copied = false;
  const std::string part = backupPath + ".part";
  ignoreError(files.remove(part));  // a leftover of an interrupted update, usually not there
  if (Error linked = files.link(targetPath, part); !linked) {
    if (Error err = files.rename(part, backupPath); err) {
      ignoreError(files.remove(part));  // best effort; the error says what went wrong
      return err;
    }
    return Error();
  }
  // A file system that refuses links gets a copy, made whole before it
  // replaces an older backup.
  Result<FileStatus> status = files.stat(targetPath);
  if (!status) return status.error();
  if (Error err = files.copyFile(targetPath, backupPath, status->mode & 0777); err) return err;
  if (copied != nullptr) *copied = true;
  return Error();
}

Error restoreBackup(Files& files, const std::string& targetPath, const std::string& backupPath) {
  if (Result<FileStatus> status = files.stat(backupPath); !status) return status.error();
  if (Error err = files.rename(backupPath, targetPath); err) return err;
  ignoreError(files.syncDirectory(dirOf(targetPath)));  // the rename is done; this only makes it last
  return Error();
}

int runUpdateHelper(Os& os, const BuildSettings& build, const std::vector<std::string>& args) {
  logHelper(os, "=== runUpdateHelper START (args=" + listText(args) + ") ===");
  Result<updateHelperConfig> parsed = parseUpdateHelperConfig(args);
  if (!parsed) {
    logHelper(os, "parseUpdateHelperConfig FAILED: " + parsed.error().message());
    return 1;
  }
  const updateHelperConfig& helperCfg = *parsed;
  logHelper(os, "parsed config: target=" + redactPathForLog(helperCfg.TargetPath) +
                    " source=" + redactPathForLog(helperCfg.SourcePath) + " current=" + helperCfg.CurrentVersion +
                    " target-version=" + helperCfg.TargetVersion +
                    " statusEndpoint=[redacted-url] workingDir=" + redactPathForLog(helperCfg.WorkingDir));

  // Held from now until we end: an agent started meanwhile leaves our files
  // alone. Such an agent looks at the lock for a moment itself, hence a few
  // tries.
  Result<updateLock> lock = lockForUpdate(os, helperCfg.TargetPath);
  for (int tries = 1; !lock && tries < kLockTries && lock.error().message().starts_with("another update helper");
       ++tries) {
    os.clock.sleepFor(kLockRetryDelay);
    lock = lockForUpdate(os, helperCfg.TargetPath);
  }

  // The helper's standard streams are the null device when the agent starts
  // it; the loader's warnings matter only when it is run by hand.
  Result<Config> loaded = loadConfig(os, build, std::cout, std::cerr);
  if (!loaded) {
    logHelper(os, "loadConfig FAILED: " + loaded.error().message());
    return 1;
  }
  const Config& cfg = *loaded;
  // The key shown masked, under a name the log's redaction leaves alone.
  logHelper(os, "loadConfig OK: hubURL=[redacted] agent key " + maskAgentKey(cfg.AgentKey));

  Result<std::shared_ptr<HTTPClient>> made =
      newHTTPClient(kHelperHTTPTimeout, cfg.CACertFile, httpClientOptionsFor(cfg));
  if (!made) {
    logHelper(os, "newHTTPClient FAILED: " + made.error().message());
    return 1;
  }
  Result<std::string> digest = fileSHA256Hex(helperCfg.SourcePath);
  const HelperRun run{os, cfg, helperCfg, **made, backupPathFor(helperCfg.TargetPath), digest ? *digest : ""};
  logHelper(os, "backupPath=" + run.backupPath);
  int status = 1;
  struct RemovesOwnCopy {
    const Os& os;
    ~RemovesOwnCopy() { removeOwnCopy(os); }
  } removesOwnCopy{os};
  auto dropStaged = [&] { ignoreError(os.files.remove(helperCfg.SourcePath)); };  // it was never put in place

  if (!lock && lock.error().message().starts_with("another update helper")) {
    // That helper carries the update on and reports how it ends; a "failed"
    // from us would tell the hub of a failure that is not one.
    logHelper(os, "lockForUpdate FAILED: " + lock.error().message() + "; leaving the update to it");
    // The agent that started us has exited, and in exec mode nothing else
    // brings it back: the old executable, untouched, runs again. A service
    // manager restarts its service by itself.
    if (run.exec()) {
      if (Result<int> started = run.restart(); !started) {
        logHelper(os, "restart of original after lock-fail ALSO FAILED: " + started.error().message());
      } else {
        logHelper(os, "restart of original after lock-fail OK");
      }
    }
    return status;
  }

  if (Error err = run.report("installing", 100); err) {
    logHelper(os, "reportUpdateStatus(installing) error (non-fatal): " + err.message());
  }
  logHelper(os, "waiting 3s for parent to fully exit before rename attempt");
  os.clock.sleepFor(kHelperParentExitPause);

  unitBefore before;
  if (run.systemd()) {
    if (Result<unitState> unit = queryUnitSettled(run); !unit) {
      logHelper(os, "cannot ask systemd about the service (non-fatal): " + unit.error().message());
    } else if (unit->stoppedByPerson()) {
      logHelper(os, std::string(errServiceStopped.text) + "; the old executable stays and the service stopped");
      dropStaged();
      ignoreError(run.report("failed", -1, errServiceStopped.text));  // best effort
      return status;
    } else {
      before = {unit->MainPID, unit->MainStart};
    }
  }

  // The target holds a complete executable at every instant: the old file
  // gets a second name, then the staged one replaces it in one rename.
  if (Result<FileStatus> source = os.files.stat(helperCfg.SourcePath); !source || !source->isRegular()) {
    Error err = source ? newError("staged file " + helperCfg.SourcePath + " is not a regular file") : source.error();
    recoverUnswapped(run, "stat staged file", err);
    return status;
  }
  logHelper(os, "about to link target -> backup");
  bool copied = false;
  if (Error err = backupCurrentExecutable(os.files, helperCfg.TargetPath, run.backupPath, &copied); err) {
    dropStaged();
    recoverUnswapped(run, "backupCurrentExecutable", err);
    return status;
  }
  logHelper(os, copied ? "link refused; copied target -> backup" : "link target -> backup OK");
  logHelper(os, "renaming staged file over target");
  if (Error err = os.files.rename(helperCfg.SourcePath, helperCfg.TargetPath); err) {
    dropStaged();
    recoverUnswapped(run, "rename staged file", err);
    return status;
  }
  if (Error err = os.files.syncDirectory(dirOf(helperCfg.TargetPath)); err) {
    logHelper(os, "syncDirectory error (non-fatal): " + err.message());
  }
  logHelper(os, "new executable in place");
  // Whether the hub that the new version heartbeats to first answered us: if
  // it did and the new version's heartbeat does not reach it, the fault is
  // the new version's. A report that went to another hub (the old agent had
  // failed over, or was sent elsewhere) tells nothing of that one.
  bool reachedNewAgentsHub = false;
  if (Error err = run.report("restarting", 100); err) {
    logHelper(os, "reportUpdateStatus(restarting) error (non-fatal): " + err.message());
  } else {
    reachedNewAgentsHub = updateStatusURLFromHubURL(cfg.HubURL) == helperCfg.StatusEndpoint;
  }

  const std::optional<startMark> oldMark = readStartMark(os);
  logHelper(os, "starting replacement process");
  Result<int> started = run.restart();
  if (!started) {
    logHelper(os, "startReplacementProcess FAILED: " + started.error().message());
    rollBack(run, started.error().message());
    return status;
  }
  logHelper(os, "replacement process started OK; watching it for " + run.windowText());

  int watched = 0;
  long restarts = -1;
  if (Error unhealthy =
          watchNewAgent(run, *started, before, oldMark ? oldMark->Pid : 0, reachedNewAgentsHub, &watched, &restarts);
      unhealthy) {
    logHelper(os, "health watch FAILED: " + unhealthy.message());
    if (run.exec()) stopStarted(os, *started);
    rollBack(run, unhealthy.message(), /*restart=*/!is(unhealthy, errServiceStopped));
    return status;
  }
  logHelper(os, "health watch OK: pid " + std::to_string(watched) + " runs the new version");
  ignoreError(run.report("succeeded", 100));  // the new agent runs either way
  logHelper(os, "=== runUpdateHelper SUCCESS ===");
  if (cfg.UpdateProbationSec <= 0) return status = 0;

  // We stay, holding the update lock, so that no other update begins while
  // this one may still be taken back.
  Error failed = watchProbation(run, *started, watched, restarts);
  if (!failed) return status = 0;
  logHelper(os, "probation FAILED: " + failed.message());
  if (run.exec()) stopStarted(os, *started);  // what it left in its group
  // Someone else may have put another file in place since (a package
  // upgrade): that one is not ours to take back.
  if (Result<std::string> now = fileSHA256Hex(helperCfg.TargetPath); now && !run.digest.empty() && *now != run.digest) {
    logHelper(os, "the target is no longer the file this update installed; nothing rolled back");
    return status = 0;
  }
  rollBack(run, failed.message());
  return status;
}

}  // namespace tessel
