// A file copy that never leaves a partial destination: the bytes go to
// destPath + ".part", which gets its permission bits and is then renamed over
// destPath in one step. The update helper installs the new executable with
// it, and the handoff makes the helper copy with it.
//
// No state; may be called from any thread (two copies to the same
// destination at once would share the ".part" file).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tessel {

// Copies srcPath to destPath with permission bits mode, set explicitly after
// writing so that the process's file-creation mask has no effect. The
// directory of destPath is created with its parents (755) when missing. On
// any failure the ".part" file is removed and destPath is as it was; the
// error names the step and path ("open SRC: ...", "write DEST.part: ...").
Error copyFile(const std::string& srcPath, const std::string& destPath, mode_t mode);

}  // namespace tessel
