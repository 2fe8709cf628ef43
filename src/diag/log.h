// The diagnostic log "skarvo-tessel.log": a plain-text file written line by
// line by the agent and by the update helper, for the update path and a few
// other events. Nothing here is shown on the console.
//
// Each line is "[YYYY-MM-DD HH:MM:SS.mmm] [tag] [pid=N] message\n" in local
// time (milliseconds cut, not rounded), with the message passed through
// sanitizeSensitiveText (diag/redact.h) and then cleanShownText (base/text.h)
// with a bound of kLogMessageMaxBytes: a control character in a message (a
// line feed the hub slipped into a version) becomes "?", so no message can
// start a line of its own. Callers build the message themselves with quote()
// and listText() (base/format.h).
//
// The log is bounded: when a line would take the file past the cap
// (kLogCapBytes), the file is first renamed to "skarvo-tessel.log.1"
// (replacing an older one) and the line begins a fresh file, so the log and
// its one older generation hold at most twice the cap. The update handoff
// starts a fresh file the same way (rotateLog).
//
// The file is opened for each line, appended to with one write of the whole
// line and closed again; no handle stays open. Several writers append at once
// (the agent's threads and the update helper, another process): each takes an
// exclusive lock (flock(2)) on "skarvo-tessel.log.lock" beside the log, mode
// 600, before it opens the log, and holds it until its line is written. Under
// the lock a writer sees the size that the lines before it left, so when two
// writers meet the cap at once, the first renames the full file and writes to
// a fresh one, and the second, once it has the lock, opens that fresh file
// and finds room: only one of them rotates, and no line goes to a file that
// is renamed away or lost with it. A line is never split: one write of the
// whole line. Where the lock file cannot be made or used (a directory we may
// append to but not create in, a name someone else planted), the line is
// still appended, without rotating; a rename that fails likewise leaves the
// line appended to the full file. Only processes of the log's owner (or
// root) can open the lock file, so no other user can hold the writers up.
// Writing never fails visibly: any failure loses the line and nothing else.
//
// No other state: updateLog may be called from every thread at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/os.h"

namespace tessel {

inline constexpr const char* kLogFileName = "skarvo-tessel.log";
// The older generation and the writers' lock, beside the log.
inline constexpr const char* kLogOlderFileName = "skarvo-tessel.log.1";
inline constexpr const char* kLogLockFileName = "skarvo-tessel.log.lock";

// The size the log file is kept under, and the most of one message that is
// written (cleanShownText's cut: at most 3 bytes more).
inline constexpr size_t kLogCapBytes = size_t{10} << 20;
inline constexpr size_t kLogMessageMaxBytes = 8192;

// The cap in force: kLogCapBytes unless a test set another.
size_t logCapBytes();
// For tests: sets the cap for the whole process (any thread) and gives back
// the one before.
size_t setLogCapForTesting(size_t bytes);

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
// message, stamped with os.clock's time and os.host's process id, first
// renaming a file that the line would take past the cap (see above).
void updateLog(const Os& os, std::string_view tag, std::string_view message);

// Renames a non-empty log to the older generation under the writers' lock,
// so that the next line begins a fresh file; an empty or missing log stays
// as it is. Used where a new chapter begins (the update handoff). Never
// fails visibly; without the lock nothing is renamed.
void rotateLog(const Os& os);

}  // namespace tessel
