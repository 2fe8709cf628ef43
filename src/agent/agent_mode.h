// Agent mode of the process: builds the runner from the loaded configuration,
// takes SIGTERM and SIGINT on a dedicated signal task, and runs the heartbeat
// cycle on the calling (main) thread.
//
// The signal task waits for the first of the two signals, logs it, sends the
// exit report and raises the runner's stop signal. Both signals stay blocked in
// every thread, so later ones are absorbed without effect. The main thread
// never waits for the signal task: when the cycle returns, the process ends.
#pragma once

#include <csignal>

#include "base/error.h"
#include "base/os.h"
#include "base/stop_signals.h"  // blockStopSignals, stopSignalName
#include "config/config.h"

namespace tessel {

class agentRunner;

// Starts the signal task (detached) and runs the cycle; returns what Run
// returns. The stop signals must already be blocked (blockStopSignals). There
// is no tray front end on this platform, so the cycle always runs directly.
Error runWithOptionalTray(agentRunner& runner, const sigset_t& stopSignals);

// Entry of agent mode after the configuration is loaded: builds the runner,
// sets its invoked-by word and calls runWithOptionalTray.
Error runAgent(const Config& cfg, Os& os, const sigset_t& stopSignals);

}  // namespace tessel
