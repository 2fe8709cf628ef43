// Runs the built agent executable (TESSEL_AGENT_EXE) as a child process for
// end-to-end tests and benchmarks: the given arguments after the program
// path, exactly the given environment, standard output and error captured
// separately. See support/child_process.h for waiting, signals and cleanup.
#pragma once

#include <string>
#include <vector>

#include "support/child_process.h"

namespace tessel::testing {

class AgentProcess : public ChildProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env, ChildOptions options = {})
      : ChildProcess(withProgram(args), env, options) {}

 private:
  static std::vector<std::string> withProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {TESSEL_AGENT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

}  // namespace tessel::testing
