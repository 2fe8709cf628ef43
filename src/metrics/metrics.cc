#include "metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "metrics/kernel_text.h"
#include "metrics/process_stat.h"

namespace tessel {
namespace {

bool mulU64(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Writes value as width decimal digits, zeros in front.
void putDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// RFC 3339 in UTC with whole seconds: 2025-03-01T12:00:05Z, written into
// text. False when the year does not fit four digits. Written digit by
// digit: two of these go into every document, and a formatted print costs
// several times as much.
constexpr size_t kUTCTextSize = 20;
bool formatUTC(int64_t unixSeconds, char (&text)[kUTCTextSize]) {
  constexpr int64_t kYear0 = -62167219200;        // 0000-01-01T00:00:00Z
  constexpr int64_t kYear9999End = 253402300799;  // 9999-12-31T23:59:59Z
  if (unixSeconds < kYear0 || unixSeconds > kYear9999End) return false;
  using namespace std::chrono;
  const sys_seconds secs{seconds(unixSeconds)};
  const sys_days day = floor<days>(secs);
  const year_month_day date(day);
  const auto inDay = static_cast<unsigned>((secs - day).count());
  std::memcpy(text, "0000-00-00T00:00:00Z", kUTCTextSize);
  putDigits(text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  putDigits(text + 5, static_cast<unsigned>(date.month()), 2);
  putDigits(text + 8, static_cast<unsigned>(date.day()), 2);
  putDigits(text + 11, inDay / 3600, 2);
  putDigits(text + 14, inDay / 60 % 60, 2);
  putDigits(text + 17, inDay % 60, 2);
  return true;
}

using std::chrono::seconds;

int64_t floorSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A rate in double precision, truncated toward zero into 64 bits.
uint64_t truncateRate(double rate) {
  if (!(rate >= 0)) return 0;
  if (rate >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(rate);
}

// ---- /proc/stat: the aggregate CPU line and the boot time ----

struct statFacts {
  std::optional<cpuTimes> cpu;
  std::optional<int64_t> bootTime;
};

statFacts parseStat(std::string_view text) {
  statFacts out;
  bool seenCpu = false, seenBoot = false;
  while (!text.empty() && !(seenCpu && seenBoot)) {
    std::string_view line = nextLine(text);
    const std::string_view key = nextToken(line);
    if (key == "cpu" && !seenCpu) {
      seenCpu = true;
      cpuTimes times{};
      bool ok = true;
      for (uint64_t& v : times) ok = ok && nextU64(line, v);
      if (ok) out.cpu = times;
    } else if (key == "btime" && !seenBoot) {
      seenBoot = true;
      int64_t boot = 0;
      if (parseI64(nextToken(line), boot) && nextToken(line).empty()) out.bootTime = boot;
    }
  }
  return out;
}

// Sums in double: counters near 2^64 must not wrap, and a percentage does not
// need their last bits.
double cpuTotal(const cpuTimes& t) {
  double sum = 0;
  for (size_t i = 0; i < 8; ++i) sum += static_cast<double>(t[i]);  // guest and guest_nice are inside user and nice
  return sum;
}
double cpuBusy(const cpuTimes& t) { return cpuTotal(t) - static_cast<double>(t[3]) - static_cast<double>(t[4]); }

double cpuUsagePercent(const cpuTimes& before, const cpuTimes& after) {
  const double busy = cpuBusy(after) - cpuBusy(before);
  const double total = cpuTotal(after) - cpuTotal(before);
  if (!(busy > 0)) return 0;
  if (!(total > 0)) return 100;
  const double percent = busy / total * 100;
  return percent < 0 ? 0 : percent > 100 ? 100 : percent;
}

// ---- /proc/meminfo ----

struct memoryFacts {
  uint64_t total = 0;
  uint64_t used = 0;
};

std::optional<memoryFacts> parseMeminfo(std::string_view text) {
  static constexpr std::string_view kKeys[] = {"MemTotal", "MemFree", "Buffers", "Cached", "SReclaimable"};
  uint64_t values[5] = {};
  bool found[5] = {};
  size_t foundCount = 0;
  // The kernel writes each key once, the five near the top: the rest of the
  // file is not looked at.
  while (!text.empty() && foundCount < 5) {
    std::string_view line = nextLine(text);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    for (size_t k = 0; k < 5; ++k) {
      if (key != kKeys[k]) continue;
      std::string_view rest = line.substr(colon + 1);
      uint64_t kb = 0;
      if (!nextU64(rest, kb) || nextToken(rest) != "kB" || !nextToken(rest).empty()) return std::nullopt;
      if (!mulU64(kb, 1024, values[k])) return std::nullopt;
      foundCount += found[k] ? 0 : 1;
      found[k] = true;
      break;
    }
  }
  for (bool f : found) {
    if (!f) return std::nullopt;
  }
  if (values[0] == 0) return std::nullopt;  // no percentage of nothing
  memoryFacts out;
  out.total = values[0];
  // Some kernels and container views report more free and cached memory than
  // the total; used memory then stops at zero instead of wrapping around.
  uint64_t used = values[0];
  for (size_t k = 1; k < 5; ++k) used = used > values[k] ? used - values[k] : 0;
  out.used = used;
  return out;
}

// ---- Mount table and filesystem types ----

// Mount points escape blanks, newlines and backslashes as \ooo.
void decodeMountPoint(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 3 < raw.size()) {
      const char a = raw[i + 1], b = raw[i + 2], c = raw[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += raw[i];
  }
}

struct diskFacts {
  uint64_t total = 0;
  uint64_t used = 0;
  double usedPercent = 0;
};

// None when a figure does not fit 64 bits; the caller moves on to the next
// mount point as if this one could not be read.
std::optional<diskFacts> diskUsage(const filesystemStats& fs) {
  diskFacts out;
  const uint64_t usedBlocks = fs.Blocks > fs.FreeBlocks ? fs.Blocks - fs.FreeBlocks : 0;
  uint64_t available = 0, sum = 0;
  if (!mulU64(fs.BlockSize, fs.Blocks, out.total) || !mulU64(fs.BlockSize, usedBlocks, out.used) ||
      !mulU64(fs.BlockSize, fs.AvailableBlocks, available) || __builtin_add_overflow(out.used, available, &sum)) {
    return std::nullopt;
  }
  out.usedPercent = sum == 0 ? 0 : static_cast<double>(out.used) / static_cast<double>(sum) * 100;
  return out;
}

// The first mount whose filesystem is device-backed (a type that
// /proc/filesystems lists without "nodev", or zfs) and whose statfs
// succeeds, in the order of the mount table.
std::optional<diskFacts> firstDeviceDisk(const MetricsHost& host, std::string& mountsScratch, std::string& mountPoint) {
  std::optional<std::string_view> mounts = host.readProcFile("1/mounts", mountsScratch, procLayout::kAnyRecords);
  if (!mounts) mounts = host.readProcFile("self/mounts", mountsScratch, procLayout::kAnyRecords);
  if (!mounts) return std::nullopt;
  // The host keeps the list of types, which changes only when a filesystem
  // module is loaded or unloaded. A type in neither of its lists may be one
  // loaded since: the list is read anew, once per document at most (types
  // such as fuse.sshfs, a type and its subtype, are never listed).
  bool readNow = false;
  std::shared_ptr<const filesystemTypes> types = host.filesystemTypeList(nullptr, &readNow);
  if (!types) return std::nullopt;
  bool mayReadTypes = !readNow;

  std::string_view text = *mounts;
  while (!text.empty()) {
    std::string_view line = nextLine(text);
    const std::string_view device = nextToken(line);
    const std::string_view point = nextToken(line);
    const std::string_view type = nextToken(line);
    if (type.empty() || device == "none") continue;
    if (type != "zfs") {
      filesystemTypes::kind kind = types->kindOf(type);
      if (kind == filesystemTypes::kind::kUnlisted && mayReadTypes) {
        mayReadTypes = false;
        types = host.filesystemTypeList(types.get());
        // As when the list could not be read at all: no disk figures.
        if (!types) return std::nullopt;
        kind = types->kindOf(type);
      }
      if (kind != filesystemTypes::kind::kDevice) continue;
    }
    decodeMountPoint(point, mountPoint);
    const std::optional<filesystemStats> stats = host.statFilesystem(mountPoint);
    if (!stats) continue;
    if (std::optional<diskFacts> disk = diskUsage(*stats)) return disk;
  }
  return std::nullopt;
}

// ---- /proc/net/dev ----

struct netTotals {
  uint64_t recv = 0;
  uint64_t sent = 0;
};

// Two header lines, then "name: rx_bytes packets ... tx_bytes ..." per interface.
std::optional<netTotals> parseNetDev(std::string_view text) {
  for (int i = 0; i < 2; ++i) {
    if (text.empty()) return std::nullopt;
    nextLine(text);
  }
  netTotals out;
  while (!text.empty()) {
    const std::string_view line = nextLine(text);
    if (std::string_view probe = line; nextToken(probe).empty()) continue;  // a blank line
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(colon + 1);
    uint64_t field[9] = {};
    for (uint64_t& f : field) {
      if (!nextU64(rest, f)) return std::nullopt;
    }
    // Whatever follows must be numbers too.
    for (uint64_t ignored;;) {
      std::string_view before = rest;
      if (nextU64(rest, ignored)) continue;
      if (!nextToken(before).empty()) return std::nullopt;
      break;
    }
    if (__builtin_add_overflow(out.recv, field[0], &out.recv) ||
        __builtin_add_overflow(out.sent, field[8], &out.sent)) {
      return std::nullopt;
    }
  }
  return out;
}

// Elapsed seconds between two monotonic readings, whole seconds plus the
// remaining nanoseconds; none when it is not positive.
std::optional<double> elapsedSeconds(std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) {
  const int64_t a = std::chrono::duration_cast<std::chrono::nanoseconds>(from.time_since_epoch()).count();
  const int64_t b = std::chrono::duration_cast<std::chrono::nanoseconds>(to.time_since_epoch()).count();
  const __int128 ns = static_cast<__int128>(b) - a;  // no overflow for any two readings
  if (ns <= 0) return std::nullopt;
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

uint64_t byteRate(uint64_t now, uint64_t before, double elapsed) {
  if (now < before) return 0;  // wrapped, reset, or an interface went away
  return truncateRate(static_cast<double>(now - before) / elapsed);
}

// ---- The agent's own process ----

std::optional<double> processCpuPercent(const processStat& st, std::optional<int64_t> bootTime, int64_t ticks,
                                        std::chrono::system_clock::time_point now) {
  if (!bootTime || ticks <= 0) return std::nullopt;
  const double hz = static_cast<double>(ticks);
  const double cpuSeconds =
      (static_cast<double>(st.utime) + static_cast<double>(st.stime) + static_cast<double>(st.blkioTicks)) / hz;
  // Counted from the boot time in whole seconds first: a wall-clock reading in
  // nanoseconds has more digits than a double keeps.
  const int64_t nowSeconds = floorSeconds(now);
  const auto fraction =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() - seconds(nowSeconds));
  const double sinceBoot = static_cast<double>(static_cast<__int128>(nowSeconds) - *bootTime);
  const double elapsed =
      sinceBoot + static_cast<double>(fraction.count()) / 1e9 - static_cast<double>(st.startTime) / hz;
  const double percent = elapsed > 0 ? 100 * cpuSeconds / elapsed : 0;
  if (!std::isfinite(percent)) return std::nullopt;
  return percent;
}

std::optional<uint64_t> residentBytes(std::string_view statm, int64_t pageSize) {
  if (pageSize <= 0) return std::nullopt;
  uint64_t size = 0, resident = 0, bytes = 0;
  if (!nextU64(statm, size) || !nextU64(statm, resident)) return std::nullopt;
  if (!mulU64(resident, static_cast<uint64_t>(pageSize), bytes)) return std::nullopt;
  return bytes;
}

// "4242/stat": a file in the record of process pid, written into buffer.
// With an empty leaf, the record itself ("4242").
std::string_view processFileName(char (&buffer)[32], int pid, std::string_view leaf) {
  char* end = std::to_chars(buffer, buffer + 12, pid).ptr;
  if (!leaf.empty()) {
    *end++ = '/';
    std::memcpy(end, leaf.data(), leaf.size());
    end += leaf.size();
  }
  return std::string_view(buffer, static_cast<size_t>(end - buffer));
}

// Working storage for the kernel files, kept per thread so that repeated
// calls neither allocate nor clear it again.
struct scratchSpace {
  std::string stat, mounts, mountPoint, other;
};
scratchSpace& threadScratch() {
  thread_local scratchSpace scratch;
  return scratch;
}

std::optional<cpuTimes> readCpuTimes(const MetricsHost& host) {
  std::string scratch;
  const std::optional<std::string_view> text = host.readProcFile("stat", scratch, procLayout::kOneRecord);
  if (!text) return std::nullopt;
  return parseStat(*text).cpu;
}

}  // namespace

captureTime captureTimeNow(Clock& clock) { return captureTime{clock.now(), clock.monotonic()}; }

std::optional<cpuTimes> CpuBaseline::exchange(const cpuTimes& fresh) {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(reading_, fresh);
}

CpuBaseline& processCpuBaseline() {
  static CpuBaseline baseline;
  return baseline;
}

void prepareProcessCpuBaseline() {
  if (const std::optional<cpuTimes> now = readCpuTimes(realMetricsHost())) processCpuBaseline().exchange(*now);
}

metricsCapture collectMetricsPayload(std::string_view agentKey, const std::optional<netSample>& previous,
                                     const captureTime& at) {
  return collectMetricsPayload(realMetricsHost(), processCpuBaseline(), agentKey, previous, at);
}

metricsCapture collectMetricsPayload(const MetricsHost& host, CpuBaseline& baseline, std::string_view agentKey,
                                     const std::optional<netSample>& previous, const captureTime& at) {
  scratchSpace& scratch = threadScratch();
  metricsCapture out;

  // /proc/stat serves the CPU usage, the boot time and the process start.
  statFacts stat;
  if (const std::optional<std::string_view> text = host.readProcFile("stat", scratch.stat, procLayout::kOneRecord)) {
    stat = parseStat(*text);
  }
  std::optional<double> cpuPercent;
  if (stat.cpu) {
    if (const std::optional<cpuTimes> before = baseline.exchange(*stat.cpu)) {
      cpuPercent = cpuUsagePercent(*before, *stat.cpu);
    }
  }

  std::optional<memoryFacts> memory;
  if (const std::optional<std::string_view> text =
          host.readProcFile("meminfo", scratch.other, procLayout::kOneRecord)) {
    memory = parseMeminfo(*text);
  }

  const std::optional<diskFacts> disk = firstDeviceDisk(host, scratch.mounts, scratch.mountPoint);

  out.Sample = previous;
  std::optional<netTotals> net;
  if (const std::optional<std::string_view> text =
          host.readProcFile("net/dev", scratch.other, procLayout::kShortRecords)) {
    net = parseNetDev(*text);
  }
  netTotals rates;  // per second
  if (net) {
    if (previous) {
      if (const std::optional<double> elapsed = elapsedSeconds(previous->capturedAt.Monotonic, at.Monotonic)) {
        rates.recv = byteRate(net->recv, previous->recv, *elapsed);
        rates.sent = byteRate(net->sent, previous->sent, *elapsed);
      }
    }
    out.Sample = netSample{net->recv, net->sent, at};
  }

  std::optional<uint64_t> uptime;
  char booted[kUTCTextSize];
  if (stat.bootTime && formatUTC(*stat.bootTime, booted)) {
    if (const std::optional<int64_t> seconds = host.uptimeSeconds(); seconds && *seconds >= 0) {
      uptime = static_cast<uint64_t>(*seconds);
    }
  }

  // The "agent" group is there when the process has a record in /proc. A
  // readable PID/stat shows that without a look-up of its own.
  const int pid = host.pid();
  char name[32];
  const std::optional<std::string_view> processText =
      host.readProcFile(processFileName(name, pid, "stat"), scratch.other, procLayout::kOneRecord);
  const bool agentGroup = processText || host.procEntryExists(processFileName(name, pid, ""));
  std::optional<double> processPercent;
  std::optional<uint64_t> rss;
  if (agentGroup) {
    if (processText) {
      if (const std::optional<processStat> st = parseProcessStat(*processText)) {
        processPercent = processCpuPercent(*st, stat.bootTime, host.clockTicksPerSecond(), at.Wall);
      }
    }
    // The resident set from statm, not from PID/stat's rss field: proc(5)
    // describes the two differently and does not promise they are the same
    // figure.
    if (const std::optional<std::string_view> text =
            host.readProcFile(processFileName(name, pid, "statm"), scratch.other, procLayout::kOneRecord)) {
      rss = residentBytes(*text, host.pageSize());
    }
  }

  // The document, written as encodeJSON writes a tree of it: the members in
  // ascending order of their names at every level. Every figure is finite by
  // its making (a ratio is taken only of a positive whole); were one not, it
  // would go out as null rather than break the document.
  std::string& body = out.Body;
  body.reserve(640);
  auto number = [&body](std::string_view member, double value) {
    body += member;
    if (!appendJSONDouble(body, value)) body += "null";
  };
  auto count = [&body](std::string_view member, uint64_t value) {
    body += member;
    appendJSONUnsigned(body, value);
  };
  body += '{';
  if (agentGroup) {
    // Always 0, as the hub expects them: nothing is ever queued (a failed
    // post is not retried; the next interval is the retry), and the cycle's
    // heartbeat failure count is not reported in this document.
    body += "\"agent\":{\"consecutive_failures\":0";
    if (processPercent) number(",\"process_cpu_percent\":", *processPercent);
    if (rss) count(",\"process_rss_bytes\":", *rss);
    body += ",\"queue_depth\":0},";
  }
  body += "\"agent_key\":";
  appendJSONText(body, agentKey);
  // system_clock spans about 292 years around 1970, always four-digit years.
  char captured[kUTCTextSize];
  body += ",\"captured_at\":";
  appendJSONText(body, formatUTC(floorSeconds(at.Wall), captured) ? std::string_view(captured, kUTCTextSize) : "");
  if (cpuPercent) {
    number(",\"cpu\":{\"usage_percent\":", *cpuPercent);
    body += '}';
  }
  if (disk) {
    count(",\"disk\":{\"total_bytes\":", disk->total);
    count(",\"used_bytes\":", disk->used);
    number(",\"used_percent\":", disk->usedPercent);
    body += '}';
  }
  if (uptime) {
    body += ",\"host\":{\"booted_at\":";
    appendJSONText(body, std::string_view(booted, kUTCTextSize));
    count(",\"uptime_seconds\":", *uptime);
    body += '}';
  }
  if (memory) {
    count(",\"memory\":{\"total_bytes\":", memory->total);
    count(",\"used_bytes\":", memory->used);
    number(",\"used_percent\":", static_cast<double>(memory->used) / static_cast<double>(memory->total) * 100);
    body += '}';
  }
  if (net) {
    count(",\"network\":{\"rx_bytes_per_sec\":", rates.recv);
    count(",\"tx_bytes_per_sec\":", rates.sent);
    body += '}';
  }
  body += '}';
  return out;
}

Json metricsCapture::document() const { return Json::parse(Body); }

}  // namespace tessel
