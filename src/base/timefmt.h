// Time stamps: as the hub reads them (UTC, RFC 3339, whole seconds, the zone
// written as Z: "2025-03-01T12:00:05Z"), and the local clock time people read
// on a console ("14:03:59"). Pure apart from reading the local zone; safe from
// any thread.
#pragma once

#include <chrono>
#include <string>

namespace tessel {

// The second that holds t: fractions are cut toward the past, also before
// 1970.
std::string formatRFC3339UTC(std::chrono::system_clock::time_point t);

// The local time of t as HH:MM:SS on a 24-hour clock; "00:00:00" when the
// local time cannot be worked out.
std::string localClockText(std::chrono::system_clock::time_point t);

}  // namespace tessel
