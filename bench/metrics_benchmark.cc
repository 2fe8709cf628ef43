// What one metrics document costs on this machine, next to its floor: the
// bare reads of the same kernel files and the same statfs/sysinfo calls,
// with no parsing and no document. Prints both medians, their ratio (the
// target is at most 1.5) and the heap held after many calls (the target is
// no growth). Measures only; nothing here passes or fails.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/metrics.h"

namespace tessel {
namespace {

captureTime nowCapture() { return captureTime{std::chrono::system_clock::now(), std::chrono::steady_clock::now()}; }

void BM_CollectMetricsPayload(benchmark::State& state) {
  std::optional<netSample> previous = collectMetricsPayload("bench-key", std::nullopt, nowCapture()).Sample;
  for (auto _ : state) {
    metricsCapture got = collectMetricsPayload("bench-key", previous, nowCapture());
    benchmark::DoNotOptimize(got.Body);
    previous = got.Sample;
  }
}

// The mount points the collector walks before and including the first one it
// reports, found the same way once, before timing.
std::vector<std::string> statfsWalk(std::string& mountsPath) {
  mountsPath = "/proc/1/mounts";
  std::ifstream mounts(mountsPath);
  if (!mounts) {
    mountsPath = "/proc/self/mounts";
    mounts.open(mountsPath);
  }
  std::set<std::string> deviceTypes = {"zfs"};
  std::ifstream types("/proc/filesystems");
  for (std::string line; std::getline(types, line);) {
    if (line.rfind("nodev", 0) == 0) continue;
    std::istringstream in(line);
    std::string type;
    if (in >> type) deviceTypes.insert(type);
  }
  std::vector<std::string> walk;
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream in(line);
    std::string device, point, type;
    if (!(in >> device >> point >> type) || device == "none" || !deviceTypes.count(type)) continue;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    walk.push_back(decoded);
    struct statfs fs;
    if (statfs(decoded.c_str(), &fs) == 0) break;
  }
  return walk;
}

size_t readWhole(const char* path, std::vector<char>& buf) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = read(fd, buf.data() + used, buf.size() - used);
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  return used;
}

void BM_Floor(benchmark::State& state) {
  std::string mountsPath;
  const std::vector<std::string> walk = statfsWalk(mountsPath);
  const std::string pid = std::to_string(getpid());
  const std::vector<std::string> files = {"/proc/stat",
                                          "/proc/meminfo",
                                          mountsPath,
                                          "/proc/filesystems",
                                          "/proc/net/dev",
                                          "/proc/" + pid + "/stat",
                                          "/proc/" + pid + "/statm"};
  const std::string record = "/proc/" + pid;
  std::vector<char> buf(16 << 10);  // the collector starts with the same size
  for (auto _ : state) {
    size_t bytes = 0;
    for (const std::string& f : files) bytes += readWhole(f.c_str(), buf);
    for (const std::string& point : walk) {
      struct statfs fs;
      benchmark::DoNotOptimize(statfs(point.c_str(), &fs));
    }
    struct sysinfo info;
    benchmark::DoNotOptimize(sysinfo(&info));
    struct stat st;
    benchmark::DoNotOptimize(stat(record.c_str(), &st));
    benchmark::DoNotOptimize(bytes);
  }
}

BENCHMARK(BM_CollectMetricsPayload)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Keeps the median of each benchmark for the closing figures.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // microseconds
};

// Bytes in use on the heap after warm-up and after many more calls.
void reportHeapGrowth() {
  std::optional<netSample> previous;
  for (int i = 0; i < 100; ++i) previous = collectMetricsPayload("bench-key", previous, nowCapture()).Sample;
  const size_t before = mallinfo2().uordblks;
  constexpr int kCalls = 20000;
  for (int i = 0; i < kCalls; ++i) previous = collectMetricsPayload("bench-key", previous, nowCapture()).Sample;
  const size_t after = mallinfo2().uordblks;
  std::printf("heap in use: %zu bytes after warm-up, %zu bytes after %d more calls (growth %lld bytes)\n", before,
              after, kCalls, static_cast<long long>(after) - static_cast<long long>(before));
}

}  // namespace
}  // namespace tessel

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessel::MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double call = reporter.medians["BM_CollectMetricsPayload"];
  const double floor = reporter.medians["BM_Floor"];
  if (call > 0 && floor > 0) {
    std::printf(
        "median collectMetricsPayload: %.1f us; median floor (same reads and calls): %.1f us; ratio %.2f "
        "(target at most 1.50)\n",
        call, floor, call / floor);
  }
  tessel::reportHeapGrowth();
  benchmark::Shutdown();
  return 0;
}
