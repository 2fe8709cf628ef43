// Directories that only the agent's user may change. Updates are downloaded
// (and helper copies made) below the temporary directory, where any local
// user can create a name first; a directory planted there by someone else, or
// one that others may write to, would let them swap a verified file for
// their own before it is run. So such a directory is refused rather than used.
//
// Works on the real file system; no state, safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tessel {

// Makes sure dir is a private directory: a real directory (not a symbolic
// link to one) owned by the effective user, writable by neither its group nor
// others. A missing dir is created with permission bits 700, and so are its
// missing parents; an existing private one is used as it is (its mode is not
// changed). Errors: the system error of a failed lstat or mkdir, else
// "not a private directory DIR: why" with why one of "is a symbolic link",
// "not a directory", "owned by uid N", "writable by others" or "writable by
// its group".
Error ensurePrivateDir(const std::string& dir);

// Whether dir exists and is private as above; nothing is made.
bool isPrivateDir(const std::string& dir);

// A private directory for `preferred`, a shared name below the temporary
// directory: preferred itself when it is private or can be made so (as
// ensurePrivateDir). When someone else has taken that name (or left
// something there that is not private), one of our own beside it, named
// "PREFERRED-UID.XXXXXX" with the effective uid and made by mkdtemp(3), is
// found again by its owner and mode or made; others may take such names too,
// but cannot make one that passes for ours. Errors: the system error of a
// failed lstat, mkdir or mkdtemp.
Result<std::string> claimPrivateDir(const std::string& preferred);

// Every private directory claimPrivateDir could give for preferred, as it
// stands: preferred first when private, then ours beside it in name order.
// Nothing is made.
std::vector<std::string> privateDirsFor(const std::string& preferred);

}  // namespace tessel
