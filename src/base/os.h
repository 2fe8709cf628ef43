// The seam between the agent and the machine it runs on. Library code reads
// the environment, host facts and time only through these interfaces, handed
// in explicitly; the entry point passes realOs(), tests pass fakes
// (tests/support/fake_os.h). File-system work uses the real file system
// directly; tests give it temporary directories.
//
// The real implementations are safe to use from several threads.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's text exactly as set; empty when it is unset.
  virtual std::string get(std::string_view name) const = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The host name the operating system reports, untrimmed; empty when unknown.
  virtual std::string hostname() const = 0;
  // The host identifier of the host query: the DMI product UUID where it is
  // readable, else the machine id written as a UUID, else the kernel's boot id.
  // Fails when none of them can be read.
  virtual Result<std::string> hostIdentifier() const = 0;
  // Absolute path of the running executable, symbolic links resolved.
  virtual Result<std::string> executablePath() const = 0;
  virtual int pid() const = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() = 0;        // time stamps
  virtual std::chrono::steady_clock::time_point monotonic() = 0;  // intervals, deadlines
  virtual void sleepFor(std::chrono::milliseconds d) = 0;         // fakes advance and return
};

struct Os {
  Env& env;
  Host& host;
  Clock& clock;
};

// The process's real environment, host and clock.
Os& realOs();

// A real Host whose identifier files are read below root instead of "/"
// (for tests of the identifier rules against fixture trees).
class PosixHost : public Host {
 public:
  explicit PosixHost(std::string root = "/");
  std::string hostname() const override;
  Result<std::string> hostIdentifier() const override;
  Result<std::string> executablePath() const override;
  int pid() const override;

 private:
  std::string root_;
};

}  // namespace tessel
