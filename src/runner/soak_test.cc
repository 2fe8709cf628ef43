// Soak: thousands of heartbeat iterations on the fake clock against a hub
// that misbehaves in every way it can, checking that the cycle keeps its
// cadence, prints one heartbeat line per iteration, and that resident memory
// stays flat. The hub runs in a child process (this binary again, running
// SoakHubProcess.DISABLED_Serve), so the memory measured is the agent's
// alone and not the hub's record of requests.
//
// A short run is part of every test run; set TESSEL_SOAK_ITERATIONS for a
// longer one.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "support/child_process.h"
#include "support/cycle_rig.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using testing::delayedReply;
using testing::htmlReply;
using testing::HubReply;
using testing::HubRequest;
using testing::replyWithStatus;
using testing::TestHub;

constexpr size_t kShortIterations = 600;
constexpr const char* kHubVariable = "TESSEL_SOAK_HUB";
constexpr const char* kHubReady = "soak hub ready\n";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators hold on to freed memory on purpose
#else
constexpr bool kSanitized = false;
#endif

// The misbehaving hub. Heartbeats to /api/report cycle through these
// answers; /moved/report (where some replies redirect the agent) never
// answers, so the agent rolls back; /loop redirects to itself for ever.
HubReply heartbeatReply(uint64_t n, const std::string& movedURL) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  switch (n % 16) {
    case 1:
      return replyWithStatus(200, std::string("\x00\xff{{[garbage", 12));
    case 2:
      return htmlReply(500, html);
    case 3:
    case 4:
    case 5:
      return HubReply::closeWithoutReply();  // three in a row: failover to the (dead) backup
    case 6:
      return HubReply::redirect(307, "/loop");
    case 7:
      return HubReply::json(R"({"config":{"message":"big"}})" + std::string(size_t{2} << 20, ' '));
    case 8:
      return HubReply::json(R"({"agent_id":7,"config":{"hub_url":")" + movedURL + R"("}})");
    case 9:
      if (n % 64 == 9) return delayedReply(milliseconds(1500), "{}");  // past the time limit
      return HubReply::json(R"({"config":{"check_interval_seconds":"ten"}})");
    case 10:
      return replyWithStatus(200, R"({"config":{"message":"cut)");
    default:
      return HubReply::json(R"({"status":"ok","agent_id":7})");
  }
}

TEST(SoakHubProcess, DISABLED_Serve) {
  if (std::getenv(kHubVariable) == nullptr) GTEST_SKIP() << "runs only as the soak test's hub process";
  // SIGTERM from the parent ends the serving below; blocked before the hub's
  // threads start, so that none of them takes it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, nullptr), 0);
  const pid_t parent = getppid();
  Result<std::unique_ptr<TestHub>> started = TestHub::start();
  ASSERT_TRUE(started) << started.error().message();
  TestHub& hub = **started;
  const std::string moved = hub.url("/moved/report", "localhost");
  auto count = std::make_shared<std::atomic<uint64_t>>(0);
  hub.setHandler("/api/report", [count, moved](const HubRequest&) { return heartbeatReply((*count)++, moved); });
  hub.setDefault("/moved/report", HubReply::closeWithoutReply());
  hub.setDefault("/loop", HubReply::redirect(307, "/loop"));
  hub.setDefault("/api/report/metrics", HubReply::json("{}"));
  hub.setDefault("/api/report/startup", HubReply::json("{}"));
  std::printf("soak hub: %d %s\n%s", hub.port(), hub.caCertFile().c_str(), kHubReady);
  std::fflush(stdout);
  // Serve until the parent sends SIGTERM (or is gone).
  const timespec tick{0, 100'000'000};
  while (sigtimedwait(&stop, nullptr, &tick) < 0 && getppid() == parent) {
  }
}

