// Replacing a file whole, so that a reader, and whatever a crash or a full
// disk leaves behind, finds the old content or the new one and never a part.
//
// The data goes to a temporary file beside path, made exclusively under a
// random name ending in ".part" (a name someone planted in a shared
// directory is never written through), is flushed to disk, is given exactly
// mode (the umask does not apply), and is renamed over path. The directory
// is then flushed so that the rename lasts too; a failure of that last step
// is not reported, since the new file is in place by then.
//
// On failure path is untouched, the temporary file is removed, and the
// error names the step: "create temporary file for /s/a.cfg: Permission
// denied", "write /s/a.cfg: rename: Is a directory".
//
// Keeps no state: any thread. Of two replacements of one path at once, one
// content wins whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

Error replaceFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tessel
