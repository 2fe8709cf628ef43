// The heartbeat cycle: agentRunner::Run and the knobs a test or a front end
// may turn for one run of it.
//
// Run prints the banner, starts the startup report in the background and then
// repeats iterations (claim when due, heartbeat, apply the reply, the startup
// report again when the hub missed it, metrics when due, wait) until the stop signal ends it, or until an update
// announced with "install_now" has been prepared and handed to the update helper: that iteration ends with " | updater
// handoff started" and Run returns at once. It returns an error only when one of its two HTTP clients cannot be made,
// before anything is printed. The update client (its own time limit) serves
// only the download; the status reports and the handoff use the main client.
// The stop signal ends a running download at once (prepareHooks.stopping),
// and an iteration whose update step saw it ends without metrics or a
// handoff.
//
// The update step keeps, for the whole run, the last prepared update (so an
// announced version already on disk is not fetched again) and the last state
// the hub heard ("idle" once per run and after each announcement ends,
// "checking" once per announced version); both start empty with each run.
// Texts that the hub chose (its message, the organisation, location and
// status message of a claim, reason phrases) reach the console only through
// cleanHubText: no control characters, at most 512 bytes each. So do the
// announcement's texts, and errors that may quote them, on their way into the
// diagnostic log.
//
// With heartbeat spread on (Config::HeartbeatSpread), the first heartbeat
// waits for the agent's phase (not when an update helper watches this start:
// agentRunner::firstHeartbeatAtOnce) and every wait ends on it
// (heartbeat_spread.h); the startup report then waits for that first
// heartbeat too.
//
// When the agent wrote its start mark (agentRunner::recordsHeartbeatsInStartMark),
// the outcome of each heartbeat goes into it until the hub answers one: what
// an update helper watching a new version judges it by.
//
// Time is read only through the runner's Os clock and waits go only through
// the runner's wait (its WaitTimer seam). The cycle runs on the calling
// thread; its state belongs to it alone. The startup-report task runs beside
// it on a thread of its own that nobody waits for. It sends its report once
// the first iteration is through with the hub (or ends, or is paused), so that
// the report reuses that iteration's connection. It holds a share of the
// main client and copies of everything else, and logs through the runner's
// Os, which must therefore outlive it (the real one lives as long as the
// process). A report that got no answer (the hub was down at start), or
// whose task could not be started, is sent once more, by the cycle itself,
// after the first heartbeat the hub answers.
#pragma once

#include <chrono>

#include "base/detached_thread.h"
#include "base/error.h"
#include "runner/agent_runner.h"
#include "runner/console.h"

namespace tessel {

struct cycleOptions {
  // Where console lines go; nullptr: the process's standard output and error.
  Console* console = nullptr;
  // Time limits of the main client (heartbeats, claims, metrics, the startup
  // report) and of the update client.
  std::chrono::milliseconds hubTimeout{10000};
  std::chrono::milliseconds updateTimeout{300000};
  // How the startup report's task is started (tests make it fail).
  detachedThreadStarter startThread = startDetachedThread;
};

// Run with these options; Run() is runHeartbeatCycle(*this, {}).
Error runHeartbeatCycle(agentRunner& runner, const cycleOptions& options);

}  // namespace tessel
