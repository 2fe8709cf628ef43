#include "update/handoff.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "update/private_dir.h"
#include "update/spawn.h"
#include "update/status_report.h"

namespace tessel {

const Sentinel errUpdateHandoffStarted{"update handoff started"};

namespace {

constexpr std::string_view kTag = "parent";
constexpr std::string_view kHelperWord = "--apply-update-helper";

void logParent(const Os& os, const std::string& message) { updateLog(os, kTag, message); }

// The extension of the path's last element, dot included; "" when it has none.
std::string extensionOf(const std::string& path) {
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

std::string resolveLinks(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

std::string workingDirectory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// Truncation only fails for reasons that another try will not mend, except
// an interrupting signal.
void emptyLog(const Os& os) {
  const std::string path = updateLogPath(os);
  while (::truncate(path.c_str(), 0) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::string updateHelpersDir(const Env& env) {
  return joinPath(tempDirectory(env), kUpdateHelpersDirName);
}

Result<std::string> createUpdateHelperExecutable(const Env& env, Files& files, const std::string& currentExecutable,
                                                 std::string_view targetVersion) {
  Result<FileStatus> status = files.stat(currentExecutable);
  if (!status) return status.error();
  std::string version(targetVersion);
  for (char& c : version) {
    if (c == '/') c = '-';
  }
  // Both levels must be ours alone: whoever can change either could swap
  // the copy for their own program before we start it.
  const std::string helpers = updateHelpersDir(env);
  const std::string dir = joinPath(helpers, version);
  if (Error err = ensurePrivateDir(helpers); err) return err;
  if (dir != helpers) {
    if (Error err = ensurePrivateDir(dir); err) return err;
  }
  const std::string copy = joinPath(dir, std::string(kUpdateHelperCopyName) + extensionOf(currentExecutable));
  // A copy in a temporary directory must never run with raised rights.
  if (Error err = files.copyFile(currentExecutable, copy, status->mode & 0777); err) return err;
  return copy;
}

std::optional<std::vector<std::string>> selectRestartArgs(const std::vector<std::string>& processArgs) {
  if (processArgs.empty()) return std::nullopt;
  std::vector<std::string> selected;
  for (const std::string& arg : processArgs) {
    std::string_view trimmed = trimSpace(arg);
    if (trimmed.empty() || equalFoldASCII(trimmed, kHelperWord)) continue;
    selected.push_back(arg);
  }
  return selected;
}

std::optional<std::vector<std::string>> currentRestartArgs() {
  std::optional<std::string> cmdline = readRegularFile("/proc/self/cmdline", size_t{1} << 20);
  std::vector<std::string> args;
  if (cmdline) {
    size_t start = 0;
    for (size_t nul; (nul = cmdline->find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(cmdline->substr(start, nul - start));
    }
  }
  if (!args.empty()) args.erase(args.begin());  // the program path
  return selectRestartArgs(args);
}

Error launchUpdateHelper(const Os& os, const Config& cfg, std::string_view statusEndpoint,
                         const preparedUpdate& prepared) {
  emptyLog(os);
  logParent(os, "=== launchUpdateHelper START === target version=" + prepared.version +
                    " prepared.file=" + redactPathForLog(prepared.filePath));

  Result<std::string> executable = os.host.executablePath();
  if (!executable) {
    logParent(os, "cannot determine current executable: " + executable.error().message());
    return executable.error();
  }
  logParent(os, "currentExecutable=" + redactPathForLog(*executable));
  const std::string target = resolveLinks(*executable);
  const std::string workingDir = workingDirectory();

  std::optional<std::vector<std::string>> restartArgs = currentRestartArgs();
  Result<std::string> restartJSON = encodeJSON(restartArgs ? Json(*restartArgs) : Json(nullptr));
  if (!restartJSON) return restartJSON.error();

  std::string program = target;
  if (Result<std::string> copy = createUpdateHelperExecutable(os.env, os.files, target, prepared.version); copy) {
    program = *copy;
  } else {
    logParent(
        os, "createUpdateHelperExecutable failed: " + copy.error().message() + " (falling back to current executable)");
  }

  const std::vector<std::string> args = {
      std::string(kHelperWord),
      "--target",
      target,
      "--source",
      prepared.filePath,
      "--current-version",
      cfg.Version,
      "--target-version",
      prepared.version,
      "--status-endpoint",
      std::string(statusEndpoint),
      "--working-dir",
      workingDir,
      "--restart-args-json",
      *restartJSON,
  };
  logParent(os, "about to spawn helper: " + redactPathForLog(program));
  if (Error err = startDetachedProcess(os, program, workingDir, args); err) {
    logParent(os, "startDetachedProcess FAILED: " + err.message());
    return err;
  }
  logParent(os, "helper spawned; parent will now exit and release file locks");
  return Error();
}

Error installPreparedUpdate(const Os& os, HTTPClient& client, std::string_view statusEndpoint, const Config& cfg,
                            const preparedUpdate& prepared) {
  logParent(os, "installPreparedUpdate called; prepared.version=" + prepared.version +
                    " prepared.filePath=" + prepared.filePath);
  if (Error err = reportUpdateStatus(os.clock, client, statusEndpoint, cfg, cfg.Version, prepared.version, "installing",
                                     100, 1, "", false);
      err) {
    return err;
  }
  Error launchErr = launchUpdateHelper(os, cfg, statusEndpoint, prepared);
  if (!launchErr) return errUpdateHandoffStarted;
  ignoreError(reportUpdateStatus(os.clock, client, statusEndpoint, cfg, cfg.Version, prepared.version, "failed", -1, 1,
                                 launchErr.message(), false));  // best effort: the launch error is what counts
  return launchErr;
}

}  // namespace tessel
