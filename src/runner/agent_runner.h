// agentRunner: the agent's main-loop object. It owns its copy of the
// configuration, the guarded runtime status, the stop and wake signals and
// the one-shot requests that a control front end leaves for the heartbeat
// cycle (pause, update now, install update, a link code to claim).
//
// Signals: the stop signal is raised at most once and never lowered; the wake
// signal holds at most one pending wake. Both live under one lock with one
// condition variable, so that wait sees whichever comes first; raising stop
// only when it is not raised yet is the at-most-once guard.
//
// Threads: every operation is safe from any thread. Each takes exactly one
// lock and releases it before it returns (a producer that also wakes the
// cycle does so after releasing its own lock), so there is no lock order.
// wait blocks through the WaitTimer seam (wait_timer.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"
#include "hub/claim.h"
#include "hub/http_client.h"
#include "runner/runtime_state.h"
#include "runner/wait_timer.h"

namespace tessel {

class agentRunner {
 public:
  // Prefer newAgentRunner. os and timer must outlive the runner.
  agentRunner(Config config, Os& os, WaitTimer& timer);
  agentRunner(const agentRunner&) = delete;
  agentRunner& operator=(const agentRunner&) = delete;

  // The runner's own copy of the configuration; never changed.
  const Config cfg;
  // The guarded status, shared with the runner's tasks and a front end.
  const std::shared_ptr<agentRuntimeState> state;
  // Who started the agent; set by the entry point before Run and never
  // changed while the runner's tasks run.
  std::string invokedBy;
  // Set by the entry point before Run, never changed afterwards. The agent
  // wrote its start mark: the cycle records there what became of its
  // heartbeats until the hub answers one, for an update helper that watches
  // this start (update/staging.h).
  bool recordsHeartbeatsInStartMark = false;
  // An update helper watches this start: the first heartbeat goes at once,
  // without waiting for the heartbeat spread's phase.
  bool firstHeartbeatAtOnce = false;

  // The machine seam the runner's tasks use (environment, clock, host).
  Os& os;

  // The heartbeat cycle is a member function in its own source file; it uses
  // only the operations below to reach the signals, the requests and the
  // status.

  // Runs the heartbeat cycle on the calling thread until the stop signal or an
  // update handoff ends it (no error), or fails at its start when an HTTP
  // client cannot be made.
  Error Run();
  // Sends the exit report with reason (trimmed) to the configured primary
  // hub, with its own short-lived client (hub/reports.h). Any thread.
  Error ReportExit(std::string_view reason);
  // One claim with claimToken at endpoint through client, for the cycle's
  // working configuration config (hub/claim.h); logs to the runner's os.
  claimOutcome attemptClaim(HTTPClient& client, std::string_view endpoint, const Config& config,
                            std::string_view claimToken);

  // --- Controls used by the heartbeat cycle ---

  // The pause flag. A front end reads the pause here too: the status
  // snapshot keeps no copy, which could disagree with it.
  bool IsPaused() const;
  // Raises the stop signal; later calls, from any thread, change nothing.
  void Stop();
  // True once Stop has been called. Does not wait.
  bool isStopped() const;
  // Blocks until the stop signal is raised (false), a pending wake is taken
  // (true) or the delay has passed (true). A delay of zero or less waits one
  // second. When stop is already raised it returns false at once. Delays
  // longer than the clock can count are taken as "no timer".
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> delay) {
    return waitNanos(saturatingNanos(delay));
  }
  // Each returns the pending request once and clears it.
  bool consumeUpdateNowRequest();
  bool consumeInstallUpdateRequest();
  std::string consumePendingClaimToken();

  // --- Controls for a front end ---

  // Flips the pause flag and returns the new value. Also wakes the cycle so
  // that a pause or a resume shows without waiting out the interval.
  bool TogglePaused();
  // Each leaves its request for the next heartbeat and wakes the cycle.
  void TriggerUpdateNow();
  void TriggerInstallUpdate();
  // Replaces the pending link code (the claim normalises it) and wakes the cycle.
  void SetPendingClaimToken(std::string token);
  // Leaves one wake for wait; does nothing when one is already pending.
  // Never waits for the cycle.
  void wakeUp();

 private:
  template <class Rep, class Period>
  static std::chrono::nanoseconds saturatingNanos(std::chrono::duration<Rep, Period> d) {
    using Wide = std::chrono::duration<long double>;
    const Wide wide = std::chrono::duration_cast<Wide>(d);
    if (wide >= std::chrono::duration_cast<Wide>(std::chrono::nanoseconds::max())) {
      return std::chrono::nanoseconds::max();
    }
    if (wide <= Wide::zero()) return std::chrono::nanoseconds::zero();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  }
  bool waitNanos(std::chrono::nanoseconds delay);

  WaitTimer& timer;

  mutable std::mutex signalMu;         // guards stopCh and wakeCh
  std::condition_variable signalCond;  // notified when either is raised
  bool stopCh = false;                 // the stop signal
  bool wakeCh = false;                 // one pending wake

  mutable std::shared_mutex pauseMu;
  bool paused = false;  // guarded by pauseMu
  std::mutex updateNowMu;
  bool updateNowRequested = false;  // guarded by updateNowMu
  std::mutex installUpdateMu;
  bool installUpdateRequested = false;  // guarded by installUpdateMu
  std::mutex pendingClaimMu;
  std::string pendingClaimToken;  // guarded by pendingClaimMu
};

// A runner with a copy of config, a fresh status named after its AgentName
// and Version, lowered signals, no requests and an empty invokedBy.
std::unique_ptr<agentRunner> newAgentRunner(Config config, Os& os = realOs(), WaitTimer& timer = realWaitTimer());

}  // namespace tessel
