/*
 * Brings a missing directory into being, then puts whatever is at the path through one set of
 * checks, so a directory made here and one found there are judged alike. The first check to fail
 * decides the error.
 */
#include "devhub/state_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/path.h"

namespace tessel::devhub {

Error ensureStateDir(const std::string& stateDir) {
  const std::string prefix = "state directory " + quote(stateDir);
  if (stateDir.empty() || stateDir.front() != '/') return newError(prefix + ": not an absolute path");
  struct stat st {};
  if (::stat(stateDir.c_str(), &st) != 0) {
    if (errno != ENOENT) return wrap(prefix, errnoError("stat", errno));
    if (Error err = makeDirs(stateDir, 0700); err) return wrap(prefix, err);
    // Fills st for the new directory; the checks below read it.
    if (::stat(stateDir.c_str(), &st) != 0) return wrap(prefix, errnoError("stat", errno));
  }
  if (!S_ISDIR(st.st_mode)) return newError(prefix + ": not a directory");
  if (st.st_uid != ::geteuid()) return newError(prefix + ": owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return newError(prefix + ": writable by others");
  return Error();
}

}  // namespace tessel::devhub
