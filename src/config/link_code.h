// The link-code state file "skarvo-tessel.cfg" and the state directory that
// holds it. Once the hub has accepted the agent's link code, the agent records
// here that it is linked, so that a later start without a link code comes up
// claimed. The diagnostic log lives in the same directory (diag/log.h).
//
// Where the file lies (first rule that applies):
//   1. KORVA_AGENT_STATE_DIR, trimmed, is not empty: directly in it;
//   2. ProgramData, trimmed, is not empty: in "Skarvo" below it;
//   3. the user's configuration directory (XDG_CONFIG_HOME if set and
//      absolute, else HOME/.config): in "Skarvo" below it;
//   4. the executable's path is unknown: in TMPDIR, or "/tmp";
//   5. otherwise beside the executable.
// The legacy location, read as a fallback and never written, is beside the
// executable.
//
// Everything reads the environment and the executable path through the Os
// seam. No function here holds state; they may run on any thread, but the
// heartbeat cycle is meant to be the only reader and writer of the file, so
// saves are not serialised against each other.
#pragma once

#include <sys/stat.h>

#include <string>

#include "base/error.h"
#include "base/os.h"

namespace tessel {

inline constexpr const char* kLinkCodeFileName = "skarvo-tessel.cfg";

struct LinkCodeConfig {
  std::string ClaimToken;  // "claim_token", kept trimmed
  bool Linked = false;     // "linked"
};

// Current path of the state file, cleaned lexically. Never fails.
std::string linkCodeConfigPath(const Os& os);

// The file beside the executable, or "" when the executable's path is unknown.
std::string legacyLinkCodeConfigPath(const Os& os);

// The directory of linkCodeConfigPath: the state directory.
std::string stateDirectory(const Os& os);

// Creates the state directory with all missing parents (mode 755 before the
// umask) and gives its path. Fails when a directory cannot be created or a
// component exists and is not a directory.
Result<std::string> createStateDirectory(const Os& os);

// Whether users other than the effective user may change what a directory
// holds: it belongs to someone other than the effective user and root, or its
// group or others may write to it (a state directory on a deploy user's home,
// a group-writable one, TMPDIR). Such a user can plant a name there: a
// symbolic link to a file we may write but they may not, a FIFO that blocks
// whoever opens it, a hard link to another file.
bool othersControlDirectory(const struct stat& dir);

// Whether a file opened (without following a symbolic link) in a directory
// with status dir may be taken as the agent's own: it must be a regular file,
// and where others control the directory it must also belong to the effective
// user and have no other name (one link). Used for the state file and the
// diagnostic log alike.
bool isTrustedFileIn(const struct stat& dir, const struct stat& file);

// Reads the current file, else the legacy one. The first file that can be
// read is used even when it is malformed (then the record is empty). A
// non-empty link code always means linked. Only a regular file is read, and
// where others control its directory only one isTrustedFileIn accepts, found
// without following a symbolic link; anything else counts as unreadable.
// Opening never blocks on a FIFO. Never fails: nothing readable gives the
// empty record.
LinkCodeConfig loadLinkCodeConfig(const Os& os);

// Writes lc (link code trimmed) to the current path as a two-space-indented
// object with "claim_token" then "linked" and no line end after the closing
// brace. The file is replaced atomically: a fresh temporary file in the state
// directory, flushed to disk, given the old file's permission bits, then
// renamed over the old one. The bits are kept only from a file isTrustedFileIn
// accepts, seen without following a symbolic link (a planted link must not
// lend us its target's mode); a new file, and one in place of anything else,
// gets 600. A crash leaves either the old or the new content, never a
// truncated file. Fails when the directory cannot be created or any step of
// the write fails; the old file is then untouched and no temporary file is
// left behind. The legacy file is never written.
Error saveLinkCodeConfig(const Os& os, const LinkCodeConfig& lc);

}  // namespace tessel
