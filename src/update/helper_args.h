// The update helper's command line, as the update handoff writes it and the
// helper reads it: seven options, each with a value, after the helper word.
//
// Accepted forms: "--name value", "--name=value", "-name value" and
// "-name=value"; a value in the next argument is taken whatever it is (empty,
// or beginning with "-"). Reading goes left to right and stops at the first
// argument that does not begin with "-" or is "-" alone, and after "--"; the
// rest is ignored. A repeated option keeps its last value. An unknown name,
// an option at the end without its value, a name beginning with "-" or "="
// ("---x", "-=x") and a request for help end reading with an error.
//
// Values are kept exactly as given; only the tests of the required options
// trim. Pure; may be called from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tessel {

struct updateHelperConfig {
  std::string TargetPath;                // --target, required: the executable to replace
  std::string SourcePath;                // --source, required: the new executable
  std::string CurrentVersion;            // --current-version
  std::string TargetVersion;             // --target-version, required
  std::string StatusEndpoint;            // --status-endpoint, required
  std::string WorkingDir;                // --working-dir: for the restarted agent
  std::vector<std::string> RestartArgs;  // --restart-args-json: a JSON array of texts, or null
};

// args are those after the helper word. After reading, a non-blank
// "--restart-args-json" is decoded ("restart args invalid: %w"), and only
// then are the required options tested, in this order: "target path
// missing", "source path missing", "target version missing", "status
// endpoint missing".
Result<updateHelperConfig> parseUpdateHelperConfig(const std::vector<std::string>& args);

}  // namespace tessel
