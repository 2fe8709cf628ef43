// For the agent's end-to-end tests and benchmarks: the test hub answering
// what a running agent sends (heartbeats with the given reply, the startup
// report, metrics and the exit report with {"ok":true}), and the environment
// that points the agent executable at it. Failures come back as errors.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel::testing {

inline Result<std::unique_ptr<TestHub>> startAgentHub(const std::string& heartbeatReply) {
  Result<std::unique_ptr<TestHub>> hub = TestHub::start();
  if (!hub) return hub;
  (*hub)->setDefault("/api/report", HubReply::json(heartbeatReply));
  for (const char* path : {"/api/report/startup", "/api/report/metrics", "/api/report/exit"}) {
    (*hub)->setDefault(path, HubReply::json(R"({"ok":true})"));
  }
  return hub;
}

// The hub's address and certificate authority, the state directory, the
// credentials and a plain PATH; the caller adds what else it needs.
inline std::vector<std::string> agentHubEnv(const TestHub& hub, const ScopedTempDir& state, const std::string& token,
                                            const std::string& agentKey) {
  return {"KORVA_HUB_URL=" + hub.url("/api/report", "localhost"),
          "KORVA_AGENT_CA_CERT_FILE=" + hub.caCertFile(),
          "KORVA_AGENT_STATE_DIR=" + state.path(),
          "KORVA_AGENT_TOKEN=" + token,
          "KORVA_AGENT_KEY=" + agentKey,
          "PATH=/usr/bin:/bin"};
}

}  // namespace tessel::testing
