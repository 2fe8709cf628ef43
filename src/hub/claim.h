// The claim exchange: the agent presents a link code (claim token) that the
// hub issued, together with its identity, and the hub links it to an
// organisation or refuses.
//
// Link codes are kClaimTokenPrefix ("lc_") followed by 16 to 256 ASCII
// letters or digits, in any letter case, standing as a whole word (ASCII
// letters, digits and "_" are word characters). normalizeClaimToken takes the
// first such code out of whatever text the operator supplied (a pasted
// sentence, a link carrying it) and presents the trimmed text whole when none
// is found.
//
// attemptClaim posts {"agent_key", "agent_name", "claim_token", "platform",
// "version"} and judges the reply by its status alone: 2xx accepts, anything
// else refuses ("claim rejected: <reason>"). Every attempt writes "claim"
// lines to the diagnostic log; the link code itself never appears there.
// The hub's texts in the log and in the refusal (organisation, location,
// reason, reason phrase) are cleaned and cut by cleanHubText; the decoded
// record keeps them as received, for its reader to clean where it shows them.
//
// Thread safety: the pattern is compiled once and then shared read-only;
// everything else is a pure function or one request on a shared client, so
// all of it may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/os.h"
#include "config/config.h"
#include "hub/http_client.h"

namespace tessel {

// Compiles the link-code pattern now rather than at the first claim. For
// main, before any thread starts; calling it again does nothing.
void prepareClaimTokenPattern();

// The first link code in raw (trimmed) with its letters as found; else raw
// trimmed; "" for a blank raw.
std::string normalizeClaimToken(std::string_view raw);

// "config" of a claim reply.
struct claimResponseConfig {
  std::string Message;  // "message": shown on the console on acceptance
};

// The hub's reply to a claim. None of it decides acceptance.
struct claimResponse {
  bool OK = false;             // "ok"
  std::string Status;          // "status"
  std::string Error;           // "error": the reason given for a refusal
  std::string Organization;    // "organization"
  std::string Location;        // "location"
  bool Relinked = false;       // "relinked"
  claimResponseConfig Config;  // "config"
};

// Reads one JSON value from the start of body (whatever follows it is not
// looked at). Member names match ignoring letter case, unknown members are
// ignored, a member of the wrong type is skipped while the others apply, and
// a body that is not a JSON object gives the empty record. Never fails.
claimResponse decodeClaimResponse(std::string_view body);

// The claim request for cfg and an already normalised link code (may be "").
Json claimRequestBody(const Config& cfg, std::string_view linkCode);

// What a claim attempt gives: the decoded reply (empty without one) and no
// error exactly when the hub accepted the link code.
struct [[nodiscard]] claimOutcome {
  claimResponse Response;
  tessel::Error Err;
};

// One claim: normalises claimToken, logs the attempt, posts the request to
// endpoint with cfg.SecretToken (an empty link code is posted too), decodes
// the reply and logs the outcome. Errors: the client's transport error
// unchanged when no reply comes; "claim rejected: <reason>" for a status
// outside 200..299, the reason being the reply's "error" trimmed or else its
// status line ("403 Forbidden"), through cleanHubText. The client must
// outlive the call.
claimOutcome attemptClaim(const Os& os, HTTPClient& client, std::string_view endpoint, const Config& cfg,
                          std::string_view claimToken);

}  // namespace tessel
