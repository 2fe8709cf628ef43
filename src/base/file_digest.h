// The SHA-256 digest of a file on disk, computed piece by piece so that
// memory use does not grow with the file: what the agent compares with an
// update's announced digest and what the development hub announces and signs.
// No state; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tessel {

// The file's SHA-256 digest as 64 lower-case hexadecimal digits, or
// "open PATH: cause" / "read PATH: cause".
Result<std::string> fileSHA256Hex(const std::string& path);

}  // namespace tessel
