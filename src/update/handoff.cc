#include "update/handoff.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "base/file_digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/text.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "update/failed_updates.h"
#include "update/private_dir.h"
#include "update/spawn.h"
#include "update/staging.h"
#include "update/status_report.h"

namespace tessel {

const Sentinel errUpdateHandoffStarted{"update handoff started"};
const Sentinel errHelperAtWork{"an update helper is already at work"};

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

// A start refused because the file may not be run from where it lies (a
// file system mounted noexec, a policy): another place may do.
bool refusedToRun(const Error& err) {
  const std::string text = err.message();
  for (int code : {EACCES, EPERM}) {
    if (text.ends_with(std::string(": ") + std::strerror(code))) return true;
  }
  return false;
}

// Runs the staged file with the version word; the version it prints.
Result<std::string> preflight(const Os& os, const std::string& staged) {
  std::string path = os.env.get("PATH");
  if (path.empty()) path = "/usr/sbin:/usr/bin:/sbin:/bin";
  const std::vector<std::string> environment = {"PATH=" + path};
  auto fail = [](const std::string& why) { return newError("the new executable does not start: " + why); };
  Result<commandRun> ran = os.processes.run(staged, {"--version"}, &environment, kPreflightTimeout);
  if (!ran) return fail(ran.error().message());
  if (ran->TimedOut) {
    return fail("no answer to --version within " + std::to_string(kPreflightTimeout.count()) + " s");
  }
  if (ran->Signal != 0) return fail("killed by signal " + std::to_string(ran->Signal));
  if (ran->Status != 0) return fail("--version exited with status " + std::to_string(ran->Status));
  std::optional<std::string> version = versionFromVersionOutput(ran->Output);
  if (!version) return fail("--version printed no version");
  return *version;
}

}  // namespace

Result<stagedUpdate> stageUpdate(const Os& os, const Config& cfg, const std::string& target,
                                 const preparedUpdate& prepared) {
  if (updateInProgress(os, target)) return Error(errHelperAtWork);
  Result<FileStatus> status = os.files.stat(target);
  if (!status) return status.error();
  const std::string staged = stagedPathFor(target);
  // Beside the target, so that the helper's swap is one rename; never with
  // raised rights.
  if (Error err = os.files.copyFile(prepared.filePath, staged, status->mode & 0777); err) return err;
  auto discard = [&](Error err) {
    ignoreError(os.files.remove(staged));  // best effort; the error says what went wrong
    return err;
  };
  Result<std::string> digest = fileSHA256Hex(staged);
  if (!digest) return discard(digest.error());
  if (*digest != prepared.checksum) {
    return discard(newError("staged copy " + staged + " does not match the verified digest"));
  }
  Result<std::string> version = preflight(os, staged);
  if (!version) return discard(version.error());
  // Any file ever signed passes the signature, whatever version the hub
  // calls it: the file's own word decides.
  Error refused;
  if (!sameVersionText(*version, prepared.version)) {
    refused = newError("announced version " + quote(prepared.version) + " but the file reports " + quote(*version));
  } else {
    refused = checkUpdateVersion(cfg.Version, *version, cfg.AllowUpdateDowngrade);
  }
  if (refused) {
    ignoreError(os.files.remove(prepared.filePath));  // a file that lies about itself is not kept either
    return discard(refused);
  }
  return stagedUpdate{staged, *version};
}

std::string updateHelpersDir(const Env& env) { return joinPath(tempDirectory(env), kUpdateHelpersDirName); }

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
  Result<std::string> claimed = claimPrivateDir(updateHelpersDir(env));
  if (!claimed) return claimed.error();
  const std::string& helpers = *claimed;
  const std::string dir = joinPath(helpers, version);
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
  rotateLog(os);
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

  Result<stagedUpdate> staged = stageUpdate(os, cfg, target, prepared);
  if (!staged) {
    logParent(os, "stageUpdate FAILED: " + staged.error().message());
    return staged.error();
  }
  logParent(os, "staged " + redactPathForLog(staged->Path) + " (it reports version " + staged->ReportedVersion + ")");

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
      staged->Path,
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
  Error err = startDetachedProcess(os, program, workingDir, args).error();
  if (err && program != target && refusedToRun(err)) {
    // A TMPDIR mounted noexec: the target's own directory allows running.
    logParent(os,
              "helper copy cannot be started (" + err.message() + "); starting the helper from the current executable");
    ignoreError(os.files.remove(program));  // of no use
    program = target;
    err = startDetachedProcess(os, program, workingDir, args).error();
  }
  if (err) {
    logParent(os, "startDetachedProcess FAILED: " + err.message());
    ignoreError(os.files.remove(staged->Path));  // no helper will take it
    return err;
  }
  // The helper works from the staged file; the download is of no further use.
  ignoreError(os.files.remove(prepared.filePath));
  logParent(os, "helper spawned; parent will now exit and release file locks");
  return Error();
}

Error installPreparedUpdate(const Os& os, HTTPClient& client, std::string_view statusEndpoint, const Config& cfg,
                            const preparedUpdate& prepared) {
  logParent(os, "installPreparedUpdate called; prepared.version=" + prepared.version +
                    " prepared.filePath=" + prepared.filePath);
  // A helper still at work (in its watch or its probation after an update)
  // carries that update on; this one waits for it, and the hub hears nothing
  // of it yet.
  if (Result<std::string> self = os.host.executablePath(); self && updateInProgress(os, resolveLinks(*self))) {
    logParent(os, "an update helper is at work; the update waits for it");
    return errHelperAtWork;
  }
  if (Error err = reportUpdateStatus(os.clock, client, statusEndpoint, cfg, cfg.Version, prepared.version, "installing",
                                     100, 1, "", false);
      err) {
    return err;
  }
  Error launchErr = launchUpdateHelper(os, cfg, statusEndpoint, prepared);
  if (!launchErr) return errUpdateHandoffStarted;
  // A helper at work (the service was restarted while it paused) carries the
  // update on and reports how it ends: nothing failed here.
  if (is(launchErr, errHelperAtWork)) return launchErr;
  // Not again at the next heartbeat: the same file would fail the same way.
  recordFailedUpdate(os, prepared.version, prepared.checksum, /*verified=*/true);
  ignoreError(reportUpdateStatus(os.clock, client, statusEndpoint, cfg, cfg.Version, prepared.version, "failed", -1, 1,
                                 launchErr.message(), false));  // best effort: the launch error is what counts
  return launchErr;
}

}  // namespace tessel
