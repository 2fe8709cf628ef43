// Restart strategies: how the update helper gets the agent running again
// after it has put an executable in place (the new one, or the old one after
// a failed move or a rollback). The configured restart mode picks one
// command, which is started as a process nobody waits for:
//   "exec" or blank  the target itself, with the restart arguments
//   "systemd"        systemctl restart SERVICE; with a restart request file
//                    set, that file is written instead, for a root-owned
//                    watcher that restarts the service (an agent without
//                    privileges may not ask systemd itself)
//   "nssm"           nssm restart SERVICE
//   "winsw"          WRAPPER restart, in the wrapper's directory
// The mode is matched trimmed and lower-cased; every error text quotes the
// value as configured. A service manager that fails after it has started is
// not noticed: the restart counts as done once the command runs.
//
// Pure apart from the start itself; may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"

namespace tessel {

struct restartCommand {
  std::string BinaryPath;         // a full path, or a name looked up on PATH
  std::vector<std::string> Args;  // after the program path
  std::string Dir;                // working directory; blank: the caller's
  std::string RequestFile;        // when set, nothing is started: this file is written
};

// Errors: "KORVA_AGENT_SERVICE_NAME is required for restart mode systemd"
// (and nssm) for an empty service name (spaces count as a name),
// "KORVA_AGENT_SERVICE_WRAPPER_PATH is required for restart mode winsw",
// "KORVA_AGENT_SERVICE_WRAPPER_PATH must be an absolute path, got: %q" for a
// wrapper path that is relative once cleaned,
// "KORVA_AGENT_RESTART_REQUEST_FILE must be an absolute path, got: %q" (mode
// systemd only; other modes ignore it), "unsupported restart mode %q".
Result<restartCommand> buildRestartCommand(const Config& cfg, std::string_view targetPath, std::string_view workingDir,
                                           const std::vector<std::string>& args);

// Builds the command and starts it with startDetachedProcess (update/spawn.h)
// through os: the pid of what was started (the agent itself in exec mode, the
// service manager's command otherwise; 0 when a request file was written), or
// the build error or the start or write error unchanged.
Result<int> startReplacementProcess(const Os& os, const Config& cfg, std::string_view targetPath,
                                    std::string_view workingDir, const std::vector<std::string>& args);

}  // namespace tessel
