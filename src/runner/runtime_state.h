// The running agent's status: a runtimeSnapshot held by agentRuntimeState
// behind a reader-writer lock.
//
// The heartbeat cycle writes the status through the setters below; anyone
// (the signal task, a front end) may read a whole, consistent copy at any time
// with Snapshot. Each operation takes the lock once and releases it before it
// returns, so a snapshot never shows half of one setter's change. Nothing
// here fails.
//
// Ownership: the runner owns the state and shares it by shared pointer with
// its tasks and a front end. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

// A plain copy of the whole status.
struct runtimeSnapshot {
  std::string AgentName;  // set when the state is made, never changed
  std::string Version;    // set when the state is made, never changed
  bool Online = false;
  bool Claimed = false;
  bool NeedsLinkCode = false;
  // The time of the last successful heartbeat; the zero time point until then.
  std::chrono::system_clock::time_point LastHeartbeat{};
  std::string LastError;
  bool UpdateAvailable = false;
  std::string UpdateVersion;  // trimmed; empty when none
  std::string UpdateState;    // trimmed update state word; empty until the first decoded reply
};

class agentRuntimeState {
 public:
  agentRuntimeState(std::string agentName, std::string version);
  agentRuntimeState(const agentRuntimeState&) = delete;
  agentRuntimeState& operator=(const agentRuntimeState&) = delete;

  runtimeSnapshot Snapshot() const;

  // Online, with `at` as the last heartbeat and no error.
  void setHeartbeatSuccess(std::chrono::system_clock::time_point at);
  // Offline; a failure's text becomes LastError, a success (no error) keeps it.
  void setHeartbeatFailure(const Error& err);
  // Version and state are stored trimmed of surrounding white space.
  void setUpdate(bool available, std::string_view version, std::string_view state);
  void setClaimed();
  void setNeedsLinkCode();

 private:
  mutable std::shared_mutex mu;
  runtimeSnapshot snapshot;  // guarded by mu
};

// A fresh state: the name and version given, every other field empty or false.
std::shared_ptr<agentRuntimeState> newAgentRuntimeState(std::string agentName, std::string version);

}  // namespace tessel