// The hub process (this binary again), told to stop and reaped when this goes
// out of scope.
class HubProcess {
 public:
  HubProcess()
      : child_({"/proc/self/exe", "--gtest_filter=SoakHubProcess.DISABLED_Serve", "--gtest_also_run_disabled_tests"},
               {std::string(kHubVariable) + "=1"}, testing::ChildOptions{.InheritEnv = true}) {
    if (!child_.waitForOutput(kHubReady, std::chrono::seconds(30))) return;
    std::istringstream info(child_.out().substr(child_.out().find("soak hub: ") + 10));
    info >> port_ >> caFile_;
  }
  ~HubProcess() {
    child_.signal(SIGTERM);
    child_.waitForExit(std::chrono::seconds(30));
    if (!child_.err().empty()) std::cerr << "soak hub process: " << child_.err();
  }
  bool ready() const { return port_ > 0; }
  std::string url(const std::string& path) const { return "https://localhost:" + std::to_string(port_) + path; }
  const std::string& caFile() const { return caFile_; }

 private:
  testing::ChildProcess child_;
  int port_ = 0;
  std::string caFile_;
};

// Console output that keeps nothing: counts the heartbeat lines and
// remembers the last line.
class CountingBuffer : public std::streambuf {
 public:
  size_t heartbeats = 0;
  std::string lastLine;

 protected:
  int overflow(int c) override {
    if (c != EOF) put(static_cast<char>(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }

 private:
  void put(char c) {
    if (c != '\n') {
      if (line_.size() < 512) line_ += c;
      return;
    }
    if (line_.find("] Tessel sent (v") != std::string::npos) ++heartbeats;
    lastLine.swap(line_);
    line_.clear();
  }
  std::string line_;
};

long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

TEST(HeartbeatSoakTest, MisbehavingHubKeepsCadenceAndMemoryFlat) {
  size_t iterations = kShortIterations;
  if (const char* n = std::getenv("TESSEL_SOAK_ITERATIONS"); n != nullptr && std::atol(n) > 0) {
    iterations = static_cast<size_t>(std::atol(n));
  }
  const size_t warmUp = std::max<size_t>(200, iterations / 5);
  iterations = std::max(iterations, warmUp + 100);

  HubProcess hubProcess;
  ASSERT_TRUE(hubProcess.ready()) << "the hub process did not start";
  static_cast<void>(initHTTP());

  // Kept for the whole run: the startup task logs through it.
  static testing::FakeOs* fake = new testing::FakeOs();
  static testing::ScopedTempDir* stateDir = new testing::ScopedTempDir();
  fake->env.set("KORVA_AGENT_STATE_DIR", stateDir->path());
  fake->env.set("KORVA_METRICS_SECONDS", "30");

  Config cfg = testing::CycleRig::baseConfig(hubProcess.url("/api/report"), hubProcess.caFile());
  cfg.BackupHubURL = testing::deadURL("/api/report");
  cfg.AgentName = "soak";
  cfg.Version = "9.9.9";

  CountingBuffer outBuffer, errBuffer;
  std::ostream out(&outBuffer), err(&errBuffer);
  Console console(out, err);
  testing::SteppingTimer timer(fake->clock);
  std::unique_ptr<agentRunner> runner = newAgentRunner(cfg, fake->os, timer);

  long before = 0, after = 0;
  size_t offCadence = 0;
  timer.onWait = [&](size_t index, std::chrono::nanoseconds delay) {
    if (delay != std::chrono::seconds(10)) ++offCadence;
    if (index + 1 == warmUp) before = residentKiB();
    if (index + 1 == iterations) {
      after = residentKiB();
      runner->Stop();
    }
  };
  cycleOptions options;
  options.console = &console;
  options.hubTimeout = milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(runHeartbeatCycle(*runner, options));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("soak: %zu iterations in %.1f s; VmRSS %ld KiB after %zu, %ld KiB at the end (%+ld KiB)\n", iterations,
              elapsed, before, warmUp, after, after - before);
  EXPECT_EQ(outBuffer.heartbeats, iterations) << "last line: " << outBuffer.lastLine;
  EXPECT_EQ(offCadence, 0u);
  ASSERT_GT(before, 0);
  if (!kSanitized) {
    EXPECT_LT(after - before, 128) << "resident memory grew";
  }
}

}  // namespace
}  // namespace tessel
