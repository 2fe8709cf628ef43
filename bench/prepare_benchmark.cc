// Update preparation of a large file against the test hub, beside the same
// transfer by the command-line tools: prepareUpdate (download, digest,
// signature check, reports) of a generated file, and `curl -o` followed by
// `sha256sum` of the same file from the same hub, in the same run. Prints,
// per round, the wall time and throughput of both and the growth of this
// process's peak resident memory during prepareUpdate (the peak is reset just
// before it starts), then the best round of each and their ratio.
//
// The hub runs in a child process forked before any thread starts, so the
// figures hold the agent's side alone; it streams the file from disk.
// Needs the curl and sha256sum programs (apt-get install -y curl coreutils);
// benchmarks are not built in CI, so nothing installs them for it.
//
//   prepare_benchmark [megabytes [rounds]]     (default 200 and 3)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/file_digest.h"
#include "proc_field.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "support/update_signer.h"
#include "update/download.h"
#include "update/prepare.h"

namespace {

using namespace tessel;
using Steady = std::chrono::steady_clock;

// The value in kB of a "Name:  123 kB" line of /proc/self/status.
long statusKB(const std::string& name) { return bench::procField("/proc/self/status", name); }

// Sets the peak resident size (VmHWM) back to the current one.
bool resetPeakRSS() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// A file of the given size whose bytes are not all alike, written in pieces.
bool writeFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string piece(1 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t done = 0; done < bytes; done += piece.size()) {
    for (char& c : piece) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), bytes - done)));
  }
  return static_cast<bool>(out.flush());
}

