// Update-status reports: one JSON post to the hub's update-status endpoint
// for each stage of an update, from the first notice of a version to the
// update helper's final word. The callers choose the state word and the
// figures; this only builds the body and sends it.
//
// The body's members, in byte order of their keys: "agent_key",
// "attempt", "current_version", "error" (only when the caller's error text is
// not blank, and then untrimmed), "progress_percent" (only when 0 or more),
// "reported_at" (the clock's time, UTC, whole seconds, "Z"),
// "rollback_available", "state", "target_version" (present even when empty).
//
// A report is delivered once the hub answers at all: any HTTP status counts,
// and the answer's body is not looked at. Only postJSON's failures (no
// answer, a body or endpoint it cannot use) come back, unchanged. Nothing is
// retried.
//
// No state: may be called from any thread; the client is shared safely
// (hub/http_client.h) and must outlive the call.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"
#include "hub/http_client.h"

namespace tessel {

// Posts the report to endpoint with cfg.SecretToken as bearer token, stamped
// with clock's time.
Error reportUpdateStatus(Clock& clock, HTTPClient& client, std::string_view endpoint, const Config& cfg,
                         std::string_view currentVersion, std::string_view targetVersion, std::string_view state,
                         int progressPercent, int attempt, std::string_view updateErr, bool rollbackAvailable);

}  // namespace tessel
