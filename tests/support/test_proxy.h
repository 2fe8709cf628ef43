// For tests: a real HTTP proxy (tinyproxy from Debian) on 127.0.0.1, run as
// a foreground child of the test with a configuration written into a
// temporary directory, and stopped by its process id when the object goes.
// Its log, at the level that records every connection and every CONNECT
// request, is readable at any time.
//
// A test that needs the proxy asks available() first and skips with
// kMissingReason when the program is not installed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tessel::testing {

class TestProxy {
 public:
  struct Options {
    // "BasicAuth USER PASSWORD" when both are set: CONNECT then needs them.
    std::string User;
    std::string Password;
    // "ConnectPort N" lines: CONNECT only to these ports (403 for others);
    // empty: to any port.
    std::vector<int> ConnectPorts;
  };

  static bool available();
  static constexpr const char* kMissingReason =
      "tinyproxy is not installed (scripts/install-deps.sh installs it): the proxy tests need a real proxy";

  // Starts the proxy and waits until it accepts connections.
  static Result<std::unique_ptr<TestProxy>> start(const Options& options);
  static Result<std::unique_ptr<TestProxy>> start() { return start(Options{}); }
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", with "user:password@" when given.
  std::string url(const std::string& userInfo = "") const;
  // The proxy's log so far.
  std::string log() const;
  // Lines of the log with the CONNECT requests it received ("CONNECT
  // host:port HTTP/1.1"), in order.
  std::vector<std::string> connects() const;
  // Stops it (SIGTERM to its pid, then waits); idempotent.
  void stop();

 private:
  TestProxy() = default;

  ScopedTempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace tessel::testing
