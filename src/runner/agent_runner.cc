#include "runner/agent_runner.h"

#include <utility>

#include "hub/reports.h"

namespace tessel {

agentRunner::agentRunner(Config config, Os& machine, WaitTimer& waitTimer)
    : cfg(std::move(config)), state(newAgentRuntimeState(cfg.AgentName, cfg.Version)), os(machine), timer(waitTimer) {}

// The exit report goes to the configured primary (cfg), not to whichever hub
// the cycle is using; the claim goes where the cycle says, for the cycle's
// working configuration. Both reach the hub through hub/.
Error agentRunner::ReportExit(std::string_view reason) { return sendExitReport(os.clock, cfg, reason); }

claimOutcome agentRunner::attemptClaim(HTTPClient& client, std::string_view endpoint, const Config& config,
                                       std::string_view claimToken) {
  return ::tessel::attemptClaim(os, client, endpoint, config, claimToken);
}

bool agentRunner::IsPaused() const {
  std::shared_lock<std::shared_mutex> lock(pauseMu);
  return paused;
}

void agentRunner::Stop() {
  std::lock_guard<std::mutex> lock(signalMu);
  if (stopCh) return;
  stopCh = true;
  signalCond.notify_all();
  timer.ring();
}

bool agentRunner::isStopped() const {
  std::lock_guard<std::mutex> lock(signalMu);
  return stopCh;
}

bool agentRunner::waitNanos(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) delay = std::chrono::seconds(1);
  std::unique_lock<std::mutex> lock(signalMu);
  if (!stopCh && !wakeCh) {
    timer.waitFor(lock, signalCond, delay, [this] { return stopCh || wakeCh; });
  }
  if (stopCh) return false;
  // A wake that arrived with the timer is taken too: the iteration it asks for is about to run.
  wakeCh = false;
  return true;
}

bool agentRunner::consumeUpdateNowRequest() {
  std::lock_guard<std::mutex> lock(updateNowMu);
  return std::exchange(updateNowRequested, false);
}

bool agentRunner::consumeInstallUpdateRequest() {
  std::lock_guard<std::mutex> lock(installUpdateMu);
  return std::exchange(installUpdateRequested, false);
}

std::string agentRunner::consumePendingClaimToken() {
  std::lock_guard<std::mutex> lock(pendingClaimMu);
  return std::exchange(pendingClaimToken, std::string());
}

bool agentRunner::TogglePaused() {
  bool now;
  {
    std::unique_lock<std::shared_mutex> lock(pauseMu);
    paused = !paused;
    now = paused;
  }
  wakeUp();
  return now;
}

void agentRunner::TriggerUpdateNow() {
  {
    std::lock_guard<std::mutex> lock(updateNowMu);
    updateNowRequested = true;
  }
  wakeUp();
}

void agentRunner::TriggerInstallUpdate() {
  {
    std::lock_guard<std::mutex> lock(installUpdateMu);
    installUpdateRequested = true;
  }
  wakeUp();
}

void agentRunner::SetPendingClaimToken(std::string token) {
  {
    std::lock_guard<std::mutex> lock(pendingClaimMu);
    pendingClaimToken = std::move(token);
  }
  wakeUp();
}

void agentRunner::wakeUp() {
  std::lock_guard<std::mutex> lock(signalMu);
  if (wakeCh) return;
  wakeCh = true;
  signalCond.notify_all();
  timer.ring();
}

std::unique_ptr<agentRunner> newAgentRunner(Config config, Os& os, WaitTimer& timer) {
  return std::make_unique<agentRunner>(std::move(config), os, timer);
}

}  // namespace tessel
