#include "update/helper.h"

#include <iostream>

#include "base/format.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "hub/http_client.h"
#include "update/helper_args.h"
#include "update/restart.h"
#include "update/status_report.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstRetryDelay{300};
constexpr milliseconds kRetryDelayStep{50};
constexpr milliseconds kMaxRetryDelay{750};
constexpr std::chrono::seconds kHelperHTTPTimeout{10};

void logHelper(const Os& os, const std::string& message) { updateLog(os, "helper", message); }

Error report(const Os& os, HTTPClient& client, const Config& cfg, const updateHelperConfig& helperCfg,
             std::string_view state, int progress, const std::string& errText) {
  return reportUpdateStatus(os.clock, client, helperCfg.StatusEndpoint, cfg, helperCfg.CurrentVersion,
                            helperCfg.TargetVersion, state, progress, 1, errText, /*rollbackAvailable=*/true);
}

Error restart(const Os& os, const Config& cfg, const updateHelperConfig& helperCfg) {
  return startReplacementProcess(os, cfg, helperCfg.TargetPath, helperCfg.WorkingDir, helperCfg.RestartArgs);
}

// The old executable never left the target: only a restart is needed.
void recoverFromFailedMove(const Os& os, const Config& cfg, const updateHelperConfig& helperCfg, HTTPClient& client,
                           const Error& moveErr) {
  logHelper(os, "moveCurrentExecutableToBackup FAILED: " + moveErr.message());
  std::string text = moveErr.message();
  if (Error err = restart(os, cfg, helperCfg); err) {
    logHelper(os, "restart of original after move-fail ALSO FAILED: " + err.message());
    text += "; restart failed: " + err.message();
  } else {
    logHelper(os, "restart of original after move-fail OK");
  }
  ignoreError(report(os, client, cfg, helperCfg, "failed", -1, text));  // best effort
}

// Starts the restored old executable by the restart mode and reports
// "rolled_back" with errPrefix, or "failed" with errPrefix + "; rollback
// restart failed: " + the start error.
void restartAfterRollback(const Os& os, const Config& cfg, const updateHelperConfig& helperCfg, HTTPClient& client,
                          const std::string& errPrefix) {
  logHelper(os, "attempting restart after rollback");
  if (Error err = restart(os, cfg, helperCfg); err) {
    logHelper(os, "restart after rollback FAILED: " + err.message());
    ignoreError(report(os, client, cfg, helperCfg, "failed", -1,
                       errPrefix + "; rollback restart failed: " + err.message()));  // best effort
    return;
  }
  logHelper(os, "restart after rollback OK");
  ignoreError(report(os, client, cfg, helperCfg, "rolled_back", -1, errPrefix));  // best effort
}

// A step after the move failed: the old executable goes back and is
// restarted.
void rollBack(const Os& os, const Config& cfg, const updateHelperConfig& helperCfg, HTTPClient& client,
              const std::string& backupPath, const std::string& stepText, bool logRestoreFailure) {
  if (Error err = restoreBackup(os.files, helperCfg.TargetPath, backupPath); err) {
    if (logRestoreFailure) logHelper(os, "restoreBackup ALSO FAILED: " + err.message());
    ignoreError(report(os, client, cfg, helperCfg, "failed", -1,
                       stepText + "; restore failed: " + err.message()));  // best effort
    return;
  }
  restartAfterRollback(os, cfg, helperCfg, client, stepText);
}

}  // namespace

Error moveCurrentExecutableToBackup(Clock& clock, Files& files, const std::string& targetPath,
                                    const std::string& backupPath, milliseconds timeout) {
  ignoreError(files.remove(backupPath));  // usually not there; a stale one must go
  const auto deadline = clock.monotonic() + timeout;
  milliseconds delay = kFirstRetryDelay;
  for (;;) {
    Error err = files.rename(targetPath, backupPath);
    if (!err) return Error();
    if (clock.monotonic() > deadline) return wrap("timed out moving current executable to backup", err);
    clock.sleepFor(delay);
    if (delay < kMaxRetryDelay) delay += kRetryDelayStep;
  }
}

Error restoreBackup(Files& files, const std::string& targetPath, const std::string& backupPath) {
  ignoreError(files.remove(targetPath));  // a partial or new file may be there, or nothing
  if (Result<FileStatus> status = files.stat(backupPath); !status) return status.error();
  return files.rename(backupPath, targetPath);
}

