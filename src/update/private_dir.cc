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

// Why the directory with status st is not private, or "" when it is.
std::string notPrivateBecause(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
  return "";
}

}  // namespace

bool isPrivateDir(const std::string& dir) {
  struct stat st;
  return dir.find('\0') == std::string::npos && ::lstat(dir.c_str(), &st) == 0 && notPrivateBecause(st).empty();
}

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
  if (std::string why = notPrivateBecause(st); !why.empty()) return refuse(dir, why);
  return Error();
}

}  // namespace tessel
