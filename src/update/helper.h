// The update helper: the second mode of the executable, started by the
// update handoff (update/handoff.h) with "--apply-update-helper" and the
// command line of update/helper_args.h. It replaces the agent's executable
// with the downloaded update and starts the agent again:
//
//   report "installing", wait 3 s for the agent to end, rename the target to
//   TARGET.bak (retrying up to 120 s while the ending agent still holds it),
//   copy the download to the target with the old file's mode, report
//   "restarting", start the agent by the restart mode (update/restart.h),
//   remove the download, report "succeeded", status 0.
//
// Files afterwards:
//   success         the new executable at the target, the old one at .bak,
//                   the download removed
//   move failed     the old executable at the target, no .bak, download kept
//   rolled back     the old executable at the target, no .bak, download kept
//   restore failed  nothing at the target, .bak wherever the restore left it
// On a failure after the move the old file is put back and restarted
// ("rolled_back"); when that repair fails too, or the move itself failed,
// the report is "failed" with the joint error text. Every failure ends with
// status 1. Every report carries "rollback_available": true; a report that
// does not arrive changes nothing in the swap.
//
// Every step is logged with the tag "helper". Time and every file and process
// step go through os (clock, files, processes), so tests drive the failure paths and the
// 120 s of retries without waiting. One thread, strictly sequential.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"

namespace tessel {

inline constexpr std::chrono::seconds kHelperParentExitPause{3};
inline constexpr std::chrono::seconds kMoveToBackupTimeout{120};

// args are those after "--apply-update-helper". The configuration is loaded
// from os and build like the agent's. Gives the exit status, 0 or 1.
int runUpdateHelper(Os& os, const BuildSettings& build, const std::vector<std::string>& args);

// Removes any old backupPath, then renames targetPath to backupPath: at once,
// then after 300 ms, growing by 50 ms up to 750 ms between tries, until a try
// fails after `timeout` has passed: "timed out moving current executable to
// backup: %w" with the last rename error.
Error moveCurrentExecutableToBackup(Clock& clock, Files& files, const std::string& targetPath,
                                    const std::string& backupPath, std::chrono::milliseconds timeout);

// Removes whatever is at targetPath and renames backupPath back there; the
// error of reading the backup's status (the link itself, should it be one:
// the rename moves that) or of the rename.
Error restoreBackup(Files& files, const std::string& targetPath, const std::string& backupPath);

}  // namespace tessel
