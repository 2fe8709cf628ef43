// Update versions: the order in which they follow each other, the version
// an executable prints of itself, and the rules an update's version must pass
// against the running one.
//
// Versions are ordered by semantic-version rules: MAJOR.MINOR.PATCH, each a
// decimal number; an optional pre-release after "-" (dot-separated
// identifiers, numeric ones compared as numbers and below alphanumeric ones,
// a shorter list below a longer one it begins) sorts below its release;
// build metadata after "+" is ignored. Around that: surrounding white space
// and a single leading "v" (or "V") do not count.
//
// Pure functions; any thread. Shared by the agent and the development hub.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

// Trimmed, one leading "v" or "V" removed.
std::string normalizedVersion(std::string_view version);

// Below zero, zero or above zero as a sorts before, with or after b; nothing
// when either cannot be ordered.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Whether an update to candidate may replace running: "already running %s"
// for the same version; "downgrade from %s to %s refused (set
// KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE=true to allow)" for a lower one, and
// "version %q cannot be ordered against %s (set
// KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE=true to allow)" for one that cannot be
// ordered, both unless allowDowngrade.
Error checkUpdateVersion(std::string_view running, std::string_view candidate, bool allowDowngrade);

// Whether two version texts name the same version once normalised.
bool sameVersionText(std::string_view a, std::string_view b);

// The version in the version word's output "skarvo-tessel VERSION (source:
// SOURCE)", or nothing when the text holds no such line.
std::optional<std::string> versionFromVersionOutput(std::string_view output);

}  // namespace tessel
