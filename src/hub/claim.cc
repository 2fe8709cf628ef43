#include "hub/claim.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <cassert>
#include <string>

#include "base/format.h"
#include "base/http_status.h"
#include "base/text.h"
#include "diag/log.h"
#include "hub/platform.h"

namespace tessel {

namespace {

constexpr std::string_view kLogTag = "claim";

// Never destroyed, like the log's URL pattern: a detached task may still be
// logging while the process exits.
const re2::RE2& compiledPattern() {
  static const re2::RE2* const pattern = [] {
    // Latin-1: in UTF-8 mode the case-insensitive class [a-z] would also take
    // the Kelvin sign and the long s, which are no letters of a link code.
    re2::RE2::Options options;
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    return new re2::RE2("\\b" + re2::RE2::QuoteMeta(std::string(kClaimTokenPrefix)) + "[a-z0-9]{16,256}\\b",
                        options);
  }();
  assert(pattern->ok());
  return *pattern;
}

// Text that the hub chose, fit for a log line: cleaned and cut like every
// hub text, and a hub that echoes the link code in its reason must not get it
// written to the log. The code is redacted before the cut, which could
// otherwise leave a part of it too short to be recognised.
std::string loggable(std::string_view hubText) {
  std::string text(hubText);
  re2::RE2::GlobalReplace(&text, compiledPattern(), "[redacted]");
  return cleanHubText(text);
}

}  // namespace

void prepareClaimTokenPattern() { (void)compiledPattern(); }

std::string normalizeClaimToken(std::string_view raw) {
  const std::string_view text = trimSpace(raw);
  if (text.empty()) return "";
  re2::StringPiece match;
  if (compiledPattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), re2::RE2::UNANCHORED, &match,
                              1)) {
    return std::string(trimSpace(std::string_view(match.data(), match.size())));
  }
  return std::string(text);
}

claimResponse decodeClaimResponse(std::string_view body) {
  claimResponse out;
  Result<OrderedJson> value = parseJSON(body, JsonDocument::kFirstValue);
  if (!value) return out;
  claimResponse decoded;
  JsonFields fields;
  fields.flag("ok", &decoded.OK)
      .text("status", &decoded.Status)
      .text("error", &decoded.Error)
      .text("organization", &decoded.Organization)
      .text("location", &decoded.Location)
      .flag("relinked", &decoded.Relinked)
      .object("config", JsonFields().text("message", &decoded.Config.Message));
  // Not an object (an array, a bare text): nothing applies.
  if (Error err = fields.decode(*value, WrongType::kSkip); err) return out;
  return decoded;
}

Json claimRequestBody(const Config& cfg, std::string_view linkCode) {
  return Json{
      {"agent_key", cfg.AgentKey},
      {"agent_name", cfg.AgentName},
      {"claim_token", std::string(linkCode)},
      {"platform", std::string(kAgentPlatform)},
      {"version", cfg.Version},
  };
}

claimOutcome attemptClaim(const Os& os, HTTPClient& client, std::string_view endpoint, const Config& cfg,
                          std::string_view claimToken) {
  const std::string linkCode = normalizeClaimToken(claimToken);
  const std::string shownEndpoint(endpoint);  // the log turns it into [redacted-url]
  updateLog(os, kLogTag, "attempt endpoint=" + shownEndpoint + " token_present=" + boolText(!linkCode.empty()));

  Result<HTTPResponse> reply = postJSON(client, endpoint, claimRequestBody(cfg, linkCode), cfg.SecretToken);
  if (!reply) {
    updateLog(os, kLogTag, "transport error endpoint=" + shownEndpoint + " err=" + reply.error().message());
    return {claimResponse(), reply.error()};
  }

  claimOutcome outcome{decodeClaimResponse(reply->Body), tessel::Error()};
  const claimResponse& r = outcome.Response;
  const int code = reply->StatusCode;
  if (code >= 200 && code <= 299) {
    updateLog(os, kLogTag,
              "accepted status=" + std::to_string(code) + " org=" + loggable(trimSpace(r.Organization)) +
                  " location=" + loggable(trimSpace(r.Location)));
    return outcome;
  }

  // The reason phrase of the status line is the hub's text as well.
  std::string_view reason = trimSpace(r.Error);
  const std::string statusLine = reply->Status.empty() ? statusText(code) : reply->Status;
  if (reason.empty()) reason = statusLine;
  updateLog(os, kLogTag, "rejected status=" + std::to_string(code) + " reason=" + loggable(reason));
  outcome.Err = newError("claim rejected: " + cleanHubText(reason));
  return outcome;
}

}  // namespace tessel
