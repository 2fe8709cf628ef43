// Time stamps: as the hub reads them (UTC, RFC 3339, whole seconds, the zone
// written as Z: "2025-03-01T12:00:05Z"), and the local time people read on a
// console ("14:03:59") and in the diagnostic log. Pure apart from reading the
// local zone; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace tessel {

// The second that holds t: fractions are cut toward the past, also before
// 1970.
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

// What a local time text shows besides the clock time.
struct LocalTimeParts {
  bool date = false;          // "YYYY-MM-DD " in front
  bool milliseconds = false;  // ".mmm" behind, cut toward the past, never rounded
};

// The local time of t as HH:MM:SS on a 24-hour clock, with the parts asked
// for: "14:03:59" on the console, "2025-03-01 14:03:59.250" in the log. Every
// field is zeros ("00:00:00", "0000-00-00 00:00:00.000") when the local time
// cannot be worked out.
std::string localClockText(std::chrono::system_clock::time_point t, LocalTimeParts parts = {});

}  // namespace tessel
