// The figures of a process's /proc/PID/stat line that the agent reports about
// itself and the footprint benchmark measures: CPU time in user and kernel
// mode, the start time after boot and the time spent waiting for block I/O,
// all in clock ticks (sysconf(_SC_CLK_TCK) per second). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

struct processStat {
  uint64_t utime = 0, stime = 0, startTime = 0, blkioTicks = 0;
};

// Reads the first line of text, "pid (comm) state ppid ...". comm may hold
// blanks and parentheses, so the fields are counted from the last ')'. None
// when a field up to the block I/O time (field 42) is missing or is not a
// whole unsigned number.
std::optional<processStat> parseProcessStat(std::string_view text);

}  // namespace tessel
