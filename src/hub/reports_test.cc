#include "hub/reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "diag/log.h"
#include "hub/platform.h"
#include "support/fake_os.h"
#include "support/hub_client_test.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using testing::FakeOs;
using ::testing::HasSubstr;
using testing::HubReply;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::replyWithStatus;
using testing::ScopedTempDir;
using testing::TestHub;

using testing::logMessages;

class ReportsTest : public testing::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (HasFatalFailure()) return;
    cfg.HubURL = hub->url("/api/report");
    cfg.SecretToken = "s3cret";
    cfg.AgentKey = "HOST-4C4C4544";
    cfg.Version = "1.4.2";
    cfg.CACertFile = hub->caCertFile();
  }

  std::shared_ptr<HTTPClient> client(milliseconds timeout) {
    Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(timeout, hub->caCertFile());
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  ScopedTempDir tmp;
  FakeOs f;
  Config cfg;
};

// The startup report goes to the derived endpoint with exact body bytes; the
// hub's status never turns into a failure, and only a missing reply is
// logged as one, with the hub's address redacted.
TEST_F(ReportsTest, StartupReportLogsOutcomeWhateverTheStatus) {
  struct Case {
    const char* name;
    HubReply reply;
    std::string wantLog;
  } cases[] = {
      {"ok", HubReply::json("{}", 200), "reported invoked_by=service version=1.4.2"},
      {"server error", replyWithStatus(500, "<html>boom</html>"), "reported invoked_by=service version=1.4.2"},
      {"no reply", HubReply::closeWithoutReply(), "report failed (non-fatal): Post \"[redacted-url]\": "},
  };
  auto http = client(milliseconds(10000));
  ASSERT_TRUE(http);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir state;
    f.env.set("KORVA_AGENT_STATE_DIR", state.path());
    const size_t before = hub->requests("/api/report/startup").size();
    hub->setDefault("/api/report/startup", c.reply);

    runStartupReport(f.os, *http, cfg.HubURL, cfg, "service");

    std::vector<testing::HubRequest> got = hub->requests("/api/report/startup");
    ASSERT_GT(got.size(), before);
    EXPECT_EQ(got.back().Method, "POST");
    EXPECT_EQ(got.back().Body, R"({"agent_key":"HOST-4C4C4544","invoked_by":"service","platform":")" +
                                   std::string(kAgentPlatform) +
                                   R"(",)"
                                   R"("reported_at":"2025-03-01T12:00:00Z","version":"1.4.2"})");
    EXPECT_EQ(got.back().header("Authorization"), "Bearer s3cret");
    std::vector<std::string> log = logMessages(f.os);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], ::testing::StartsWith(c.wantLog));
    EXPECT_THAT(log[0], Not(HasSubstr("127.0.0.1")));
  }
}

// The exit report always goes to the configured primary hub, never to the
// backup the cycle may be using, with the reason trimmed and the clock's time.
TEST_F(ReportsTest, ExitReportGoesToThePrimaryWithTrimmedReason) {
  Result<std::unique_ptr<TestHub>> backup = TestHub::start();
  ASSERT_TRUE(backup);
  cfg.BackupHubURL = (*backup)->url("/api/report");
  f.clock.advance(milliseconds(5999));
  hub->setDefault("/api/report/exit", replyWithStatus(503, "down for maintenance"));

  EXPECT_FALSE(sendExitReport(f.clock, cfg, " \tsignal:terminated \n"));

  std::vector<testing::HubRequest> got = hub->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/api/report/exit");
  EXPECT_EQ(got[0].Body,
            R"({"agent_key":"HOST-4C4C4544","reason":"signal:terminated","reported_at":"2025-03-01T12:00:05Z"})");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer s3cret");
  EXPECT_THAT((*backup)->requests(), IsEmpty());
}

// A stop must not hang on a hub that accepts the connection and never
// answers: the exit report's own client gives up at its short time limit.
TEST_F(ReportsTest, ExitReportGivesUpOnASilentHub) {
  HubReply silent;
  silent.Delay = milliseconds(60000);
  hub->setDefault("/api/report/exit", silent);

  Error err = sendExitReport(f.clock, cfg, "signal:interrupt");

  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("operation timed out"));
}

// The exit report's own client holds redirects to the configuration's rules
// for hub URLs too.
TEST_F(ReportsTest, ExitReportFollowsRedirectsByTheConfiguredRules) {
  cfg.HubURL = hub->url("/api/report", "localhost");
  hub->setDefault("/api/report/exit", HubReply::redirect(308, hub->url("/moved")));
  hub->setDefault("/moved", HubReply::json("{}"));

  Error err = sendExitReport(f.clock, cfg, "signal:terminated");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr(": redirect to IP host \"127.0.0.1\" not allowed"));
  EXPECT_THAT(hub->requests("/moved"), IsEmpty());

  cfg.AllowIPTargets = true;
  EXPECT_FALSE(sendExitReport(f.clock, cfg, "signal:terminated"));
  EXPECT_EQ(hub->requests("/moved").size(), 1u);
}

// Without a usable CA file no client can be made, and nothing is sent.
TEST_F(ReportsTest, ExitReportFailsWithoutUsableCAFile) {
  cfg.CACertFile = tmp.write("not-pem.txt", "no certificates here");

  Error err = sendExitReport(f.clock, cfg, "signal:terminated");

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "failed to append CA certificate from " + cfg.CACertFile);
  EXPECT_THAT(hub->requests(), IsEmpty());
}

}  // namespace
}  // namespace tessel
