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
// Several writers append at once (the agent's threads and the update helper,
// another process). A writer whose line brings the log near the cap (see
// below), or that rotates, holds an exclusive lock (flock(2)) on
// "skarvo-tessel.log.lock" beside the log, mode 600, from before it reads
// the log's size until its line is written, and makes sure under the lock
// that the file it holds is still the one named "skarvo-tessel.log". So a
// writer sees the size that the lines before it left, and when two writers
// meet the cap at once, the first renames the full file and writes to a
// fresh one, and the second, once it has the lock, finds the fresh file
// under the name and room in it: only one of them rotates, and no line goes
// to a file that is renamed away or lost with it. A line takes the lock when
// it brings the file within kLogUnlockedRoomBytes (about 68 KB) of the cap:
// there two writers could each see room for their line and both append,
// taking the file past the cap. Further below the cap a line is appended
// without the lock, after the look at the log's name; writers under the lock
// leave that room free (they rotate when a line would take the file into
// it, where the cap is larger than the room), so lines appended without the
// lock land there however long after their look they are written, and
// cannot take the file past the cap unless more than eight of them are
// half-way through a line of the longest kind at the same instant (the
// agent's threads take turns, and besides the agent only its update helper
// writes), and no writer renames a file that is not near the cap except
// rotateLog at the update handoff, after which a line already on its way
// lands, whole, at the end of the older generation. A line is never split:
// one write of the whole line. Where the lock file cannot be made or used (a
// directory we may append to but not create in, a name someone else
// planted), the line is still appended, without rotating; a rename that
// fails likewise leaves the line appended to the full file. Only processes of
// the log's owner (or root) can open the lock file, so no other user can
// hold the writers up. Writing never fails visibly: any failure loses the
// line and nothing else.
//
// The log of the state directory and its lock file stay open between lines
// (close-on-exec), so that a steady line costs no more than a look at the log's
// name (fstatat, not following a symbolic link in the last element) and the
// write; near the cap also the lock, a look at the lock file's name and the
// unlock. Each line first works out the state directory anew (config/link_code.h: from the environment, and from the
// executable's path only where no variable names a directory), and the kept
// files serve only while it is the directory they were opened in and each name
// still stands for the kept file: the same device and inode (the open
// descriptor holds the inode, so its number is not given to another file
// meanwhile), a regular file of the effective user with no other name, and the
// owner's permission to write it (and read it, for the lock). Whatever the
// directory's owner and mode have become since, such a file passes every check
// of the full way below, so the line goes where the full way would put it.
// Anything else (the state directory changed in the environment; the log or the
// lock file removed, renamed to the older generation by another writer or
// rotateLog, replaced by a symbolic link, another name of a file or another
// file; the directory gone or renamed; a line that would pass the cap; a failed
// write) closes the kept files and takes the full way: the candidates in order
// (updateLogPath), each opened with all its checks, then the lock, rotation and
// the write as above. Afterwards the files are kept again only when they are
// the state directory's and meet the rule above; in a fallback directory every
// line takes the full way, so a state directory that becomes usable again is
// used from the next line on. Within the process the kept files are shared
// under a mutex that a line holds from the lock to the unlock (threads that
// take the lock through one open file would not keep each other out), and a
// forked child closes its copies before its first line, for the same reason.
//
// The kept files are the only state: updateLog may be called from every
// thread at once.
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
// Room at the top of a file for lines appended without the lock: eight lines
// of the longest message with their prefixes.
inline constexpr size_t kLogUnlockedRoomBytes = 8 * (kLogMessageMaxBytes + 512);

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
