/*
 * Writes a tinyproxy configuration, runs the program on it as a child process and polls the port
 * until a connection succeeds. From then on the proxy's log file is the record of what it was
 * asked, and connects() picks the CONNECT requests out of it. Stopping ends the child only; the
 * log stays readable until the object and its temporary directory go.
 */
#include "support/test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback_port.h"

namespace tessel::testing {
namespace {

constexpr const char* kProgram = "/usr/bin/tinyproxy";

ChildOptions mergedOutput() {
  ChildOptions options;
  options.MergeStderr = true;
  return options;
}

// On loopback a connection succeeds once a socket listens on the port and is otherwise refused at
// once, so this can be polled.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool TestProxy::available() { return ::access(kProgram, X_OK) == 0; }

Result<std::unique_ptr<TestProxy>> TestProxy::start(const Options& options) {
  std::unique_ptr<TestProxy> proxy(new TestProxy());
  // The port was free a moment ago; another process may take it first, so a
  // proxy that cannot listen is tried again on another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    proxy->port_ = freeLoopbackPort();
    if (proxy->port_ == 0) return newError("no free loopback port for the proxy");
    std::ostringstream conf;
    conf << "Port " << proxy->port_ << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 20\n"
         << "LogFile \"" << proxy->dir_.file("proxy.log") << "\"\n"
         << "LogLevel Connect\n";
    if (!options.User.empty()) conf << "BasicAuth " << options.User << " " << options.Password << "\n";
    for (int port : options.ConnectPorts) conf << "ConnectPort " << port << "\n";
    const std::string confPath = proxy->dir_.write("proxy.conf", conf.str());
    // The -d keeps tinyproxy in the foreground, so the child is the proxy itself and the signals
    // sent later reach it.
    proxy->child_ = std::make_unique<ChildProcess>(std::vector<std::string>{kProgram, "-d", "-c", confPath},
                                                   std::vector<std::string>{"PATH=/usr/bin:/bin"}, mergedOutput());
    if (!proxy->child_->started()) return newError("cannot start " + std::string(kProgram));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Each round probes the port, then waits up to 20 ms for the child to end. That wait also
    // paces the loop, to about 500 rounds in the 10 seconds.
    while (std::chrono::steady_clock::now() < end) {
      if (accepts(proxy->port_)) return proxy;
      // Ended already (its port taken): try another.
      if (proxy->child_->waitForExit(std::chrono::milliseconds(20)) >= 0) break;
    }
    // Also reached when the child still runs but never listened in time; it has to be gone before
    // the next attempt replaces it.
    proxy->child_->signal(SIGKILL);
    proxy->child_->waitForExit(std::chrono::seconds(5));
  }
  // The child's output covers failures from before the log file exists; log() is then just empty.
  return newError("tinyproxy did not start listening: " + (proxy->child_ ? proxy->child_->out() : std::string()) +
                  proxy->log());
}

TestProxy::~TestProxy() { stop(); }

// userInfo goes in as given, so characters such as "@" in a password must already be
// percent-encoded.
std::string TestProxy::url(const std::string& userInfo) const {
  return "http://" + (userInfo.empty() ? "" : userInfo + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::string TestProxy::log() const { return readWholeFile(dir_.file("proxy.log")); }

std::vector<std::string> TestProxy::connects() const {
  std::vector<std::string> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    // A line ending in "]: Request (file descriptor 5): CONNECT localhost:443 HTTP/1.1" gives
    // "CONNECT localhost:443 HTTP/1.1": the 3 skips "): " and the 8 is the length of "CONNECT ".
    // Requests with other methods are passed over.
    const size_t at = line.find("]: Request (file descriptor ");
    if (at == std::string::npos) continue;
    const size_t request = line.find("): ", at);
    if (request != std::string::npos && line.compare(request + 3, 8, "CONNECT ") == 0)
      out.push_back(line.substr(request + 3));
  }
  return out;
}

void TestProxy::stop() {
  if (child_ == nullptr) return;
  child_->signal(SIGTERM);
  if (child_->waitForExit(std::chrono::seconds(5)) < 0) {
    child_->signal(SIGKILL);
    child_->waitForExit(std::chrono::seconds(5));
  }
  // With the child gone, a second call returns at the top.
  child_.reset();
}

}  // namespace tessel::testing
