#include "metrics/metrics.h"

#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "metrics/kernel_text.h"
#include "support/scoped_time_zone.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 2025-03-01T12:00:05.750Z; the fixture host booted at 11:00:00Z.
const captureTime kAt{std::chrono::system_clock::time_point(milliseconds(1740830405750)),
                      std::chrono::steady_clock::time_point(std::chrono::hours(5))};

// A proc tree on disk plus scripted system calls.
class FixtureHost : public MetricsHost {
 public:
  explicit FixtureHost(const std::string& procRoot) : MetricsHost(procRoot) {}

  std::map<std::string, filesystemStats> filesystems;  // mount points whose statfs succeeds
  mutable std::mutex callsMu;                          // documents may be collected from several threads
  mutable std::vector<std::string> statfsCalls;
  std::optional<int64_t> uptime = 3600;
  int processId = 4242;

  std::optional<filesystemStats> statFilesystem(const std::string& mountPoint) const override {
    std::lock_guard<std::mutex> lock(callsMu);
    statfsCalls.push_back(mountPoint);
    auto it = filesystems.find(mountPoint);
    if (it == filesystems.end()) return std::nullopt;
    return it->second;
  }
  std::optional<int64_t> uptimeSeconds() const override { return uptime; }
  int pid() const override { return processId; }
  int64_t pageSize() const override { return 4096; }
  int64_t clockTicksPerSecond() const override { return 100; }
};

std::string netDev(const std::vector<std::pair<uint64_t, uint64_t>>& interfaces) {
  std::string out =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  int i = 0;
  for (auto [rx, tx] : interfaces) {
    out += "  if" + std::to_string(i++) + ": " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) +
           " 10 0 0 0 0 0 0\n";
  }
  return out;
}

// A process stat line up to field 52; the command name holds blanks and a ')'.
std::string processStat(const std::map<int, std::string>& fields, int lastField = 52) {
  std::string out = "4242 (skarvo) (tessel)";
  for (int f = 3; f <= lastField; ++f) {
    auto it = fields.find(f);
    out += " " + (it != fields.end() ? it->second : f == 3 ? std::string("S") : std::string("0"));
  }
  return out + "\n";
}

// 5 s of CPU (utime 300, stime 100, block I/O 100 ticks) in a process that
// started 500 s before kAt: 1 percent.
const std::map<int, std::string> kProcessFields = {{14, "300"}, {15, "100"}, {22, "310575"}, {42, "100"}, {19, "-2"}};

struct Fixture {
  testing::ScopedTempDir dir;
  FixtureHost host{dir.path() + "/proc"};
  CpuBaseline baseline{cpuTimes{}};

  Fixture() {
    // guest and guest_nice (50 each) are already inside user and nice.
    write("stat",
          "cpu  100 0 100 700 100 0 0 0 50 50\ncpu0 100 0 100 700 100 0 0 0 50 50\nintr 1\n"
          "btime 1740826800\nprocesses 9\n");
    write("meminfo",
          "MemTotal:       16000000 kB\nMemFree:         4000000 kB\nMemAvailable:    9000000 kB\n"
          "Buffers:          500000 kB\nCached:          3000000 kB\nSwapCached:            0 kB\n"
          "SReclaimable:     500000 kB\nHugePages_Total:       0\n");
    write("filesystems", "nodev\tsysfs\nnodev\tproc\nnodev\ttmpfs\n\text4\n\txfs\nnodev\toverlay\n");
    write("1/mounts",
          "sysfs /sys sysfs rw 0 0\noverlay / overlay rw 0 0\n/dev/sda1 /mnt/broken ext4 rw 0 0\n"
          "none /none ext4 rw 0 0\n/dev/sda2 /data\\040disk xfs rw 0 0\ntank/home /home zfs rw 0 0\n");
    write("self/mounts", "/dev/sdb1 /srv ext4 rw 0 0\n");
    write("net/dev", netDev({{1000, 1000}, {5000, 3000}}));
    write("4242/stat", processStat(kProcessFields));
    write("4242/statm", "2000 1500 300 10 0 400 0\n");
    host.filesystems["/data disk"] = {4096, 1000, 250, 200};
    host.filesystems["/home"] = {512, 10, 10, 10};
    host.filesystems["/srv"] = {1024, 100, 40, 40};
  }
  void write(const std::string& name, const std::string& content) { dir.write("proc/" + name, content); }
  // A directory in the file's place: it opens but cannot be read (root reads
  // any file whatever its mode bits).
  void unreadable(const std::string& name) {
    std::filesystem::remove(dir.file("proc/" + name));
    std::filesystem::create_directories(dir.file("proc/" + name));
  }
  void remove(const std::string& name) { std::filesystem::remove_all(dir.file("proc/" + name)); }
  metricsCapture collect(const std::optional<netSample>& previous = std::nullopt, const captureTime& at = kAt) {
    return collectMetricsPayload(host, baseline, "key-123", previous, at);
  }
};

