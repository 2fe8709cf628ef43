/*
 * Carries out the update's file and process steps with POSIX calls, turning a failed call into an
 * Error that names the operation and its paths along with errno. Copying and spawning are passed
 * straight on to the shared helpers, whose results come back unchanged.
 */
#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "update/copy_file.h"
#include "update/spawn.h"
#include "update/update_ops.h"

namespace tessel {

Error PosixUpdateOps::rename(const std::string& from, const std::string& to) {
  // rename(2) swaps the name in one step, so a reader of the target path finds either the old file
  // or the new one. It does not work across file systems; that comes back as an error.
  if (::rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from + " " + to, errno);
  return Error();
}

Error PosixUpdateOps::remove(const std::string& path) {
  // unlink takes away a name, not a directory. A program still running from the file keeps its
  // contents until it ends.
  if (::unlink(path.c_str()) != 0) return errnoError("remove " + path, errno);
  return Error();
}

Result<mode_t> PosixUpdateOps::fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
  // Drops the file type and the setuid, setgid and sticky bits: a regular file's 0100755 becomes
  // 0755.
  return static_cast<mode_t>(st.st_mode & 0777);
}

Error PosixUpdateOps::copyFile(const std::string& srcPath, const std::string& destPath, mode_t mode) {
  // The qualifier is needed: a bare copyFile would find this member first and call itself without
  // end.
  return tessel::copyFile(srcPath, destPath, mode);
}

Error PosixUpdateOps::startDetached(const std::string& binaryPath, const std::string& workingDir,
                                    const std::vector<std::string>& args) {
  return startDetachedProcess(os_, binaryPath, workingDir, args);
}

}  // namespace tessel
