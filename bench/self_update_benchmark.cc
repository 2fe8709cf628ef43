// How long a self-update takes, from the heartbeat reply that announces it to
// the first heartbeat of the new version and to the helper's "succeeded"
// (which waits out the health window), and where the time goes: the real
// agent (a copy in a scratch directory) updated to skarvo-tessel-next by the
// real helper against the test hub on 127.0.0.1, restart mode exec. Times are
// when the hub received each request. Prints one table per run.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/self_update_rig.h"

namespace {

using namespace std::chrono_literals;
using tessel::testing::SeenRequest;
using tessel::testing::SelfUpdateRig;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int runOnce(int run, int healthSeconds) {
  SelfUpdateRig rig;
  if (!rig.ok()) {
    std::fprintf(stderr, "self_update_benchmark: %s\n", rig.error().c_str());
    return 1;
  }
  rig.startAgent({}, {"KORVA_AGENT_UPDATE_HEALTH_SECONDS=" + std::to_string(healthSeconds)});
  if (rig.agent().waitForExit(120s) != 0 || !rig.waitForHeartbeat(SelfUpdateRig::newVersion(), 60s) ||
      !rig.waitForHelperReport("succeeded", std::chrono::seconds(healthSeconds) + 30s)) {
    std::fprintf(stderr, "self_update_benchmark: the update did not complete\n%s\n", rig.agent().out().c_str());
    return 1;
  }
  // The new agent reports its start once its first heartbeat is through.
  rig.waitFor(
      [](const SeenRequest& r) { return r.Path == "/api/report/startup" && r.Version == SelfUpdateRig::newVersion(); },
      10s);
  // The first heartbeat's arrival stands for the announcement reaching the
  // agent: the reply leaves the hub at once.
  std::vector<SeenRequest> seen = rig.seen();
  auto first = [&](auto pred) -> std::optional<Clock::time_point> {
    for (const SeenRequest& r : seen) {
      if (pred(r)) return r.At;
    }
    return std::nullopt;
  };
  auto report = [&](const std::string& state, bool fromHelper) {
    return first([&](const SeenRequest& r) {
      return r.Path == "/api/report/update-status" && r.State == state && r.Rollback == fromHelper;
    });
  };
  auto announced = first([](const SeenRequest& r) { return r.Path == "/api/report"; });
  auto downloading = report("downloading", false);
  auto verifying = report("verifying", false);
  auto prepared = report("succeeded", false);
  auto agentInstalling = report("installing", false);
  auto helperInstalling = report("installing", true);
  auto restarting = report("restarting", true);
  auto succeeded = report("succeeded", true);
  auto newStartup = first(
      [](const SeenRequest& r) { return r.Path == "/api/report/startup" && r.Version == SelfUpdateRig::newVersion(); });
  auto newHeartbeat =
      first([](const SeenRequest& r) { return r.Path == "/api/report" && r.Version == SelfUpdateRig::newVersion(); });
  if (!announced || !downloading || !verifying || !prepared || !agentInstalling || !helperInstalling || !restarting ||
      !succeeded || !newStartup || !newHeartbeat) {
    std::fprintf(stderr, "self_update_benchmark: a report is missing\n");
    return 1;
  }
  struct stat st;
  const long long size = ::stat(TESSEL_NEXT_AGENT_EXE, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  std::printf("run %d (update file %.1f MiB, health window %d s)\n", run, static_cast<double>(size) / (1 << 20),
              healthSeconds);
  auto row = [](const char* what, Clock::time_point from, Clock::time_point to) {
    std::printf("  %-60s %9.1f ms\n", what, ms(to - from));
  };
  row("announcement -> checking reported, download begun", *announced, *downloading);
  row("download (downloading -> verifying)", *downloading, *verifying);
  row("digest and signature (verifying -> succeeded)", *verifying, *prepared);
  row("handoff: installing report, staging, pre-flight, helper start", *prepared, *helperInstalling);
  row("  of which agent's installing -> helper's installing", *agentInstalling, *helperInstalling);
  row("helper: fixed pause, backup link, rename (-> restarting)", *helperInstalling, *restarting);
  row("new agent start (restarting -> first heartbeat)", *restarting, *newHeartbeat);
  row("restarting -> new startup report (sent after that heartbeat)", *restarting, *newStartup);
  row("health watch (restarting -> helper's succeeded)", *restarting, *succeeded);
  row("total: announcement -> first heartbeat of the new version", *announced, *newHeartbeat);
  row("total: announcement -> helper's succeeded", *announced, *succeeded);
  rig.stopMarkedProcesses(15s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int healthSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : SelfUpdateRig::kHealthSeconds;
  for (int i = 1; i <= runs; ++i) {
    if (int status = runOnce(i, healthSeconds); status != 0) return status;
  }
  return 0;
}
