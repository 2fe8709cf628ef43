// Lexical path helpers and a careful small-file reader, shared by the modules
// that locate and read the agent's own files. Nothing here follows the file
// system except the two file readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

// Lexical clean: collapses repeated separators, drops "." elements and
// resolves ".." against the element before it; ".." above the root of an
// absolute path is dropped. Nothing is trimmed. An empty result is ".".
std::string cleanPath(std::string_view path);
// dir + "/" + name, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);
// The directory part of path, cleaned; "." when path has no separator.
std::string dirOf(std::string_view path);
// mkdir -p: makes dir and its missing parents with mode (before the umask);
// an existing directory is fine, anything else in the way fails with
// "mkdir PATH: <system error>".
Error makeDirs(const std::string& dir, unsigned mode);

// The whole content of a regular file of at most maxBytes, or nothing for a
// missing, unreadable or larger file and for anything that is not a regular
// file. Opening never blocks on a FIFO planted where the file should be.
std::optional<std::string> readRegularFile(const std::string& path, size_t maxBytes);
// The same read, failing with why: "open PATH: <system error>", "read PATH:
// <system error>" (a directory gives "Is a directory"), "read PATH: not a
// regular file", or "read PATH: larger than N bytes".
Result<std::string> readRegularFileOrError(const std::string& path, size_t maxBytes);

}  // namespace tessel
