#include "base/os.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/text.h"

namespace tessel {
namespace {

class PosixEnv : public Env {
 public:
  std::string get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }
};

class PosixClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point monotonic() override { return std::chrono::steady_clock::now(); }
  void sleepFor(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The first line of a small file, trimmed; empty when it cannot be read.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return std::string(trimSpace(line));
}

std::string joinRoot(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  return out + std::string(path);
}

}  // namespace

PosixHost::PosixHost(std::string root) : root_(std::move(root)) {}

std::string PosixHost::hostname() const {
  std::string name = readFirstLine(joinRoot(root_, "/proc/sys/kernel/hostname"));
  if (!name.empty() || root_ != "/") return name;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

Result<std::string> PosixHost::hostIdentifier() const {
  if (std::string uuid = readFirstLine(joinRoot(root_, "/sys/class/dmi/id/product_uuid")); !uuid.empty()) {
    return toLowerASCII(uuid);
  }
  std::string id = readFirstLine(joinRoot(root_, "/etc/machine-id"));
  if (id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
           id.substr(20, 12);
  }
  if (std::string boot = readFirstLine(joinRoot(root_, "/proc/sys/kernel/random/boot_id")); !boot.empty()) {
    return boot;
  }
  return newError("host identifier: no DMI product UUID, machine id or boot id could be read");
}

Result<std::string> PosixHost::executablePath() const {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return errnoError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

int PosixHost::pid() const { return static_cast<int>(getpid()); }

Os& realOs() {
  static PosixEnv env;
  static PosixHost host;
  static PosixClock clock;
  static Os os{env, host, clock};
  return os;
}

}  // namespace tessel
