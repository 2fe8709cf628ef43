// The runner's exchanges with the hub outside the heartbeat cycle's own
// requests: the exit report and the claim. Both delegate to hub/.
#include "hub/reports.h"
#include "runner/agent_runner.h"

namespace tessel {

Error agentRunner::ReportExit(std::string_view reason) { return sendExitReport(os.clock, cfg, reason); }

claimOutcome agentRunner::attemptClaim(HTTPClient& client, std::string_view endpoint, const Config& config,
                                       std::string_view claimToken) {
  return ::tessel::attemptClaim(os, client, endpoint, config, claimToken);
}

}  // namespace tessel
