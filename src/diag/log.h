// The diagnostic log "skarvo-tessel.log": a plain-text file written line by
// line by the agent and by the update helper, for the update path and a few
// other events. Nothing here is shown on the console.
//
// Each line is "[YYYY-MM-DD HH:MM:SS.mmm] [tag] [pid=N] message\n" in local
// time (milliseconds cut, not rounded), with the message passed through
// sanitizeSensitiveText (diag/redact.h). Callers build the message themselves
// with quote() and listText() (base/format.h).
//
// The file is opened for each line, appended to with one write of the whole
// line and closed again; no handle stays open, so a truncation by the update
// handoff or lines from the other process simply come before the next line.
// Writing never fails visibly: any failure loses the line and nothing else.
//
// No state and no lock: updateLog may be called from every thread at once;
// the append of one whole line keeps concurrent lines apart.
#pragma once

#include <string>
#include <string_view>

#include "base/os.h"

namespace tessel {

inline constexpr const char* kLogFileName = "skarvo-tessel.log";

// Where the next line goes, worked out anew on every call:
//   1. the state directory (config/link_code.h), created with its parents,
//      when the log file there can be opened for appending;
//   2. else the executable's directory, when the log file there can be opened;
//   3. else TMPDIR, or "/tmp" when it is empty; this one is not tried.
// The trial opens create the (empty) file. Never fails.
//
// In every candidate the file is opened without following a symbolic link,
// without blocking (a FIFO), and used only when it is a regular file. Where
// others control the directory (othersControlDirectory, config/link_code.h)
// it must also belong to the effective user and have one link; a candidate
// whose file fails these checks counts as not openable. So nothing planted
// in the directory redirects our lines to another file or blocks us.
std::string updateLogPath(const Os& os);

// Appends one line with the given tag (such as "heartbeat" or "helper") and
// message, stamped with os.clock's time and os.host's process id.
void updateLog(const Os& os, std::string_view tag, std::string_view message);

}  // namespace tessel
