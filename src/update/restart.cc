/*
 * Turns the configured restart mode into a restartCommand and carries it out. buildRestartCommand
 * only checks settings and returns a program to start, a request file to write, or an error.
 * startReplacementProcess calls it first, so a bad setting ends the restart before anything is
 * written or started, and then branches on RequestFile.
 */
#include "update/restart.h"

#include "base/format.h"
#include "base/path.h"
#include "base/text.h"
#include "update/spawn.h"

namespace tessel {

Result<restartCommand> buildRestartCommand(const Config& cfg, std::string_view targetPath, std::string_view workingDir,
                                           const std::vector<std::string>& args) {
  std::string mode = toLowerASCII(trimSpace(cfg.RestartMode));
  if (mode.empty() || mode == "exec") {
    return restartCommand{std::string(targetPath), args, std::string(workingDir), ""};
  }
  if (mode == "systemd" || mode == "nssm") {
    // The name goes to the service manager as configured: only an empty one
    // is refused.
    if (cfg.ServiceName.empty()) {
      return newError("KORVA_AGENT_SERVICE_NAME is required for restart mode " + mode);
    }
    // Reached only after the service name check, so systemd mode needs a name even though the
    // request file never carries it.
    if (mode == "systemd" && !cfg.RestartRequestFile.empty()) {
      std::string request = cleanPath(cfg.RestartRequestFile);
      if (request.empty() || request.front() != '/') {
        return newError("KORVA_AGENT_RESTART_REQUEST_FILE must be an absolute path, got: " +
                        quote(cfg.RestartRequestFile));
      }
      return restartCommand{"", {}, std::string(workingDir), request};
    }
    return restartCommand{
        mode == "systemd" ? "systemctl" : "nssm", {"restart", cfg.ServiceName}, std::string(workingDir), ""};
  }
  if (mode == "winsw") {
    if (cfg.ServiceWrapperPath.empty()) {
      return newError("KORVA_AGENT_SERVICE_WRAPPER_PATH is required for restart mode winsw");
    }
    std::string wrapper = cleanPath(cfg.ServiceWrapperPath);
    // The path is cleaned but not trimmed: " /opt/svc/wrapper" still begins with a space and is
    // refused as relative.
    if (wrapper.empty() || wrapper.front() != '/') {
      return newError("KORVA_AGENT_SERVICE_WRAPPER_PATH must be an absolute path, got: " +
                      quote(cfg.ServiceWrapperPath));
    }
    // The caller's workingDir and args are not used here: "//opt/svc/./wrapper/" runs as
    // /opt/svc/wrapper in /opt/svc with "restart" as its one argument.
    return restartCommand{wrapper, {"restart"}, dirOf(wrapper), ""};
  }
  return newError("unsupported restart mode " + quote(cfg.RestartMode));
}

Result<int> startReplacementProcess(const Os& os, const Config& cfg, std::string_view targetPath,
                                    std::string_view workingDir, const std::vector<std::string>& args) {
  Result<restartCommand> cmd = buildRestartCommand(cfg, targetPath, workingDir, args);
  if (!cmd) return cmd.error();
  // Must be tested before the start below, because a request file command has an empty BinaryPath.
  if (!cmd->RequestFile.empty()) {
    // What the watcher reads is only that the file was written.
    if (Error err = os.files.writeFile(cmd->RequestFile, "restart\n"); err) return err;
    return 0;
  }
  return startDetachedProcess(os, cmd->BinaryPath, cmd->Dir, cmd->Args);
}

}  // namespace tessel
