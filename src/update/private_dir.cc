#include "update/private_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace tessel {
namespace {

// mkdir -p with 700 for what is missing. Existing elements, symbolic links to
// directories included, are walked through: only the last element must be
// private.
Error makeParents(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return Error();
  if (errno != ENOENT) return errnoError("stat " + dir, errno);
  if (std::string parent = dirOf(dir); parent != dir) {
    if (Error err = makeParents(parent); err) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir, errno);
  return Error();
}

Error refuse(const std::string& dir, const std::string& why) {
  return newError("not a private directory " + dir + ": " + why);
}

}  // namespace

Error ensurePrivateDir(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return errnoError("mkdir " + dir, EINVAL);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoError("lstat " + dir, errno);
    if (Error err = makeParents(dirOf(dir)); err) return err;
    // Someone may have made it between our look and now: EEXIST is checked
    // below like any directory we found.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir, errno);
    if (::lstat(dir.c_str(), &st) != 0) return errnoError("lstat " + dir, errno);
  }
  if (S_ISLNK(st.st_mode)) return refuse(dir, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse(dir, "not a directory");
  if (st.st_uid != ::geteuid()) return refuse(dir, "owned by uid " + std::to_string(st.st_uid));
  if ((st.st_mode & S_IWOTH) != 0) return refuse(dir, "writable by others");
  if ((st.st_mode & S_IWGRP) != 0) return refuse(dir, "writable by its group");
  return Error();
}

}  // namespace tessel
