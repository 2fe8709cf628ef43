// Agent mode of the process: builds the runner from the loaded configuration,
// takes SIGTERM, SIGINT and SIGHUP on a dedicated signal task, and runs the heartbeat
// cycle on the calling (main) thread.
//
// The signal task waits for the first of the two signals, logs it, sends the
// exit report and raises the runner's stop signal. Both signals stay blocked in
// every thread, so later ones are absorbed without effect. The main thread
// never waits for the signal task: when the cycle returns, the process ends.
#pragma once

#include <csignal>
#include <functional>

#include "base/detached_thread.h"  // detachedThreadStarter, startDetachedThread
#include "base/error.h"
#include "base/os.h"
#include "base/stop_signals.h"  // blockStopSignals, stopSignalName
#include "config/config.h"

namespace tessel {

class agentRunner;

// Starts the signal task (detached) and runs the cycle; returns what Run
// returns. The stop signals must already be blocked (blockStopSignals). There
// is no tray front end on this platform, so the cycle always runs directly.
// When the signal task cannot be started the cycle does not run: the error
// ("start signal task: ...") is a start-up failure, as one of Run's is.
// startThread is a seam for tests.
Error runWithOptionalTray(agentRunner& runner, const sigset_t& stopSignals,
                          detachedThreadStarter startThread = startDetachedThread);

// What an agent does first, before the runner runs: writes its start mark
// (pid, version and a pending heartbeat, for an update helper's health watch)
// and removes what an interrupted update left (update/staging.h). Failures
// are logged only. Sets the runner's recordsHeartbeatsInStartMark when the
// mark was written, and its firstHeartbeatAtOnce when an update helper holds
// the update lock (it watches this start).
void markStart(const Config& cfg, Os& os, agentRunner& runner);

// Entry of agent mode after the configuration is loaded: marks the start,
// builds the runner, sets its invoked-by word and calls runWithOptionalTray.
Error runAgent(const Config& cfg, Os& os, const sigset_t& stopSignals);

}  // namespace tessel
