// The memory of updates that failed to install or were rolled back, so that
// a hub announcing the same file again does not drive the host through one
// install after another. A version with the same digest is held back for an
// hour after its first failure, then two, four, ... up to a day between
// tries; a different digest of that version is a different file and is tried
// at once.
//
// Kept in the state directory as "skarvo-tessel.failed-updates" (JSON,
// replaced whole on every change), so the old agent that a rollback restarts
// knows it; at most kMaxFailedUpdates records, the oldest dropped first.
// Written by the agent (a staged file that fails its checks, a helper that
// cannot start) and by the update helper (a swap that fails or is rolled
// back).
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
inline constexpr size_t kMaxFailedUpdates = 16;
inline constexpr std::chrono::hours kFirstHoldBack{1};
inline constexpr std::chrono::hours kLongestHoldBack{24};

struct failedUpdate {
  std::string Version;  // normalised (update/version_order.h)
  std::string SHA256;   // lower-case hexadecimal, as announced
  int64_t Failures = 0;
  std::chrono::system_clock::time_point FailedAt;
  std::chrono::system_clock::time_point RetryAfter;
};

// Notes one more failure of version with digest sha256, at os.clock's now.
// A failure to write is logged (tag "runner") and otherwise ignored.
void recordFailedUpdate(const Os& os, std::string_view version, std::string_view sha256);

// The record of version with digest sha256 while it is held back (now before
// its RetryAfter); nothing otherwise.
std::optional<failedUpdate> heldBackUpdate(const Os& os, std::string_view version, std::string_view sha256);

}  // namespace tessel
