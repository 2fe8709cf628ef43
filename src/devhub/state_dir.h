// The development hub's state directory: where it keeps its certificates and
// its update signing key. Its private keys live there, and agents trust what
// its ca.pem and the update key say, so it must belong to the current user
// and be writable by nobody else.
//
// Keeps no state: any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tessel::devhub {

// Creates stateDir (mode 0700, with missing parents) when it is missing and
// checks it. Fails with "state directory %q: ..." ("not an absolute path",
// "not a directory", "owned by another user", "writable by others", or the
// system's error).
Error ensureStateDir(const std::string& stateDir);

}  // namespace tessel::devhub
