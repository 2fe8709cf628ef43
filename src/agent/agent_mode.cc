#include "agent/agent_mode.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "diag/log.h"
#include "runner/agent_runner.h"
#include "update/staging.h"

namespace tessel {

Error runWithOptionalTray(agentRunner& runner, const sigset_t& stopSignals, detachedThreadStarter startThread) {
  // The task may still be sending the exit report when the cycle returns on
  // its own (update handoff); the process then ends under it, so it must not
  // own anything that main tears down first. The runner lives until exit.
  Error started = startThread([&runner, stopSignals] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    std::string name = stopSignalName(signal);
    updateLog(runner.os, "signal", "received " + name + " — reporting exit and stopping");
    // A failed report must not keep the agent from stopping.
    ignoreError(runner.ReportExit("signal:" + name));
    runner.Stop();
  });
  // Without the task nothing would report the exit or stop the cycle on
  // SIGTERM (the signals stay blocked), so the agent does not start at all.
  if (started) return wrap("start signal task", started);
  return runner.Run();
}

void markStart(const Config& cfg, Os& os, agentRunner& runner) {
  // Before any hub traffic, with the heartbeat pending: an update helper
  // watching this start learns from the mark that we run, and later what
  // became of our first heartbeat.
  if (Error err = writeStartMark(os, cfg.Version); err) {
    updateLog(os, "main", "start mark not written: " + err.message());
  } else {
    runner.recordsHeartbeatsInStartMark = true;
  }
  Result<std::string> self = os.host.executablePath();
  if (!self) return;
  // A helper holds the update lock while it watches us: our first heartbeat
  // must fall in its window.
  if (updateInProgress(os, *self)) runner.firstHeartbeatAtOnce = true;
  removeUpdateLeftovers(os, *self);
}

Error runAgent(const Config& cfg, Os& os, const sigset_t& stopSignals) {
  // Deliberately never destroyed: the detached tasks may use it until the
  // process ends.
  agentRunner* runner = newAgentRunner(cfg, os).release();
  markStart(cfg, os, *runner);
  runner->invokedBy = resolveInvokedBy(os.env, cfg);
  return runWithOptionalTray(*runner, stopSignals);
}

}  // namespace tessel
