// The update helper: the second mode of the executable, started by the
// update handoff (update/handoff.h) with "--apply-update-helper" and the
// command line of update/helper_args.h. It replaces the agent's executable
// with the staged update (update/staging.h) and starts the agent again:
//
//   report "installing", wait 3 s for the agent to end, give the target a
//   second name TARGET.bak (a hard link, or a copy where links are refused),
//   rename the staged file over the target, report "restarting", start the
//   agent by the restart mode (update/restart.h), watch it for the health
//   window, report "succeeded", stay for the probation, status 0.
//
// The target path holds a complete executable at every instant, old or new,
// whenever the helper is killed; rollback is one rename of TARGET.bak over
// it. The health watch (Config::UpdateHealthWindowSec, 30 s by default)
// counts the new agent healthy when, at the end of the window, it still runs
// (exec: the process started; systemd: the unit active with a new main
// process, which may change by a person's restart but not by a crash), its
// start mark names it, and the hub heard it: the new version records in its
// start mark what became of its heartbeats (update/staging.h). A heartbeat
// answered 2xx is healthy; one answered with another status is not (the hub
// refuses it); none that ended within the window is not; one not delivered
// is not when the helper's own "restarting" report got an answer from the
// hub the new version heartbeats to first (the hub was there for us), and
// is healthy when the helper could not reach that hub either (the hub is
// down: no fault of the new version). A mark without a heartbeat record (a
// version that does not write one) is judged on running alone. Otherwise
// the old executable goes back and is restarted ("rolled_back" with the
// reason); under systemd at once when the new version's unit has failed or
// waits for its automatic restart.
//
// The probation (Config::UpdateProbationSec, 600 s by default, 0: none):
// after "succeeded" the helper stays, holding the update lock (a newer
// update waits), and looks every 5 s. The new version is rolled back as
// above ("rolled_back", the back-off record written) when, in exec mode, its
// process ends other than by a stop (exit status 0), or under systemd when
// the unit restarted it twice by itself or has failed. A person's stop ends
// the probation quietly; so does a target that no longer holds the file this
// update installed (a package upgrade put another there).
//
// Under systemd the helper asks the unit's state before it restarts it and
// while it watches: a unit that restarts by itself (Restart=always) and is
// inactive all the same was stopped by a person, and stays stopped (before
// the swap: nothing is swapped, "failed"; during the watch: the old file
// goes back, "rolled_back"). A helper that finds another at work on the
// same target leaves the update to it and reports nothing.
//
// Files afterwards:
//   success         the new executable at the target, the old one at .bak
//   swap not made   the old executable at the target, staged file removed
//                   (.bak replaced only when the failure came after it)
//   rolled back     the old executable at the target, no .bak
//   restore failed  the new executable at the target, .bak kept
// When the repair fails too, or nothing could be swapped, the report is
// "failed" with the joint error text. Every failure, and a rollback in the
// probation, ends with status 1. Every report carries "rollback_available":
// true; a report that does not arrive changes nothing in the swap. The
// helper's own copy below TMPDIR is removed when it ends.
//
// Every step is logged with the tag "helper". Time and every file and process
// step go through os, so tests drive the failure paths and the watch without
// waiting. One thread, strictly sequential.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/os.h"
#include "config/config.h"

namespace tessel {

inline constexpr std::chrono::seconds kHelperParentExitPause{3};
// What the helper asks systemd about the agent's unit: "systemctl show
// --property=" these.
inline constexpr const char* kUnitShowProperties =
    "Restart,ActiveState,SubState,MainPID,NRestarts,ExecMainStartTimestampMonotonic,ExecMainCode,ExecMainStatus";

// args are those after "--apply-update-helper". The configuration is loaded
// from os and build like the agent's. Gives the exit status, 0 or 1.
int runUpdateHelper(Os& os, const BuildSettings& build, const std::vector<std::string>& args);

// Makes backupPath a second name of targetPath (through backupPath +
// ".part" and a rename, so an older backup is replaced whole), or a copy of
// it where the file system refuses links (then *copied, when given, is set).
// targetPath is never touched.
Error backupCurrentExecutable(Files& files, const std::string& targetPath, const std::string& backupPath,
                              bool* copied = nullptr);

// Renames backupPath over targetPath in one step and flushes the directory;
// the error of reading the backup's status (the link itself, should it be
// one: the rename moves that) or of the rename.
Error restoreBackup(Files& files, const std::string& targetPath, const std::string& backupPath);

}  // namespace tessel