// The hub's child: serves the files until the parent closes `done`.
[[noreturn]] void serveHub(int report, int done, const std::string& big, const std::string& small) {
  int status = 1;
  {
    Result<std::unique_ptr<testing::TestHub>> hub = testing::TestHub::start();
    if (hub) {
      testing::HubReply file;
      file.BodyFile = big;
      (*hub)->setDefault("/dl/agent-linux", file);
      file.BodyFile = small;
      (*hub)->setDefault("/dl/warm-up", file);
      (*hub)->setDefault("/api/report/update-status", testing::HubReply::json("{}"));
      std::string line = std::to_string((*hub)->port()) + " " + (*hub)->caCertFile() + "\n";
      if (::write(report, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
        char c;
        while (::read(done, &c, 1) > 0) {
        }
        status = 0;
      }
    } else {
      std::cerr << hub.error().message() << "\n";
    }
  }
  ::_exit(status);
}

struct Round {
  double seconds = 0;
  long rssGrowthKB = 0;
};

double mbPerSecond(size_t bytes, double seconds) { return static_cast<double>(bytes) / (1 << 20) / seconds; }

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const size_t bytes = megabytes << 20;

  testing::ScopedTempDir work;
  const std::string big = work.file("agent-linux"), small = work.file("warm-up");
  if (!writeFile(big, bytes) || !writeFile(small, 1 << 20)) {
    std::cerr << "cannot write the files in " << work.path() << "\n";
    return 1;
  }

  int toParent[2], toChild[2];
  if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return 1;
  pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    serveHub(toParent[1], toChild[0], big, small);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::string line;
  for (char c; ::read(toParent[0], &c, 1) == 1 && c != '\n';) line += c;
  const size_t space = line.find(' ');
  if (space == std::string::npos) {
    std::cerr << "the hub did not start\n";
    return 1;
  }
  const std::string base = "https://127.0.0.1:" + line.substr(0, space);
  const std::string caFile = line.substr(space + 1);

  if (initHTTP()) return 1;
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(std::chrono::seconds(300), caFile);
  if (!client) {
    std::cerr << client.error().message() << "\n";
    return 1;
  }

  Result<std::string> digest = fileSHA256Hex(big);
  Result<std::string> smallDigest = fileSHA256Hex(small);
  testing::UpdateSigner signer;
  if (!digest || !smallDigest || !signer.ok()) return 1;

  testing::FakeOs f;
  f.env.set("TMPDIR", work.path());
  f.env.set("KORVA_AGENT_STATE_DIR", work.path());
  Config cfg;
  cfg.AgentKey = "HOST-BENCH";
  cfg.Version = "1.0.0";
  cfg.UpdatePublicKey = testing::base64Text(signer.publicKey());
  auto announce = [&](const std::string& version, const std::string& path, const std::string& sum) {
    ReportResponse resp;
    resp.Update.Available = true;
    resp.Update.LatestVersion = version;
    resp.Update.DownloadURL = base + path;
    resp.Update.SHA256 = sum;
    resp.Update.Signature = testing::base64Text(signer.sign(sum));
    return resp;
  };
  const std::string statusURL = base + "/api/report/update-status";

  // The connection, the TLS session, the directory and the library's buffers
  // exist before the rounds are measured, as they do in an agent that has
  // been heartbeating. What setting them up costs is shown on its own.
  if (!resetPeakRSS()) std::cerr << "cannot reset the peak resident size\n";
  const long beforeWarmUp = statusKB("VmRSS");
  prepareOutcome warm = prepareUpdate(f.os, **client, statusURL, cfg, cfg.Version,
                                      announce("0.9.0", "/dl/warm-up", *smallDigest), std::nullopt);
  if (warm.Err) {
    std::cerr << "warm-up: " << warm.Err.message() << "\n";
    return 1;
  }
  const long warmUpGrowth = statusKB("VmHWM") - beforeWarmUp;

  const std::string curlOut = work.file("curl-download");
  const std::string curlCommand =
      "curl -sS --fail --noproxy '*' --cacert '" + caFile + "' -o '" + curlOut + "' '" + base + "/dl/agent-linux'";
  const std::string sumCommand = "sha256sum '" + curlOut + "' > '" + curlOut + ".sum'";

  std::vector<Round> ours, tools;
  std::printf("update preparation of %zu MiB from the test hub (HTTPS, loopback), %d rounds\n", megabytes, rounds);
  std::printf("warm-up preparation (1 MiB, the client's first TLS connection): peak RSS +%ld KiB\n", warmUpGrowth);
  for (int round = 1; round <= rounds; ++round) {
    ::unlink(curlOut.c_str());
    auto start = Steady::now();
    int rc = std::system(curlCommand.c_str());
    const double curlSeconds = std::chrono::duration<double>(Steady::now() - start).count();
    if (rc == 0) rc = std::system(sumCommand.c_str());
    Round tool{std::chrono::duration<double>(Steady::now() - start).count(), 0};
    std::string curlSum = testing::readWholeFile(curlOut + ".sum").substr(0, 64);
    if (rc != 0 || curlSum != *digest) {
      std::cerr << "curl + sha256sum failed (status " << rc << ", digest " << curlSum << ")\n";
      return 1;
    }
    tools.push_back(tool);

    // A new version each round, so nothing is taken from the cache.
    ReportResponse resp = announce("2.0." + std::to_string(round), "/dl/agent-linux", *digest);
    if (!resetPeakRSS()) std::cerr << "cannot reset the peak resident size\n";
    const long before = statusKB("VmRSS");
    start = Steady::now();
    prepareOutcome got = prepareUpdate(f.os, **client, statusURL, cfg, cfg.Version, resp, std::nullopt);
    Round mine{std::chrono::duration<double>(Steady::now() - start).count(), statusKB("VmHWM") - before};
    if (got.Err) {
      std::cerr << "prepareUpdate: " << got.Err.message() << "\n";
      return 1;
    }
    ::unlink(got.Prepared->filePath.c_str());
    ours.push_back(mine);
    std::printf(
        "round %d: prepareUpdate %.3f s (%.0f MiB/s), peak RSS +%ld KiB | curl + sha256sum %.3f s (%.0f MiB/s; "
        "curl %.3f s, sha256sum %.3f s)\n",
        round, mine.seconds, mbPerSecond(bytes, mine.seconds), mine.rssGrowthKB, tool.seconds,
        mbPerSecond(bytes, tool.seconds), curlSeconds, tool.seconds - curlSeconds);
  }

  auto fastest = [](const std::vector<Round>& r) {
    return std::min_element(r.begin(), r.end(), [](const Round& a, const Round& b) { return a.seconds < b.seconds; })
        ->seconds;
  };
  long worstGrowth = 0;
  for (const Round& r : ours) worstGrowth = std::max(worstGrowth, r.rssGrowthKB);
  const double mine = fastest(ours), tool = fastest(tools);
  std::printf(
      "best: prepareUpdate %.3f s (%.0f MiB/s), curl + sha256sum %.3f s (%.0f MiB/s), ratio %.2f (target <= 1.50)\n",
      mine, mbPerSecond(bytes, mine), tool, mbPerSecond(bytes, tool), mine / tool);
  std::printf("largest peak RSS growth during prepareUpdate: %ld KiB (target < 2048 KiB); RSS now %ld KiB\n",
              worstGrowth, statusKB("VmRSS"));

  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return 0;
}
