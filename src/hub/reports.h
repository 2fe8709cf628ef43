// The two small reports that tell the hub an agent started and why it is
// stopping. Both are best effort: the hub's status is never examined, a
// failure is only given back (and, for the startup report, logged), and
// nothing is retried.
//
// Startup report: {"agent_key", "invoked_by", "platform", "reported_at",
// "version"}, posted by the heartbeat cycle's startup-report task through the
// cycle's main client. Exit report: {"agent_key", "reason", "reported_at"},
// posted when a stop signal arrives, with a client of its own whose short time
// limit bounds how long a stop waits for an unreachable hub. "reported_at" is
// the clock's time when the body is built (base/timefmt.h).
//
// Nothing here keeps state. Every function may run on any thread; the client
// is shared safely (hub/http_client.h) and must outlive the call.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/os.h"
#include "config/config.h"
#include "hub/http_client.h"

namespace tessel {

// Time limit of the exit report's own client.
inline constexpr std::chrono::milliseconds kExitReportTimeout{2000};

Json startupReportBody(const Config& cfg, std::string_view invokedBy, std::chrono::system_clock::time_point at);
// reason is sent trimmed.
Json exitReportBody(const Config& cfg, std::string_view reason, std::chrono::system_clock::time_point at);

// Posts the startup report to endpoint with cfg.SecretToken as bearer token.
// Only a request that gets no reply fails (postJSON's error, unchanged); any
// HTTP status is success and the reply body is not looked at.
Error reportStartup(Clock& clock, HTTPClient& client, std::string_view endpoint, const Config& cfg,
                    std::string_view invokedBy);

// The startup-report task's work, run on the task's own thread: derives the
// startup endpoint from hubURL (the hub URL in use when the task starts),
// calls reportStartup and writes one "startup" line to the diagnostic log,
// "report failed (non-fatal): <error>" or "reported invoked_by=<word>
// version=<cfg.Version>". Gives whether the hub answered; writes nothing to
// the console. The caller hands in copies of hubURL and cfg taken when it
// starts the task, and keeps client alive until this returns.
bool runStartupReport(const Os& os, HTTPClient& client, std::string_view hubURL, const Config& cfg,
                      std::string_view invokedBy);

// The exit report with reason (trimmed): makes a client with
// kExitReportTimeout and cfg.CACertFile, posts to the exit endpoint of
// cfg.HubURL (the configured primary, whatever hub the cycle uses now) with
// cfg.SecretToken. Fails with newHTTPClient's error or, when no reply comes
// within the limit, the client's error; any HTTP status is success. Writes
// nothing to the console or the log.
Error sendExitReport(Clock& clock, const Config& cfg, std::string_view reason);

}  // namespace tessel
