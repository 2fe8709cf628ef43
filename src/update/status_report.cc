#include "update/status_report.h"

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace tessel {
namespace {

// The report body as sent, for cfg.AgentKey at the time at.
Json updateStatusBody(const Config& cfg, std::string_view currentVersion, std::string_view targetVersion,
                      std::string_view state, int progressPercent, int attempt, std::string_view updateErr,
                      bool rollbackAvailable, std::chrono::system_clock::time_point at) {
  Json body{
      {"agent_key", cfg.AgentKey},
      {"attempt", attempt},
      {"current_version", std::string(currentVersion)},
      {"reported_at", formatRFC3339UTC(at)},
      {"rollback_available", rollbackAvailable},
      {"state", std::string(state)},
      {"target_version", std::string(targetVersion)},
  };
  if (progressPercent >= 0) body["progress_percent"] = progressPercent;
  // Blank means no error; a real one goes out exactly as the caller has it.
  if (!isBlank(updateErr)) body["error"] = std::string(updateErr);
  return body;
}

}  // namespace

Error reportUpdateStatus(Clock& clock, HTTPClient& client, std::string_view endpoint, const Config& cfg,
                         std::string_view currentVersion, std::string_view targetVersion, std::string_view state,
                         int progressPercent, int attempt, std::string_view updateErr, bool rollbackAvailable) {
  Json body = updateStatusBody(cfg, currentVersion, targetVersion, state, progressPercent, attempt, updateErr,
                               rollbackAvailable, clock.now());
  Result<HTTPResponse> reply = postJSON(client, endpoint, body, cfg.SecretToken);
  if (!reply) return reply.error();
  return Error();  // any status: the hub has the report
}

}  // namespace tessel
