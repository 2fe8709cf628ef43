// Entry point: prepares what every mode shares, hands the command line and
// the real machine to run(), which chooses the process mode, and ends the
// process with its status.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "agent/agent_mode.h"
#include "agent/check.h"
#include "agent/entry_point.h"
#include "base/format.h"
#include "base/stop_signals.h"
#include "diag/log.h"
#include "hub/claim.h"
#include "hub/http_client.h"
#include "metrics/metrics.h"
#include "update/helper.h"

// Debian's HTTP library links a second TLS library (through a streaming
// protocol we never enable) whose load-time constructor initialises itself:
// about 1 MiB of resident pages for code this process never calls. That
// library asks its host program whether to skip that step through this
// symbol, which the link exports (see CMakeLists.txt). Our TLS is OpenSSL's.
extern "C" int _gnutls_global_init_skip(void) { return 1; }

int main(int argc, char** argv) {
  using namespace tessel;
  // In every mode, before any thread exists: a closed standard output makes
  // console writes fail (and be dropped) instead of killing the process.
  ignoreBrokenPipe();
  // Shared, read-only state is built once here, before any thread exists.
  prepareClaimTokenPattern();
  // The first metrics document's CPU usage is measured from here.
  prepareProcessCpuBaseline();
  Error httpErr = initHTTP();

  std::vector<std::string> args(argv, argv + argc);
  Os& os = realOs();
  processRoles roles;
  roles.Agent = [&](const Config& cfg) -> Error {
    if (httpErr) return httpErr;
    // Blocked before the cycle starts any thread, so that only the signal
    // task ever receives them.
    sigset_t stopSignals = blockStopSignals();
    return runAgent(cfg, os, stopSignals);
  };
  roles.UpdateHelper = [&](const std::vector<std::string>& helperArgs) -> int {
    updateLog(os, "main", "booted as update helper args=" + listText(args));
    return runUpdateHelper(os, builtInSettings(), helperArgs);
  };
  roles.Check = [&](const Config& cfg, const ConfigReport& report) -> int {
    if (httpErr) {
      std::cout << "❌ " << httpErr.message() << "\n";
      return 1;
    }
    return runCheck(os, cfg, report, std::cout);
  };
  int status = run(args, os, builtInSettings(), roles, std::cout, std::cerr);

  // Background tasks (the startup or exit report) may still be running when
  // the cycle returns; the process ends under them without tearing down
  // shared state they might still touch.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(status);
}
