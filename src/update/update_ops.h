// The file and process operations of the update handoff and the update
// helper, behind one small interface so that every failure path of the swap
// can be driven by a fake that fails a chosen step (tests/support/
// fake_update_ops.h). PosixUpdateOps is the real one, and the only one the
// executable links.
//
// PosixUpdateOps keeps no state of its own beyond the Os it logs through; it
// may be used from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace tessel {

class UpdateOps {
 public:
  virtual ~UpdateOps() = default;
  // Renames from to to, replacing a file at to.
  virtual Error rename(const std::string& from, const std::string& to) = 0;
  virtual Error remove(const std::string& path) = 0;
  // The permission bits of the file at path (following symbolic links).
  virtual Result<mode_t> fileMode(const std::string& path) = 0;
  // copyFile of update/copy_file.h.
  virtual Error copyFile(const std::string& srcPath, const std::string& destPath, mode_t mode) = 0;
  // startDetachedProcess of update/spawn.h.
  virtual Error startDetached(const std::string& binaryPath, const std::string& workingDir,
                              const std::vector<std::string>& args) = 0;
};

// The real operations; startDetached logs its "spawn" lines through os, which
// must outlive this object.
class PosixUpdateOps : public UpdateOps {
 public:
  explicit PosixUpdateOps(const Os& os) : os_(os) {}
  Error rename(const std::string& from, const std::string& to) override;
  Error remove(const std::string& path) override;
  Result<mode_t> fileMode(const std::string& path) override;
  Error copyFile(const std::string& srcPath, const std::string& destPath, mode_t mode) override;
  Error startDetached(const std::string& binaryPath, const std::string& workingDir,
                      const std::vector<std::string>& args) override;

 private:
  const Os& os_;
};

}  // namespace tessel
