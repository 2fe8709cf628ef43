// The runner's exchanges with the hub outside the heartbeat cycle's own
// requests (the exit report and the claim, in agent_runner.cc), against
// loopback test hubs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "diag/log.h"
#include "runner/agent_runner.h"
#include "support/fake_os.h"
#include "support/fake_wait_timer.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using testing::FakeWaitTimer;
using ::testing::HasSubstr;
using testing::HubReply;
using ::testing::IsEmpty;
using testing::TestHub;

class RunnerHubTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  static std::unique_ptr<TestHub> startHub() {
    Result<std::unique_ptr<TestHub>> hub = TestHub::start();
    EXPECT_TRUE(hub) << hub.error().message();
    return hub ? std::move(*hub) : nullptr;
  }

  testing::FakeOs f;
  FakeWaitTimer timer;
  testing::ScopedTempDir tmp;
};

// A stop after the cycle moved to the backup still reports to the primary:
// the runner's configured HubURL, not any hub the cycle is using.
TEST_F(RunnerHubTest, ReportExitUsesTheConfiguredPrimary) {
  auto primary = startHub();
  auto backup = startHub();
  ASSERT_TRUE(primary && backup);
  Config cfg;
  cfg.HubURL = primary->url("/api/report");
  cfg.BackupHubURL = backup->url("/api/report");
  cfg.AgentKey = "HOST-1";
  cfg.CACertFile = primary->caCertFile();
  primary->setDefault("/api/report/exit", HubReply::json("{}"));
  std::unique_ptr<agentRunner> runner = newAgentRunner(cfg, f.os, timer);

  EXPECT_FALSE(runner->ReportExit("  signal:terminated  "));

  ASSERT_EQ(primary->requests("/api/report/exit").size(), 1u);
  EXPECT_EQ(primary->requests("/api/report/exit")[0].Body,
            R"({"agent_key":"HOST-1","reason":"signal:terminated","reported_at":"2025-03-01T12:00:00Z"})");
  EXPECT_THAT(backup->requests(), IsEmpty());
}

// The claim uses the configuration the cycle hands in and logs through the
// runner's machine seam.
TEST_F(RunnerHubTest, AttemptClaimUsesTheGivenConfigAndTheRunnersLog) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/api/tessel/claim", HubReply::json(R"({"error":"unknown code"})", 404));
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.path());
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(std::chrono::seconds(10), hub->caCertFile());
  ASSERT_TRUE(client);
  Config runnerCfg;
  runnerCfg.AgentKey = "runner-key";
  Config cycleCfg = runnerCfg;
  cycleCfg.AgentKey = "cycle-key";
  std::unique_ptr<agentRunner> runner = newAgentRunner(runnerCfg, f.os, timer);

  claimOutcome outcome = runner->attemptClaim(**client, hub->url("/api/tessel/claim"), cycleCfg, "lc_0123456789abcdef");

  ASSERT_TRUE(outcome.Err);
  EXPECT_EQ(outcome.Err.message(), "claim rejected: unknown code");
  ASSERT_EQ(hub->requests().size(), 1u);
  EXPECT_THAT(hub->requests()[0].Body, HasSubstr(R"("agent_key":"cycle-key")"));
  EXPECT_THAT(testing::readWholeFile(updateLogPath(f.os)), HasSubstr("rejected status=404 reason=unknown code"));
}

}  // namespace
}  // namespace tessel
