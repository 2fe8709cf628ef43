/*
 * Starts a program through os.processes and logs the attempt around it, passing paths and
 * arguments through the redact functions for the log while the process gets them unchanged.
 */
#include "update/spawn.h"

#include "base/format.h"
#include "base/text.h"
#include "diag/log.h"
#include "diag/redact.h"

namespace tessel {
namespace {

constexpr std::string_view kTag = "spawn";

}  // namespace

Result<int> startDetachedProcess(const Os& os, const std::string& binaryPath, const std::string& workingDir,
                                 const std::vector<std::string>& args) {
  updateLog(os, kTag,
            "binary=" + quote(redactPathForLog(binaryPath)) + " workingDir=" + quote(redactPathForLog(workingDir)) +
                " argc=" + std::to_string(args.size()));
  std::string previous;
  for (size_t i = 0; i < args.size(); ++i) {
    updateLog(os, kTag, "  arg[" + std::to_string(i) + "]=" + quote(redactSpawnArg(previous, args[i])));
    std::string_view trimmed = trimSpace(args[i]);
    // Only an argument beginning with "--" is carried over, so redactSpawnArg sees a value
    // together with its flag: for "--key", "abc" the second call gets "--key" and "abc", and the
    // argument after that gets a blank previous.
    previous = trimmed.size() >= 2 && trimmed.substr(0, 2) == "--" ? std::string(trimmed) : "";
  }

  Result<int> pid = os.processes.startDetached(binaryPath, workingDir, args);
  if (!pid) {
    updateLog(os, kTag, "start failed: " + pid.error().message());
    return pid.error();
  }
  // Never waited for: the caller ends soon, and the child outlives it.
  updateLog(os, kTag, "started pid=" + std::to_string(*pid));
  return pid;
}

}  // namespace tessel
