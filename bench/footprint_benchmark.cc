// Footprint of the real agent executable against the test hub: runs it for a
// fixed number of heartbeats (metrics every 30 seconds) and prints, from
// /proc, its resident and private memory and its CPU time per iteration, and
// how many TLS handshakes the hub saw. Heartbeats are 10 seconds apart, so a
// run takes about 10 seconds per heartbeat.
//
// On a virtual machine a thread's mere wake-up from a long sleep can cost a
// good part of a millisecond. For comparison the benchmark also reports what
// an idle thread of its own costs per wake-up at the same cadence, and how
// often the agent's threads went to sleep per iteration (it sleeps at least
// once between iterations and once for each reply it waits for).
//
//   footprint_benchmark [heartbeats [metrics-seconds]]     (default 12 and 30)
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/process_stat.h"
#include "proc_field.h"
#include "support/agent_hub.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace {

using namespace std::chrono_literals;
using tessel::bench::procField;
using tessel::testing::agentHubEnv;
using tessel::testing::AgentProcess;
using tessel::testing::ScopedTempDir;
using tessel::testing::startAgentHub;

// utime + stime of a process, in seconds; -1 when its stat line cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::optional<tessel::processStat> st = tessel::parseProcessStat(text);
  if (!st) return -1;
  return static_cast<double>(st->utime + st->stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on CPU of the threads alive now, in seconds, from the scheduler's
// nanosecond counters (the tick counts of /proc/PID/stat are 10 ms coarse).
double liveThreadsCpuSeconds(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "schedstat");
    unsigned long long ns = 0;
    if (in >> ns) total += static_cast<double>(ns) / 1e9;
  }
  return total;
}

// Voluntary context switches of all threads alive now.
long voluntarySwitches(pid_t pid) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    long n = procField((task.path() / "status").string(), "voluntary_ctxt_switches");
    if (n > 0) total += n;
  }
  return total;
}

// A thread that only sleeps in 10-second steps and measures its own CPU time
// per wake-up: the machine's floor for anything that wakes at that cadence.
class IdleWaker {
 public:
  IdleWaker() : thread_([this] { loop(); }) {}
  ~IdleWaker() {
    {
      std::lock_guard<std::mutex> guard(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Milliseconds of CPU per wake-up so far; -1 before the first.
  double msPerWake() const {
    int n = wakes_.load();
    return n == 0 ? -1 : cpuMs_.load() / n;
  }

 private:
  static double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
  }
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      double before = threadCpuMs();
      if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
      cpuMs_.store(cpuMs_.load() + threadCpuMs() - before);
      wakes_.store(wakes_.load() + 1);
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // GUARDED_BY(mu_)
  std::atomic<double> cpuMs_{0};
  std::atomic<int> wakes_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  int heartbeats = argc > 1 ? std::atoi(argv[1]) : 12;
  if (heartbeats < 2) heartbeats = 2;
  // 30, the shortest interval the agent takes, makes metrics weigh most.
  int metricsSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  if (metricsSeconds < 30) metricsSeconds = 30;

  auto hub = startAgentHub(R"({"status":"ok","agent_id":7,"config":{"message":"bench"}})");
  if (!hub) {
    std::cerr << "test hub: " << hub.error().message() << "\n";
    return 1;
  }
  ScopedTempDir state;
  std::vector<std::string> env = agentHubEnv(**hub, state, "bench-token", "bench-agent-key");
  env.push_back("KORVA_METRICS_SECONDS=" + std::to_string(metricsSeconds));
  AgentProcess agent({}, env);
  if (!agent.started()) {
    std::cerr << "cannot start " << TESSEL_AGENT_EXE << "\n";
    return 1;
  }
  std::string proc = "/proc/" + std::to_string(agent.pid());

  // CPU is counted from the end of the first iteration, so start-up (parsing
  // the trust roots, the first handshake) is reported on its own.
  if (!(*hub)->waitForRequests("/api/report/metrics", 1, 30s)) {
    std::cerr << "the agent did not deliver its first iteration\n" << agent.out() << agent.err();
    return 1;
  }
  double startupCpu = cpuSeconds(agent.pid());
  double liveStart = liveThreadsCpuSeconds(agent.pid());
  long switchesStart = voluntarySwitches(agent.pid());
  IdleWaker floor;
  auto began = std::chrono::steady_clock::now();
  size_t firstBeats = (*hub)->requests("/api/report").size();
  size_t wanted = firstBeats + static_cast<size_t>(heartbeats);
  if (!(*hub)->waitForRequests("/api/report", wanted, std::chrono::seconds(15 * heartbeats))) {
    std::cerr << "the agent stopped sending heartbeats\n" << agent.out() << agent.err();
    return 1;
  }
  // Let the last iteration finish its metrics, if it sends them.
  std::this_thread::sleep_for(500ms);
  double cpu = cpuSeconds(agent.pid()) - startupCpu;
  double liveCpu = liveThreadsCpuSeconds(agent.pid()) - liveStart;
  long switches = voluntarySwitches(agent.pid()) - switchesStart;
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  long rss = procField(proc + "/status", "VmRSS"), hwm = procField(proc + "/status", "VmHWM");
  long anon = procField(proc + "/status", "RssAnon"), pss = procField(proc + "/smaps_rollup", "Pss");
  long threads = procField(proc + "/status", "Threads");
  size_t metrics = (*hub)->requests("/api/report/metrics").size();
  size_t handshakes = (*hub)->offeredProtocols().size();
  agent.signal(SIGTERM);
  int status = agent.waitForExit(10s);

  std::printf("agent: %s\n", TESSEL_AGENT_EXE);
  std::printf("iterations measured: %d heartbeats over %.1f s, %zu metrics documents in all (every %d s)\n",
              heartbeats, elapsed, metrics, metricsSeconds);
  std::printf("VmRSS %.2f MiB, VmHWM %.2f MiB, RssAnon %.2f MiB, Pss %.2f MiB, threads %ld\n", rss / 1024.0,
              hwm / 1024.0, anon / 1024.0, pss / 1024.0, threads);
  std::printf("CPU: start-up and first iteration %.1f ms; then %.3f ms per iteration (clock ticks, all threads),\n"
              "     %.3f ms per iteration (scheduler counters, threads alive at both readings)\n",
              startupCpu * 1000, cpu * 1000 / heartbeats, liveCpu * 1000 / heartbeats);
  std::printf("     sleeps per iteration (voluntary context switches): %.2f\n",
              static_cast<double>(switches) / heartbeats);
  std::printf("     for comparison, an idle thread waking every 10 s on this machine: %.3f ms per wake-up\n",
              floor.msPerWake());
  std::printf("TLS handshakes seen by the hub before the exit report: %zu\n", handshakes);
  std::printf("exit status after SIGTERM: %d\n", status);
  return 0;
}
