// Redaction helpers that keep hub URLs, paths and the agent key out of log
// and console text. The log writer (diag/log.h) passes every message through
// sanitizeSensitiveText; callers apply the others to single values before
// they build a message.
//
// None of them can fail. They are pure functions with no shared state, so all
// may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

// value with every http or https URL (case-sensitive scheme, up to the next
// blank or quote) replaced by "[redacted-url]", then "hubURL=" and
// "agentKey=" followed by "[redacted] ". Blank values come back unchanged.
std::string sanitizeSensitiveText(std::string_view value);

// The sanitised message of err, or "" for success. For error texts shown on
// the console.
std::string safeErrorText(const Error& err);

// "not set" for a blank key, "configured" for 1 to 6 bytes, else the first
// and last three bytes around "...". The key is trimmed first.
std::string maskAgentKey(std::string_view raw);

// The last element of a path; "" for a blank path; "[set]" when that element
// is "." or "/".
std::string redactPathForLog(std::string_view raw);

// How one argument of a started process is logged, given the argument before
// it (flagName): paths after "--source", "--target" and "--working-dir" by
// their last element, "[redacted-url]" after "--status-endpoint",
// "[redacted-args]" after "--restart-args-json", anything else sanitised.
// A blank value is shown as it is.
std::string redactSpawnArg(std::string_view flagName, std::string_view value);

}  // namespace tessel
