#include "update/private_dir.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

namespace {

// ensurePrivateDir; *refused tells a directory that is not private from a
// system error.
Error ensurePrivate(const std::string& dir, bool* refused) {
  *refused = false;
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
  if (std::string why = notPrivateBecause(st); !why.empty()) {
    *refused = true;
    return refuse(dir, why);
  }
  return Error();
}

// "NAME-UID." for the directories of ours beside preferred.
std::string alternatePrefix(const std::string& preferred) {
  const size_t slash = preferred.rfind('/');
  const std::string name = slash == std::string::npos ? preferred : preferred.substr(slash + 1);
  return name + "-" + std::to_string(::geteuid()) + ".";
}

}  // namespace

Error ensurePrivateDir(const std::string& dir) {
  bool refused = false;
  return ensurePrivate(dir, &refused);
}

std::vector<std::string> privateDirsFor(const std::string& preferred) {
  std::vector<std::string> out;
  if (isPrivateDir(preferred)) out.push_back(preferred);
  const std::string parent = dirOf(preferred);
  const std::string prefix = alternatePrefix(preferred);
  std::vector<std::string> ours;
  if (DIR* d = ::opendir(parent.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.size() == prefix.size() + 6 && name.starts_with(prefix) && isPrivateDir(joinPath(parent, name))) {
        ours.push_back(joinPath(parent, name));
      }
    }
    ::closedir(d);
  }
  std::sort(ours.begin(), ours.end());
  out.insert(out.end(), ours.begin(), ours.end());
  return out;
}

Result<std::string> claimPrivateDir(const std::string& preferred) {
  bool refused = false;
  Error err = ensurePrivate(preferred, &refused);
  if (!err) return preferred;
  if (!refused) return err;
  // The name is someone else's: one of our own beside it.
  for (const std::string& dir : privateDirsFor(preferred)) {
    if (dir != preferred) return dir;
  }
  std::string made = joinPath(dirOf(preferred), alternatePrefix(preferred) + "XXXXXX");
  if (::mkdtemp(made.data()) == nullptr) return errnoError("mkdtemp " + made, errno);
  return made;
}

}  // namespace tessel
