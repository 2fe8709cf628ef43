// The process entry: decides from the command line alone what the process is
// (update helper, version printer, usage printer, check or agent), runs that mode and gives the
// exit status. main() only builds the real machine seam and calls run(); tests
// call run() with fakes and their own streams.
//
// The two long-running roles are handed in: an empty role stands for one this
// build does not have, and run() says so and ends with status 1 rather than
// pretending to succeed. run() is called once, on the main thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"

namespace tessel {

enum class ProcessMode { kUpdateHelper, kVersion, kHelp, kCheck, kAgent };

struct commandLine {
  ProcessMode Mode = ProcessMode::kAgent;
  bool Diagnostics = false;  // agent mode only
  // Words that mean nothing to us, as given; told on standard error.
  std::vector<std::string> Ignored;
};

// args are the arguments after the program path. The helper word counts only
// as the first argument; version, help, check and diagnostics words anywhere,
// compared trimmed and ignoring letter case; a version or help word ends the
// scan.
commandLine decideMode(const std::vector<std::string>& args);

struct processRoles {
  // Runs the agent with its loaded configuration until the heartbeat cycle
  // returns; an error is a runtime error (status 1).
  std::function<Error(const Config& cfg)> Agent;
  // Runs the update helper with the arguments after the helper word,
  // unchanged; gives the exit status.
  std::function<int(const std::vector<std::string>& args)> UpdateHelper;
  // Checks the loaded configuration and the hubs (agent/check.h); gives the
  // exit status.
  std::function<int(const Config& cfg, const ConfigReport& report)> Check;
};

// The text printed for a help word: what the program is, its modes and words,
// where the settings are documented and the main environment variables.
extern const char* const kUsageText;

// argv holds the program path first. Console lines go to out, warnings to err.
int run(const std::vector<std::string>& argv, Os& os, const BuildSettings& build, const processRoles& roles,
        std::ostream& out, std::ostream& err);

}  // namespace tessel