std::string encoded(const Json& doc) {
  Result<std::string> text = encodeJSON(doc);
  return text ? *text : "encode failed: " + text.error().message();
}

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The document is written without a tree: it must be the very bytes the
// encoder writes for the same value, whichever groups are there, whatever
// the figures and whatever the agent key holds.
TEST(MetricsTest, WrittenDocumentIsWhatTheEncoderWrites) {
  const std::string agentKeys[] = {
      "key-123",
      "",
      "q\"uote\\back <lt> &amp",
      std::string("ctl\x01\x1f\x7f\n", 7),
      "bad\xff\xc3utf8",
      "line\u2028sep \u00e9\U0001F600",
  };
  const std::vector<std::string> removed[] = {
      {},
      {"stat"},
      {"meminfo"},
      {"net/dev"},
      {"1/mounts", "self/mounts"},
      {"4242"},
      {"4242/statm"},
      {"4242/stat"},
      {"stat", "meminfo", "net/dev", "1/mounts", "self/mounts", "4242"},
  };
  for (const std::string& key : agentKeys) {
    for (const std::vector<std::string>& gone : removed) {
      SCOPED_TRACE(::testing::PrintToString(key) + " without " + ::testing::PrintToString(gone));
      Fixture fx;
      fx.baseline.exchange(cpuTimes{97, 3, 61, 700, 11, 1, 2, 0, 0, 0});
      for (const std::string& name : gone) fx.remove(name);
      captureTime at = kAt;
      at.Monotonic += milliseconds(7300);
      const metricsCapture got = collectMetricsPayload(fx.host, fx.baseline, key, netSample{1234, 999, kAt}, at);
      Json doc = Json::parse(got.Body);
      doc["agent_key"] = key;  // as given, not as read back
      EXPECT_EQ(got.Body, encoded(doc));
    }
  }
}

// The whole document, byte for byte: every figure, its unit and number form,
// and the key order at every level. Runs in a zone far from UTC.
TEST(MetricsTest, FullDocumentFromFixtureTree) {
  testing::ScopedTimeZone zone("Asia/Kolkata");
  Fixture fx;
  metricsCapture got = fx.collect();
  EXPECT_EQ(
      got.Body,
      R"({"agent":{"consecutive_failures":0,"process_cpu_percent":1,"process_rss_bytes":6144000,"queue_depth":0},)"
      R"("agent_key":"key-123","captured_at":"2025-03-01T12:00:05Z","cpu":{"usage_percent":20},)"
      R"("disk":{"total_bytes":4096000,"used_bytes":3072000,"used_percent":78.94736842105263},)"
      R"("host":{"booted_at":"2025-03-01T11:00:00Z","uptime_seconds":3600},)"
      R"("memory":{"total_bytes":16384000000,"used_bytes":8192000000,"used_percent":50},)"
      R"("network":{"rx_bytes_per_sec":0,"tx_bytes_per_sec":0}})");
  // The first device-backed mount point fails; the next one is reported and
  // nothing after it is asked.
  EXPECT_EQ(fx.host.statfsCalls, (std::vector<std::string>{"/mnt/broken", "/data disk"}));
  ASSERT_TRUE(got.Sample.has_value());
  EXPECT_EQ(got.Sample->recv, 6000u);
  EXPECT_EQ(got.Sample->sent, 4000u);
  EXPECT_EQ(got.Sample->capturedAt.Wall, kAt.Wall);
  EXPECT_EQ(got.Sample->capturedAt.Monotonic, kAt.Monotonic);
}

