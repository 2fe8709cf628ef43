/*
 * Builds the agent's start and stop reports as JSON and posts them to the hub. The body builders
 * take the time as an argument, so the senders read the clock just before posting.
 * runStartupReport wraps reportStartup, adding the endpoint and the log line over a borrowed
 * client, while sendExitReport makes a client for its single post.
 */
#include "hub/reports.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/text.h"
#include "base/timefmt.h"
#include "config/endpoint_url.h"
#include "diag/log.h"
#include "hub/platform.h"

namespace tessel {

Json startupReportBody(const Config& cfg, std::string_view invokedBy, std::chrono::system_clock::time_point at) {
  return Json{
      {"agent_key", cfg.AgentKey},
      {"invoked_by", std::string(invokedBy)},
      {"platform", std::string(kAgentPlatform)},
      {"reported_at", formatRFC3339UTC(at)},
      {"version", cfg.Version},
  };
}

// A reason of " signal:terminated " goes out as "signal:terminated", and a time of 12:00:05.999 as
// 12:00:05Z.
Json exitReportBody(const Config& cfg, std::string_view reason, std::chrono::system_clock::time_point at) {
  return Json{
      {"agent_key", cfg.AgentKey},
      {"reason", std::string(trimSpace(reason))},
      {"reported_at", formatRFC3339UTC(at)},
  };
}

Error reportStartup(Clock& clock, HTTPClient& client, std::string_view endpoint, const Config& cfg,
                    std::string_view invokedBy) {
  Result<HTTPResponse> reply =
      postJSON(client, endpoint, startupReportBody(cfg, invokedBy, clock.now()), cfg.SecretToken);
  if (!reply) return reply.error();
  return Error();  // whatever the status: the hub has heard of us
}

bool runStartupReport(const Os& os, HTTPClient& client, std::string_view hubURL, const Config& cfg,
                      std::string_view invokedBy) {
  const std::string endpoint = startupURLFromHubURL(hubURL);
  // An Error tests true when it holds a failure, so a 500 reply skips this branch and is logged as
  // reported.
  if (Error err = reportStartup(os.clock, client, endpoint, cfg, invokedBy); err) {
    updateLog(os, "startup", "report failed (non-fatal): " + err.message());
    return false;
  }
  updateLog(os, "startup", "reported invoked_by=" + std::string(invokedBy) + " version=" + cfg.Version);
  return true;
}

Error sendExitReport(Clock& clock, const Config& cfg, std::string_view reason) {
  Result<std::shared_ptr<HTTPClient>> client =
      newHTTPClient(kExitReportTimeout, cfg.CACertFile, httpClientOptionsFor(cfg));
  if (!client) return client.error();
  Result<HTTPResponse> reply = postJSON(**client, exitStatusURLFromHubURL(cfg.HubURL),
                                        exitReportBody(cfg, reason, clock.now()), cfg.SecretToken);
  if (!reply) return reply.error();
  return Error();
}

}  // namespace tessel
