/*
 * Keeps the agent's status in one snapshot struct, which setters change under an exclusive lock
 * and Snapshot copies out under a shared one. Strings that need building or trimming are prepared
 * before the lock is taken and then moved in, which keeps the locked sections short.
 */
#include "runner/runtime_state.h"

#include <mutex>
#include <utility>

#include "base/text.h"

namespace tessel {

agentRuntimeState::agentRuntimeState(std::string agentName, std::string version) {
  snapshot.AgentName = std::move(agentName);
  snapshot.Version = std::move(version);
}

runtimeSnapshot agentRuntimeState::Snapshot() const {
  // The returned copy is complete before this lock is released, so no setter can run in the middle
  // of it.
  std::shared_lock<std::shared_mutex> lock(mu);
  return snapshot;
}

void agentRuntimeState::setHeartbeatSuccess(std::chrono::system_clock::time_point at) {
  std::unique_lock<std::shared_mutex> lock(mu);
  snapshot.Online = true;
  snapshot.LastHeartbeat = at;
  snapshot.LastError.clear();
}

void agentRuntimeState::setHeartbeatFailure(const Error& err) {
  std::string text = err ? err.message() : std::string();
  std::unique_lock<std::shared_mutex> lock(mu);
  snapshot.Online = false;
  // LastHeartbeat is left alone here, so it still tells when the hub was last reached.
  if (err) snapshot.LastError = std::move(text);
}

void agentRuntimeState::setUpdate(bool available, std::string_view version, std::string_view state) {
  std::string trimmedVersion(trimSpace(version));
  std::string trimmedState(trimSpace(state));
  std::unique_lock<std::shared_mutex> lock(mu);
  snapshot.UpdateAvailable = available;
  snapshot.UpdateVersion = std::move(trimmedVersion);
  snapshot.UpdateState = std::move(trimmedState);
}

void agentRuntimeState::setClaimed() {
  std::unique_lock<std::shared_mutex> lock(mu);
  snapshot.Claimed = true;
  snapshot.NeedsLinkCode = false;
}

// The last heartbeat time, the error text and the update fields stay as they were.
void agentRuntimeState::setNeedsLinkCode() {
  std::unique_lock<std::shared_mutex> lock(mu);
  snapshot.NeedsLinkCode = true;
  snapshot.Online = false;
  snapshot.Claimed = false;
}

std::shared_ptr<agentRuntimeState> newAgentRuntimeState(std::string agentName, std::string version) {
  return std::make_shared<agentRuntimeState>(std::move(agentName), std::move(version));
}

}  // namespace tessel