TEST(MetricsTest, CapturedAtIsUtcWholeSeconds) {
  const struct {
    milliseconds sinceEpoch;
    const char* want;
  } rows[] = {
      {milliseconds(1740830405999), "2025-03-01T12:00:05Z"},
      {milliseconds(0), "1970-01-01T00:00:00Z"},
      {milliseconds(-500), "1969-12-31T23:59:59Z"},  // fractions are dropped toward the past
  };
  Fixture fx;
  for (const auto& row : rows) {
    captureTime at = kAt;
    at.Wall = std::chrono::system_clock::time_point(row.sinceEpoch);
    EXPECT_EQ(fx.collect(std::nullopt, at).document()["captured_at"], row.want) << row.want;
  }
}

TEST(MetricsTest, NetworkRatesAgainstThePreviousSample) {
  struct Row {
    std::string name;
    uint64_t prevRecv, prevSent;
    uint64_t recv, sent;
    nanoseconds elapsed;
    uint64_t wantRx, wantTx;
  };
  const std::vector<Row> rows = {
      {"1000 bytes over 2.5 s", 5000, 7000, 6000, 7000, milliseconds(2500), 400, 0},
      {"truncated toward zero", 5000, 7000, 5999, 7001, seconds(2), 499, 0},
      {"received counter wrapped, sent grew", 9000, 7000, 100, 7500, seconds(2), 0, 250},
      {"same capture time", 0, 0, 6000, 4000, nanoseconds(0), 0, 0},
      {"capture earlier than the previous one", 0, 0, 6000, 4000, -seconds(3), 0, 0},
      {"nanosecond precision", 0, 0, 1000, 0, nanoseconds(1000000001), 999, 0},
      {"a rate beyond 64 bits saturates", 0, 0, UINT64_MAX, 0, nanoseconds(1), UINT64_MAX, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    fx.write("net/dev", netDev({{row.recv, row.sent}}));
    netSample previous{row.prevRecv, row.prevSent, kAt};
    captureTime at = kAt;
    at.Monotonic += row.elapsed;
    metricsCapture got = fx.collect(previous, at);
    EXPECT_EQ(got.document()["network"]["rx_bytes_per_sec"], row.wantRx);
    EXPECT_EQ(got.document()["network"]["tx_bytes_per_sec"], row.wantTx);
    ASSERT_TRUE(got.Sample.has_value());
    EXPECT_EQ(got.Sample->recv, row.recv);
    EXPECT_EQ(got.Sample->sent, row.sent);
    EXPECT_EQ(got.Sample->capturedAt.Monotonic, at.Monotonic);
  }
}

// Without readable counters the caller keeps the sample it passed in, so the
// next rates span the whole gap.
TEST(MetricsTest, UnreadableNetworkReturnsThePreviousSample) {
  const netSample previous{123, 456, kAt};
  const std::vector<std::optional<netSample>> inputs = {previous, std::nullopt};
  for (const std::optional<netSample>& in : inputs) {
    Fixture fx;
    fx.remove("net");
    metricsCapture got = fx.collect(in);
    EXPECT_FALSE(got.document().contains("network"));
    ASSERT_EQ(got.Sample.has_value(), in.has_value());
    if (in) {
      EXPECT_EQ(got.Sample->recv, 123u);
      EXPECT_EQ(got.Sample->sent, 456u);
      EXPECT_EQ(got.Sample->capturedAt.Monotonic, kAt.Monotonic);
    }
  }
}

TEST(MetricsTest, CpuUsageAgainstTheBaseline) {
  struct Row {
    std::string name;
    std::optional<cpuTimes> baseline;
    cpuTimes fresh;
    std::optional<double> want;
  };
  const cpuTimes base = {100, 0, 100, 700, 100, 0, 0, 0, 0, 0};  // busy 200 of 1000
  const std::vector<Row> rows = {
      {"guest time is not counted twice", cpuTimes{}, {100, 0, 100, 700, 100, 0, 0, 0, 50, 50}, 20},
      {"irq, softirq and steal count as busy", base, {100, 0, 100, 750, 100, 10, 20, 20, 0, 0}, 50},
      {"iowait counts as idle", base, {100, 0, 100, 700, 200, 0, 0, 0, 0, 0}, 0},
      {"busy did not grow", base, {100, 0, 100, 900, 100, 0, 0, 0, 0, 0}, 0},
      {"counters went backwards", base, {50, 0, 50, 700, 100, 0, 0, 0, 0, 0}, 0},
      {"busy grew, total did not", base, {200, 0, 100, 600, 100, 0, 0, 0, 0, 0}, 100},
      {"held at 100", base, {300, 0, 100, 550, 100, 0, 0, 0, 0, 0}, 100},
      {"no baseline yet", std::nullopt, base, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    CpuBaseline baseline(row.baseline);
    std::string line = "cpu ";
    for (uint64_t v : row.fresh) line += " " + std::to_string(v);
    fx.write("stat", line + "\nbtime 1740826800\n");
    Json doc = collectMetricsPayload(fx.host, baseline, "k", std::nullopt, kAt).document();
    if (row.want) {
      EXPECT_EQ(doc["cpu"], Json({{"usage_percent", *row.want}}));
    } else {
      EXPECT_FALSE(doc.contains("cpu"));
    }
    // The fresh reading is the baseline now, whatever the outcome.
    EXPECT_EQ(baseline.exchange(cpuTimes{}), std::optional<cpuTimes>(row.fresh));
  }
}

// A fresh reading that fails leaves the baseline alone, so the next document
// still measures from the last good reading.
TEST(MetricsTest, FailedCpuReadingKeepsTheBaseline) {
  Fixture fx;
  const cpuTimes base = {100, 0, 100, 700, 100, 0, 0, 0, 0, 0};
  CpuBaseline baseline(base);
  fx.write("stat", "cpu 1 2 x 4 5 6 7 8 9 10\nbtime 1740826800\n");
  EXPECT_FALSE(collectMetricsPayload(fx.host, baseline, "k", std::nullopt, kAt).document().contains("cpu"));
  fx.write("stat", "cpu 200 0 200 800 100 0 0 0 0 0\nbtime 1740826800\n");
  EXPECT_EQ(collectMetricsPayload(fx.host, baseline, "k", std::nullopt, kAt).document()["cpu"]["usage_percent"],
            Json(200.0 / 300 * 100));
}

// Each row breaks one source and lists what must remain: a broken source
// drops only its own group, and no input crashes the collector.
TEST(MetricsTest, BrokenSourcesDropOnlyTheirGroup) {
  const std::string all = "agent agent_key captured_at cpu disk host memory network";
  const std::string fullAgent = "consecutive_failures process_cpu_percent process_rss_bytes queue_depth";
  struct Row {
    std::string name;
    std::function<void(Fixture&)> breakIt;
    std::string wantKeys;
    std::string wantAgentKeys;
    std::function<void(const Json&)> check = nullptr;
  };
  const std::string kBtime = "btime 1740826800\n";
  const std::vector<Row> rows = {
      {"stat missing", [](Fixture& f) { f.remove("stat"); }, "agent agent_key captured_at disk memory network",
       "consecutive_failures process_rss_bytes queue_depth"},
      {"stat unreadable", [](Fixture& f) { f.unreadable("stat"); }, "agent agent_key captured_at disk memory network",
       "consecutive_failures process_rss_bytes queue_depth"},
      {"cpu line non-numeric", [&](Fixture& f) { f.write("stat", "cpu 1 2 x 4 5 6 7 8 9 10\n" + kBtime); },
       "agent agent_key captured_at disk host memory network", fullAgent},
      {"cpu line truncated", [&](Fixture& f) { f.write("stat", "cpu 1 2 3 4 5\n" + kBtime); },
       "agent agent_key captured_at disk host memory network", fullAgent},
      {"cpu counter beyond 64 bits",
       [&](Fixture& f) { f.write("stat", "cpu 1 2 3 99999999999999999999999 5 6 7 8 9 10\n" + kBtime); },
       "agent agent_key captured_at disk host memory network", fullAgent},
      {"no boot time", [](Fixture& f) { f.write("stat", "cpu 100 0 100 700 100 0 0 0 0 0\n"); },
       "agent agent_key captured_at cpu disk memory network", "consecutive_failures process_rss_bytes queue_depth"},
      {"boot time beyond year 9999",
       [](Fixture& f) { f.write("stat", "cpu 100 0 100 700 100 0 0 0 0 0\nbtime 999999999999\n"); },
       "agent agent_key captured_at cpu disk memory network", fullAgent},
      {"uptime unavailable", [](Fixture& f) { f.host.uptime = std::nullopt; },
       "agent agent_key captured_at cpu disk memory network", fullAgent},
      {"meminfo without SReclaimable",
       [](Fixture& f) { f.write("meminfo", "MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 1 kB\nCached: 1 kB\n"); },
       "agent agent_key captured_at cpu disk host network", fullAgent},
      {"meminfo non-numeric",
       [](Fixture& f) {
         f.write("meminfo", "MemTotal: 1e6 kB\nMemFree: 10 kB\nBuffers: 1 kB\nCached: 1 kB\nSReclaimable: 1 kB\n");
       },
       "agent agent_key captured_at cpu disk host network", fullAgent},
      {"meminfo total overflows in bytes",
       [](Fixture& f) {
         f.write(
             "meminfo",
             "MemTotal: 18446744073709551615 kB\nMemFree: 10 kB\nBuffers: 1 kB\nCached: 1 kB\nSReclaimable: 1 kB\n");
       },
       "agent agent_key captured_at cpu disk host network", fullAgent},
      {"meminfo total zero",
       [](Fixture& f) {
         f.write("meminfo", "MemTotal: 0 kB\nMemFree: 0 kB\nBuffers: 0 kB\nCached: 0 kB\nSReclaimable: 0 kB\n");
       },
       "agent agent_key captured_at cpu disk host network", fullAgent},
      {"free and cached above total",
       [](Fixture& f) {
         f.write("meminfo", "MemTotal: 100 kB\nMemFree: 60 kB\nBuffers: 10 kB\nCached: 40 kB\nSReclaimable: 5 kB\n");
       },
       all, fullAgent,
       [](const Json& d) {
         EXPECT_EQ(d.at("memory").at("used_bytes"), 0u);
         EXPECT_EQ(d.at("memory").at("used_percent"), 0.0);
       }},
      {"filesystem types unreadable", [](Fixture& f) { f.unreadable("filesystems"); },
       "agent agent_key captured_at cpu host memory network", fullAgent},
      {"host mount table missing: the agent's own is used", [](Fixture& f) { f.remove("1/mounts"); }, all, fullAgent,
       [](const Json& d) { EXPECT_EQ(d.at("disk").at("total_bytes"), 102400u); }},
      {"no mount table at all",
       [](Fixture& f) {
         f.remove("1/mounts");
         f.remove("self/mounts");
       },
       "agent agent_key captured_at cpu host memory network", fullAgent},
      {"no mount point readable", [](Fixture& f) { f.host.filesystems.clear(); },
       "agent agent_key captured_at cpu host memory network", fullAgent},
      {"zfs counts as device-backed", [](Fixture& f) { f.host.filesystems.erase("/data disk"); }, all, fullAgent,
       [](const Json& d) {
         EXPECT_EQ(d.at("disk").at("total_bytes"), 5120u);
         EXPECT_EQ(d.at("disk").at("used_bytes"), 0u);
       }},
      {"no blocks used or available",
       [](Fixture& f) {
         f.host.filesystems["/data disk"] = {4096, 100, 100, 0};
       },
       all, fullAgent,
       [](const Json& d) {
         EXPECT_EQ(d.at("disk"), Json({{"total_bytes", 409600u}, {"used_bytes", 0u}, {"used_percent", 0.0}}));
       }},
      {"mount figures beyond 64 bits skip to the next mount point",
       [](Fixture& f) {
         f.host.filesystems["/data disk"] = {1u << 20, UINT64_MAX / 2, 0, 0};
       },
       all, fullAgent, [](const Json& d) { EXPECT_EQ(d.at("disk").at("total_bytes"), 5120u); }},
      {"long mount table",
       [](Fixture& f) {
         std::string table;
         for (int i = 0; i < 3000; ++i) table += "tmpfs /run/user/" + std::to_string(i) + " tmpfs rw 0 0\n";
         f.write("1/mounts", table + "/dev/sdc1 /late ext4 rw 0 0\n");
         f.host.filesystems["/late"] = {1, 7, 0, 0};
       },
       all, fullAgent, [](const Json& d) { EXPECT_EQ(d.at("disk").at("total_bytes"), 7u); }},
      {"net/dev truncated to its header", [](Fixture& f) { f.write("net/dev", "Inter-|   Receive\n"); },
       "agent agent_key captured_at cpu disk host memory", fullAgent},
      {"net/dev non-numeric",
       [](Fixture& f) {
         f.write("net/dev", netDev({{1, 1}}) + "  eth9: 12 abc 0 0 0 0 0 0 5 0 0 0 0 0 0 0\n");
       },
       "agent agent_key captured_at cpu disk host memory", fullAgent},
      {"net/dev line cut short",
       [](Fixture& f) {
         f.write("net/dev", netDev({{1, 1}}) + "  eth9: 12 3 0\n");
       },
       "agent agent_key captured_at cpu disk host memory", fullAgent},
      {"net/dev totals beyond 64 bits",
       [](Fixture& f) {
         f.write("net/dev", netDev({{UINT64_MAX, 0}, {1, 0}}));
       },
       "agent agent_key captured_at cpu disk host memory", fullAgent},
      {"no process record", [](Fixture& f) { f.remove("4242"); }, "agent_key captured_at cpu disk host memory network",
       ""},
      {"process record without readable figures",
       [](Fixture& f) {
         f.write("4242/stat", "4242 (skarvo\n");
         f.unreadable("4242/statm");
       },
       all, "consecutive_failures queue_depth"},
      {"process stat cut before block I/O", [](Fixture& f) { f.write("4242/stat", processStat(kProcessFields, 41)); },
       all, "consecutive_failures process_rss_bytes queue_depth"},
      {"process statm non-numeric", [](Fixture& f) { f.write("4242/statm", "2000 lots\n"); }, all,
       "consecutive_failures process_cpu_percent queue_depth"},
      {"process started after the capture time",
       [](Fixture& f) {
         std::map<int, std::string> fields = kProcessFields;
         fields[22] = "99999999";
         f.write("4242/stat", processStat(fields));
       },
       all, fullAgent, [](const Json& d) { EXPECT_EQ(d.at("agent").at("process_cpu_percent"), 0.0); }},
      {"every read fails",
       [](Fixture& f) {
         f.remove("");
         f.host.uptime = std::nullopt;
         f.host.filesystems.clear();
       },
       "agent_key captured_at", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    row.breakIt(fx);
    metricsCapture got = fx.collect();
    const Json& doc = got.document();
    EXPECT_EQ(joined(keys(doc)), row.wantKeys);
    if (doc.contains("agent")) {
      EXPECT_EQ(joined(keys(doc.at("agent"))), row.wantAgentKeys);
    }
    if (row.check) row.check(doc);
    EXPECT_EQ(doc.at("agent_key"), "key-123");
    EXPECT_TRUE(encodeJSON(doc)) << "the document must always be writable";
  }
}

// The host keeps its files open between documents; whatever a fixture does
// to a file in between, the next document reads what is there now: the same
// file rewritten (shorter or longer than before) or another file renamed
// over it.
TEST(MetricsTest, FilesChangedBetweenDocumentsAreReadAnew) {
  for (const bool byRename : {false, true}) {
    SCOPED_TRACE(byRename ? "replaced by rename" : "rewritten in place");
    Fixture fx;
    const metricsCapture first = fx.collect();
    ASSERT_EQ(joined(keys(first.document())), "agent agent_key captured_at cpu disk host memory network");
    auto put = [&](const std::string& name, const std::string& content) {
      if (byRename) {
        fx.write(name + ".new", content);
        std::filesystem::rename(fx.dir.file("proc/" + name + ".new"), fx.dir.file("proc/" + name));
      } else {
        fx.write(name, content);
      }
    };
    put("stat", "cpu  200 0 200 800 100 0 0 0 0 0\nbtime 1740823200\n");
    // Shorter than before: nothing of the old text may remain.
    put("meminfo",
        "MemTotal: 8000000 kB\nMemFree: 1000000 kB\nBuffers: 0 kB\nCached: 1000000 kB\nSReclaimable: 0 kB\n");
    put("net/dev", netDev({{7000, 9000}}));
    // Longer than a first read takes.
    std::string table;
    for (int i = 0; i < 3000; ++i) table += "tmpfs /run/user/" + std::to_string(i) + " tmpfs rw 0 0\n";
    put("1/mounts", table + "/dev/sdc1 /late ext4 rw 0 0\n");
    fx.host.filesystems["/late"] = {1, 7, 0, 0};
    std::map<int, std::string> fields = kProcessFields;
    fields[14] = "800";
    put("4242/stat", processStat(fields));
    put("4242/statm", "2000 3000 300 10 0 400 0\n");

    captureTime at = kAt;
    at.Monotonic += seconds(2);
    const metricsCapture got = fx.collect(first.Sample, at);
    const Json& doc = got.document();
    EXPECT_EQ(doc["cpu"]["usage_percent"], Json(200.0 / 300 * 100));
    EXPECT_EQ(doc["host"]["booted_at"], "2025-03-01T10:00:00Z");
    EXPECT_EQ(doc["memory"], Json({{"total_bytes", 8192000000u}, {"used_bytes", 6144000000u}, {"used_percent", 75.0}}));
    EXPECT_EQ(doc["network"], Json({{"rx_bytes_per_sec", 500u}, {"tx_bytes_per_sec", 2500u}}));
    EXPECT_EQ(doc["disk"]["total_bytes"], 7u);
    EXPECT_EQ(doc["agent"]["process_rss_bytes"], 3000u * 4096);
    EXPECT_EQ(doc["agent"]["process_cpu_percent"], Json(100 * 10.0 / 4100));
  }
}

// A file removed after a document drops its group from the next one, as
// though it had never been there.
TEST(MetricsTest, FilesRemovedBetweenDocumentsDropTheirGroups) {
  const std::string all = "agent agent_key captured_at cpu disk host memory network";
  const struct {
    const char* name;
    std::string wantKeys;
    uint64_t wantDiskBytes;
  } rows[] = {
      {"meminfo", "agent agent_key captured_at cpu disk host network", 4096000},
      {"net/dev", "agent agent_key captured_at cpu disk host memory", 4096000},
      {"4242", "agent_key captured_at cpu disk host memory network", 4096000},
      {"1/mounts", all, 102400},  // the agent's own mount table serves
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture fx;
    ASSERT_EQ(joined(keys(fx.collect().document())), all);
    fx.remove(row.name);
    const Json doc = fx.collect().document();
    EXPECT_EQ(joined(keys(doc)), row.wantKeys);
    EXPECT_EQ(doc["disk"]["total_bytes"], row.wantDiskBytes);
  }
}

// The list of filesystem types is read once and kept; a mount of a type it
// does not know (its module loaded since) makes it read the list again.
TEST(MetricsTest, FilesystemTypeLoadedLaterIsRecognised) {
  Fixture fx;
  fx.write("1/mounts", "/dev/vdb /fresh btrfs rw 0 0\n/dev/sda2 /data\\040disk xfs rw 0 0\n");
  fx.host.filesystems["/fresh"] = {4096, 10, 5, 5};
  EXPECT_EQ(fx.collect().document()["disk"]["total_bytes"], 4096000u);  // btrfs unknown: not a device
  fx.write("filesystems", "nodev\tsysfs\n\text4\n\txfs\n\tbtrfs\n");
  EXPECT_EQ(fx.collect().document()["disk"]["total_bytes"], 40960u);
  // Now that the list knows every type met, it is not read again.
  fx.remove("filesystems");
  EXPECT_EQ(fx.collect().document()["disk"]["total_bytes"], 40960u);
}

// Documents collected at once from several threads over one host share its
// open files and kept lists; each must be whole and right. The threads
// start together on a host that has read nothing yet, so that they race to
// open its files and read its lists, and meminfo is replaced (by the same
// text) all along, so that they keep racing to open it again.
TEST(MetricsTest, DocumentsFromSeveralThreadsAtOnce) {
  Json want = Fixture().collect().document();
  want.erase("cpu");  // measured against a baseline that every document moves
  Fixture fx;
  const std::string meminfo = testing::readWholeFile(fx.dir.file("proc/meminfo"));
  std::vector<std::string> wrong[4];
  std::latch start(std::size(wrong) + 1);
  std::atomic<size_t> collecting(std::size(wrong));
  std::vector<std::thread> threads;
  for (std::vector<std::string>& out : wrong) {
    threads.emplace_back([&fx, &want, &out, &start, &collecting] {
      start.arrive_and_wait();
      for (int i = 0; i < 25; ++i) {
        Json doc = fx.collect().document();
        if (!doc.contains("cpu")) out.push_back("no cpu: " + encoded(doc));
        doc.erase("cpu");
        if (doc != want) out.push_back(encoded(doc));
      }
      --collecting;
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 10000 && collecting.load() > 0; ++i) {
      fx.write("meminfo.new", meminfo);
      std::filesystem::rename(fx.dir.file("proc/meminfo.new"), fx.dir.file("proc/meminfo"));
    }
  });
  for (std::thread& t : threads) t.join();
  for (const std::vector<std::string>& out : wrong) EXPECT_EQ(joined(out), "");
}

TEST(MetricsTest, WholeNumberTokens) {
  const struct {
    const char* token;
    std::optional<uint64_t> want;
  } rows[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"12x", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& row : rows) {
    uint64_t got = 12345;
    EXPECT_EQ(parseU64(row.token, got), row.want.has_value()) << '"' << row.token << '"';
    EXPECT_EQ(got, row.want.value_or(12345)) << '"' << row.token << '"';
  }
}

// Reading a number as it is scanned must take and refuse exactly what the
// token and its check do.
TEST(MetricsTest, NumberReadWhileScanningIsTheTokenRead) {
  for (const char* text :
       {"12 34", "  \t7 8\n", "", "   ", "7x 8", "x7 8", "1\t\t2", "-1 2", "+1", "007", "18446744073709551615 1",
        "18446744073709551616 1", "99999999999999999999999x 5", "12\r 3", "\t"}) {
    std::string_view scanned = text, tokened = text;
    uint64_t got = 12345, want = 12345;
    EXPECT_EQ(nextU64(scanned, got), parseU64(nextToken(tokened), want)) << '"' << text << '"';
    EXPECT_EQ(got, want) << '"' << text << '"';
    EXPECT_EQ(scanned, tokened) << '"' << text << '"';
  }
}

// The real machine: the kernel's own files must parse. Disk is left out
// here, since a container may have no device-backed filesystem.
TEST(MetricsTest, RealHostGivesEveryGroup) {
  prepareProcessCpuBaseline();  // as main does
  const captureTime at{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
  metricsCapture first = collectMetricsPayload("real-key", std::nullopt, at);
  const Json& doc = first.document();
  for (const char* group : {"cpu", "memory", "network", "host", "agent"}) {
    EXPECT_TRUE(doc.contains(group)) << group << " in " << encoded(doc);
  }
  EXPECT_TRUE(doc["agent"].contains("process_cpu_percent")) << encoded(doc);
  EXPECT_TRUE(doc["agent"].contains("process_rss_bytes")) << encoded(doc);
  EXPECT_TRUE(first.Sample.has_value());
  EXPECT_GT(doc["memory"]["total_bytes"].get<uint64_t>(), 0u);
}

// The uptime is sysinfo's, read without the system call: between two
// sysinfo readings it can be neither smaller than the first nor larger than
// the second.
TEST(MetricsTest, RealUptimeIsSysinfoUptime) {
  for (int i = 0; i < 100; ++i) {
    struct sysinfo before, after;
    ASSERT_EQ(::sysinfo(&before), 0);
    const std::optional<int64_t> uptime = realMetricsHost().uptimeSeconds();
    ASSERT_EQ(::sysinfo(&after), 0);
    ASSERT_TRUE(uptime.has_value());
    EXPECT_LE(before.uptime, *uptime);
    EXPECT_LE(*uptime, after.uptime);
  }
}

// A forked child has a process id of its own and must not read through the
// files its parent keeps open: /proc/self/stat read in the child is the
// child's.
TEST(MetricsTest, ForkedChildReadsItsOwnProcess) {
  const MetricsHost& host = realMetricsHost();
  std::string scratch;
  ASSERT_EQ(host.pid(), static_cast<int>(::getpid()));
  ASSERT_TRUE(host.readProcFile("self/stat", scratch, procLayout::kOneRecord).has_value());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string own = std::to_string(::getpid()) + " ";
    const std::optional<std::string_view> text = host.readProcFile("self/stat", scratch, procLayout::kOneRecord);
    const int status = host.pid() != static_cast<int>(::getpid()) ? 1
                       : !text                                    ? 2
                       : text->substr(0, own.size()) != own       ? 3
                                                                  : 0;
    ::_exit(status);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the parent's pid, 2: no stat, 3: the parent's stat";
  EXPECT_EQ(host.pid(), static_cast<int>(::getpid()));
}

// A kept descriptor of a process record that has gone reads nothing; it is
// not served from an earlier read.
TEST(MetricsTest, EndedProcessRecordReadsNothing) {
  const MetricsHost host("/proc");
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    ::close(gate[1]);
    (void)!::read(gate[0], &c, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  const std::string name = std::to_string(child) + "/stat";
  std::string scratch;
  EXPECT_TRUE(host.readProcFile(name, scratch, procLayout::kOneRecord).has_value());
  ::close(gate[1]);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(host.readProcFile(name, scratch, procLayout::kOneRecord).has_value());
  EXPECT_FALSE(host.procEntryExists(std::to_string(child)));
}

}  // namespace
}  // namespace tessel
