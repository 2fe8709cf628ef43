#include "update/private_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/path.h"

namespace tessel {
namespace {

Error refuse(const std::string& dir, const std::string& why) {
  return newError("not a private directory " + dir + ": " + why);
}

}  // namespace

Error ensurePrivateDir(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return errnoError("mkdir " + dir, EINVAL);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return errnoError("lstat " + dir, errno);
    // Missing parents are made with 700 too; existing ones, symbolic links
    // to directories included, are walked through: only dir must be private.
    if (Error err = makeDirs(dirOf(dir), 0700); err) return err;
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
