// A fake of the update's file and process operations (update/update_ops.h):
// records every call as one line of text and fails the calls a test chose.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "update/update_ops.h"

namespace tessel::testing {

class FakeUpdateOps : public UpdateOps {
 public:
  // Every call in order: "rename FROM TO", "remove PATH", "mode PATH",
  // "copy SRC DEST 0755", "start BIN DIR [ARGS]".
  std::vector<std::string> calls;
  // What fileMode gives for a path that has no failure set.
  mode_t mode = 0755;

  // The next `times` calls whose line equals `call` fail with err (every such
  // call when times is negative).
  void fail(const std::string& call, Error err, int times = -1) { failures_[call] = {std::move(err), times}; }

  Error rename(const std::string& from, const std::string& to) override { return record("rename " + from + " " + to); }
  Error remove(const std::string& path) override { return record("remove " + path); }
  Result<mode_t> fileMode(const std::string& path) override {
    if (Error err = record("mode " + path); err) return err;
    return mode;
  }
  Error copyFile(const std::string& srcPath, const std::string& destPath, mode_t m) override {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(m));
    return record("copy " + srcPath + " " + destPath + " " + octal);
  }
  Error startDetached(const std::string& binaryPath, const std::string& workingDir,
                      const std::vector<std::string>& args) override {
    return record("start " + binaryPath + " " + workingDir + " " + listText(args));
  }

 private:
  struct Failure {
    Error err;
    int times;
  };
  Error record(std::string call) {
    calls.push_back(call);
    auto it = failures_.find(call);
    if (it == failures_.end() || it->second.times == 0) return Error();
    if (it->second.times > 0) --it->second.times;
    return it->second.err;
  }
  std::map<std::string, Failure> failures_;
};

}  // namespace tessel::testing
