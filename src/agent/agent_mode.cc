#include "agent/agent_mode.h"

#include <memory>
#include <string>
#include <thread>

#include "diag/log.h"
#include "runner/agent_runner.h"

namespace tessel {

Error runWithOptionalTray(agentRunner& runner, const sigset_t& stopSignals) {
  // The task may still be sending the exit report when the cycle returns on
  // its own (update handoff); the process then ends under it, so it must not
  // own anything that main tears down first. The runner lives until exit.
  std::thread([&runner, stopSignals] {
    int signal = 0;
    while (sigwait(&stopSignals, &signal) != 0) {
    }
    std::string name = stopSignalName(signal);
    updateLog(runner.os, "signal", "received " + name + " — reporting exit and stopping");
    // A failed report must not keep the agent from stopping.
    ignoreError(runner.ReportExit("signal:" + name));
    runner.Stop();
  }).detach();
  return runner.Run();
}

Error runAgent(const Config& cfg, Os& os, const sigset_t& stopSignals) {
  // Deliberately never destroyed: the detached tasks may use it until the
  // process ends.
  agentRunner* runner = newAgentRunner(cfg, os).release();
  runner->invokedBy = resolveInvokedBy(os.env, cfg);
  return runWithOptionalTray(*runner, stopSignals);
}

}  // namespace tessel