int runUpdateHelper(Os& os, const BuildSettings& build, const std::vector<std::string>& args) {
  logHelper(os, "=== runUpdateHelper START (args=" + listText(args) + ") ===");
  Result<updateHelperConfig> parsed = parseUpdateHelperConfig(args);
  if (!parsed) {
    logHelper(os, "parseUpdateHelperConfig FAILED: " + parsed.error().message());
    return 1;
  }
  const updateHelperConfig& helperCfg = *parsed;
  logHelper(os, "parsed config: target=" + redactPathForLog(helperCfg.TargetPath) +
                    " source=" + redactPathForLog(helperCfg.SourcePath) + " current=" + helperCfg.CurrentVersion +
                    " target-version=" + helperCfg.TargetVersion +
                    " statusEndpoint=[redacted-url] workingDir=" + redactPathForLog(helperCfg.WorkingDir));

  // The helper's standard streams are the null device when the agent starts
  // it; the loader's warnings matter only when it is run by hand.
  Result<Config> loaded = loadConfig(os, build, std::cout, std::cerr);
  if (!loaded) {
    logHelper(os, "loadConfig FAILED: " + loaded.error().message());
    return 1;
  }
  const Config& cfg = *loaded;
  logHelper(os, "loadConfig OK: hubURL=[redacted] agentKey=" + maskAgentKey(cfg.AgentKey));

  Result<std::shared_ptr<HTTPClient>> made =
      newHTTPClient(kHelperHTTPTimeout, cfg.CACertFile, httpClientOptionsFor(cfg));
  if (!made) {
    logHelper(os, "newHTTPClient FAILED: " + made.error().message());
    return 1;
  }
  HTTPClient& client = **made;

  const std::string backupPath = helperCfg.TargetPath + ".bak";
  logHelper(os, "backupPath=" + backupPath);

  if (Error err = report(os, client, cfg, helperCfg, "installing", 100, ""); err) {
    logHelper(os, "reportUpdateStatus(installing) error (non-fatal): " + err.message());
  }

  logHelper(os, "waiting 3s for parent to fully exit before rename attempt");
  os.clock.sleepFor(kHelperParentExitPause);

  logHelper(os, "about to rename target -> backup (this will block until parent releases the lock, up to 120s)");
  if (Error err =
          moveCurrentExecutableToBackup(os.clock, os.files, helperCfg.TargetPath, backupPath, kMoveToBackupTimeout);
      err) {
    recoverFromFailedMove(os, cfg, helperCfg, client, err);
    return 1;
  }
  logHelper(os, "rename target -> backup OK");

  // The new executable gets the old one's permission bits, not the
  // download's, and never set-id bits. The backup is the file just renamed
  // (the handoff passes the target with links resolved), so its own status
  // is the one wanted; links are not followed.
  Result<FileStatus> backup = os.files.stat(backupPath);
  if (!backup) {
    logHelper(os, "cannot read status of backup file: " + backup.error().message());
    rollBack(os, cfg, helperCfg, client, backupPath, backup.error().message(), false);
    return 1;
  }
  if (Result<FileStatus> source = os.files.stat(helperCfg.SourcePath); !source) {
    logHelper(os, "cannot read status of source file: " + source.error().message());
    rollBack(os, cfg, helperCfg, client, backupPath, source.error().message(), false);
    return 1;
  }

  logHelper(os, "copying source -> target");
  if (Error err = os.files.copyFile(helperCfg.SourcePath, helperCfg.TargetPath, backup->mode & 0777); err) {
    logHelper(os, "copyFile FAILED: " + err.message());
    rollBack(os, cfg, helperCfg, client, backupPath, err.message(), /*logRestoreFailure=*/true);
    return 1;
  }
  logHelper(os, "copy source -> target OK");
  if (Error err = report(os, client, cfg, helperCfg, "restarting", 100, ""); err) {
    logHelper(os, "reportUpdateStatus(restarting) error (non-fatal): " + err.message());
  }

  logHelper(os, "starting replacement process");
  if (Error err = restart(os, cfg, helperCfg); err) {
    logHelper(os, "startReplacementProcess FAILED: " + err.message());
    rollBack(os, cfg, helperCfg, client, backupPath, err.message(), false);
    return 1;
  }
  logHelper(os, "replacement process started OK");
  ignoreError(os.files.remove(helperCfg.SourcePath));                     // a leftover download does no harm
  ignoreError(report(os, client, cfg, helperCfg, "succeeded", 100, ""));  // the new agent runs either way
  logHelper(os, "=== runUpdateHelper SUCCESS ===");
  return 0;
}

}  // namespace tessel
