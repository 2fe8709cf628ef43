// Replacing one of the hub's small state files whole: the content goes to
// path + ".part", made afresh with the given mode (never through a link
// planted there), is flushed, and is renamed over path, so a reader sees the
// old file or the new one and never a part. Fails with the step and path
// ("create /s/ca.pem.part: Permission denied"); the ".part" file is removed
// on failure. Safe from any thread for different paths.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tessel::devhub {

Error replaceFile(const std::string& path, const std::string& content, mode_t mode);

}  // namespace tessel::devhub
