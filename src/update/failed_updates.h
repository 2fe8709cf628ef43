// The memory of update files that failed, so that a hub announcing the same
// file again does not drive the host through one download or install after
// another. A file is known by its SHA-256 digest alone: the version text is
// the hub's to choose, so relabelling a file changes nothing. A digest is
// held back for an hour after its first failure, then two, four, ... up to a
// day between tries; any other digest is another file and is tried at once.
//
// Two kinds of failure are noted:
//   - verified: the file passed its digest and signature and then failed to
//     install or was rolled back. The hub can make no more of these than it
//     has signed builds.
//   - unverified: the download itself failed (HTTP status, size, free space,
//     a stalled or cut transfer, a digest or signature that does not match),
//     keyed by the announced digest, which the hub chooses freely. At most
//     kMaxUnverifiedInForce of them are held at once; with that many in
//     force, every download not yet known is held back until the first of
//     them expires, so a hub cannot buy one more download per made-up
//     digest.
// A record still in force is never dropped; expired ones are kept (the next
// failure of the file then waits longer) until kMaxKeptExpired of them, the
// oldest dropped first.
//
// Kept in the state directory as "skarvo-tessel.failed-updates" (JSON,
// replaced whole on every change), so the old agent that a rollback restarts
// knows it. A file there that cannot be read (damaged, too large, not a
// regular file) holds every update back rather than none: it may have held
// any record. A damaged regular file stops holding once it is a day older
// than its last change (every record in it has expired by then) and is
// replaced by the next record; anything else there holds until someone
// removes it. Written by the agent (a failed download, a staged file that
// fails its checks, a helper that cannot start) and by the update helper (a
// swap that fails or is rolled back).
//
// No state in memory; the file is read and written whole. Two writers at the
// same moment (the helper and a restarted agent) are not expected; should it
// happen, one record is lost, which costs one more try.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/os.h"

namespace tessel {

inline constexpr const char* kFailedUpdatesFileName = "skarvo-tessel.failed-updates";
inline constexpr size_t kMaxUnverifiedInForce = 64;
inline constexpr size_t kMaxKeptExpired = 64;
inline constexpr std::chrono::hours kFirstHoldBack{1};
inline constexpr std::chrono::hours kLongestHoldBack{24};

struct failedUpdate {
  std::string Version;  // normalised (update/version_order.h), as last announced; shown only
  std::string SHA256;   // lower-case hexadecimal: the key
  bool Verified = false;
  int64_t Failures = 0;
  std::chrono::system_clock::time_point FailedAt;
  std::chrono::system_clock::time_point RetryAfter;
  // Set when the update is held for a reason other than its own failure:
  // the record file cannot be read, or too many downloads failed. Says why
  // and, for the file, how to clear it.
  std::string Why;
};

// Notes one more failure of the file with digest sha256 (announced as
// version), at os.clock's now. A failure to write is logged (tag "runner")
// and otherwise ignored.
void recordFailedUpdate(const Os& os, std::string_view version, std::string_view sha256, bool verified);

// What holds back the file with digest sha256 now: its own record while in
// force (now before its RetryAfter), or a record with Why set (an
// unreadable record file; too many unverified failures in force, for a
// digest without a record). Nothing when it may be tried.
std::optional<failedUpdate> heldBackUpdate(const Os& os, std::string_view sha256);

}  // namespace tessel
