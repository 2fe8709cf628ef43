// The host-metrics document: collectMetricsPayload builds one JSON object with
// the agent key, the capture time and figures for CPU, memory, one disk,
// network throughput, host uptime and the agent's own process.
//
// Failure: none as a whole. A group of figures that cannot be read (a missing,
// unreadable, truncated or malformed kernel file, a failing system call) is
// left out; "agent_key" and "captured_at" are always there. Nothing is logged.
//
// Cost: the call never waits to measure. CPU usage is the difference to a
// stored baseline, network rates the difference to the caller's previous
// sample, so a call costs the reads of the host's counters and little else:
// on a real host, once the first document has opened the kernel files, eight
// system calls (one read of each of five files, two of the mount table, the
// statfs of the reported mount point).
//
// State and threads: the CPU baseline is one process-wide reading, taken when
// the process starts (main calls prepareProcessCpuBaseline) and replaced by
// every call, under its own lock. The
// network sample belongs to the caller, who passes the previous one back in.
// Documents and samples are plain values and not shared. Each calling thread
// keeps its file-reading space (a few tens of kilobytes) for later calls, so
// repeated calls do not grow the heap. The host keeps the kernel files open
// and the list of filesystem types (metrics_host.h), safe to share between
// threads.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/os.h"
#include "metrics/metrics_host.h"

namespace tessel {

// A capture time: the wall-clock time for the document and a monotonic
// reading, so the span between two samples ignores wall-clock steps.
struct captureTime {
  std::chrono::system_clock::time_point Wall;
  std::chrono::steady_clock::time_point Monotonic;
};
// Both readings from the clock, one right after the other.
captureTime captureTimeNow(Clock& clock);

// The network byte counters of one capture, summed over all interfaces.
struct netSample {
  uint64_t recv = 0;
  uint64_t sent = 0;
  captureTime capturedAt;  // exactly as passed to the call that made it
};

// One reading of the kernel's aggregate CPU time counters, in clock ticks:
// user, nice, system, idle, iowait, irq, softirq, steal, guest, guest_nice.
using cpuTimes = std::array<uint64_t, 10>;

// The reading that the next CPU usage is measured against. Thread-safe.
class CpuBaseline {
 public:
  explicit CpuBaseline(std::optional<cpuTimes> initial = std::nullopt) : reading_(initial) {}
  CpuBaseline(const CpuBaseline&) = delete;
  CpuBaseline& operator=(const CpuBaseline&) = delete;

  // Makes fresh the baseline and returns the reading it replaces, if any.
  std::optional<cpuTimes> exchange(const cpuTimes& fresh);

 private:
  std::mutex mu_;
  std::optional<cpuTimes> reading_;  // guarded by mu_
};

// The process-wide baseline: no reading until prepareProcessCpuBaseline has
// taken one.
CpuBaseline& processCpuBaseline();
// Reads the real host's CPU counters into the process-wide baseline, so that
// the first document's CPU usage covers the time since the process started.
// For main, as the process starts. A failed read leaves the baseline as it
// was; without a reading the first document has no "cpu".
void prepareProcessCpuBaseline();

struct metricsCapture {
  // The document as it goes to the hub: the bytes encodeJSON writes for it
  // (no line end; the members in ascending order of their names).
  std::string Body;
  // The new sample when the network counters were read, else the previous
  // sample exactly as passed in (none stays none).
  std::optional<netSample> Sample;

  // The document read back from Body, for those who look into it.
  Json document() const;
};

// The document for the real host and the process-wide baseline.
metricsCapture collectMetricsPayload(std::string_view agentKey, const std::optional<netSample>& previous,
                                     const captureTime& at);
// The same over any host and baseline (tests pass fixture trees).
metricsCapture collectMetricsPayload(const MetricsHost& host, CpuBaseline& baseline, std::string_view agentKey,
                                     const std::optional<netSample>& previous, const captureTime& at);

}  // namespace tessel
