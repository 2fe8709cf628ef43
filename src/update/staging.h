// The files of a self-update beside the agent's executable, and the start
// mark by which the update helper knows that a newly started agent came up.
//
// Beside the target (the executable, links resolved):
//   TARGET.staged       the verified update, copied there by the agent before
//                       the handoff (through TARGET.staged.part); the helper
//                       renames it over the target in one step
//   TARGET.bak          the replaced executable: a second name of the old
//                       file (made through TARGET.bak.part), renamed back
//                       over the target to roll back
// A helper at work holds an exclusive lock (flock(2), gone with the helper)
// on "skarvo-tessel.update-lock" in the state directory, from before the swap
// until its watch is over, so that an agent started meanwhile, by a service
// manager or by the helper itself, neither removes the helper's files nor
// stages another update. The file is the agent's own (mode 600, opened
// read-write): no other user can hold the lock and so hold updates back.
//
// The start mark "skarvo-tessel.started" in the state directory holds the pid
// and version of the last agent that started; the helper's health watch
// takes a new agent as up only once the mark names its pid.
//
// No state; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/os.h"

namespace tessel {

inline constexpr const char* kStagedSuffix = ".staged";
inline constexpr const char* kBackupSuffix = ".bak";
inline constexpr const char* kStartMarkFileName = "skarvo-tessel.started";
inline constexpr const char* kUpdateLockFileName = "skarvo-tessel.update-lock";

inline std::string stagedPathFor(std::string_view target) { return std::string(target) + kStagedSuffix; }
inline std::string backupPathFor(std::string_view target) { return std::string(target) + kBackupSuffix; }

// The helper's hold on the update lock: released when this goes (or the
// process ends, however it ends).
using updateLock = FileLock;

// Takes the lock for an update of target, making the state directory when
// missing. Fails with the state directory's error, "lock PATH: ..." when the
// lock file cannot be opened (Files::lockFile), and "another update helper
// is working on TARGET" when the lock is held.
Result<updateLock> lockForUpdate(const Os& os, const std::string& target);

// Whether a helper holds the lock for an update of target.
bool updateInProgress(const Os& os, const std::string& target);

// What an interrupted update may have left, removed at the agent's start:
// target's staged file and the temporary names beside it, the helper copies
// under TMPDIR and the downloads (the agent keeps no download across a
// restart). The downloads and helpers directories are emptied only when they
// are private to us (update/private_dir.h). Nothing is touched while a
// helper is at work. Each removal is logged with the tag "main".
void removeUpdateLeftovers(const Os& os, const std::string& target);

// What became of a new agent's heartbeats, as it records them in its start
// mark for the update helper that watches it.
struct heartbeatRecord {
  enum class Outcome {
    kPending,       // no heartbeat attempt has ended yet
    kDelivered,     // the hub answered with a 2xx status
    kAnswered,      // the hub answered with another status
    kNotDelivered,  // no answer: Error says why
  };
  Outcome Kind = Outcome::kPending;
  int Status = 0;      // kDelivered, kAnswered
  std::string Reason;  // kAnswered: the status line, "400 Bad Request"
  std::string Error;   // kNotDelivered

  bool answered() const { return Kind == Outcome::kDelivered || Kind == Outcome::kAnswered; }
};

struct startMark {
  int Pid = 0;
  std::string Version;
  // Absent in the marks of versions that do not record their heartbeats.
  std::optional<heartbeatRecord> Heartbeat;
};

// Writes {"heartbeat":{...},"pid":N,"version":V} to the state directory's
// start mark, replaced whole. The record's members: "outcome" ("pending",
// "delivered", "answered", "not_delivered"), "status" (answered ones),
// "reason" (answered with another status), "error" (not delivered). Fails
// when the state directory cannot be made or written.
Error writeStartMark(const Os& os, std::string_view version, const heartbeatRecord& heartbeat = {});

// Writes the mark again with heartbeat, only when it still names this
// process (another agent started since owns it then).
Error recordHeartbeatInStartMark(const Os& os, std::string_view version, const heartbeatRecord& heartbeat);

// The start mark, or nothing when it is missing or unreadable. A heartbeat
// record that cannot be read counts as pending.
std::optional<startMark> readStartMark(const Os& os);

}  // namespace tessel
