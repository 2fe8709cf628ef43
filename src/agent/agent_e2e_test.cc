// The built executable against the test hub: what an operator sees on the
// console, what the hub receives, and how the process ends on a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "devhub/dev_hub.h"
#include "hub/platform.h"
#include "support/agent_hub.h"
#include "support/agent_process.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::HubReply;
using testing::ScopedTempDir;
using testing::TestHub;

constexpr const char* kToken = "e2e-secret-token-91f3";
constexpr const char* kAgentKey = "e2e-agent-key-7c2d9a";

std::unique_ptr<TestHub> startHub() {
  Result<std::unique_ptr<TestHub>> hub = testing::startAgentHub(R"({"status":"ok","agent_id":7})");
  if (!hub) {
    ADD_FAILURE() << hub.error().message();
    return nullptr;
  }
  return std::move(*hub);
}

std::vector<std::string> agentEnv(const TestHub& hub, const ScopedTempDir& state) {
  std::vector<std::string> env = testing::agentHubEnv(hub, state, kToken, kAgentKey);
  env.insert(env.end(), {"KORVA_AGENT_NAME=e2e-node", "KORVA_AGENT_VERSION=1.2.3", "TZ=UTC"});
  return env;
}

std::string jsonText(const std::string& body, const char* member) {
  Result<OrderedJson> doc = parseJSON(body, JsonDocument::kWhole);
  if (!doc || !doc->contains(member) || !(*doc)[member].is_string()) return "<missing>";
  return (*doc)[member].get<std::string>();
}

// Secrets and hub addresses must never reach the console or the log.
void expectNothingSensitive(const std::string& text, const TestHub& hub, const std::string& linkCode) {
  for (const std::string& secret : {std::string(kToken), std::string(kAgentKey), std::string("https://"),
                                    "localhost:" + std::to_string(hub.port()), linkCode}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

// Against the development hub's own answers (the test hub only records): the
// banner, the link code accepted and remembered, a delivered heartbeat with
// its exact body and headers, the startup report, metrics, and SIGTERM.
TEST(AgentEndToEnd, RunsAgainstTheDevelopmentHubAndStopsOnSigterm) {
  std::unique_ptr<TestHub> hub = startHub();
  ASSERT_TRUE(hub);
  testing::FakeClock clock;
  devhub::DevHubSettings settings;
  settings.LinkCode = devhub::newLinkCode();
  settings.Message = "hello from the hub";
  devhub::DevHub dev(settings, clock, [](const std::string&) {});
  for (const char* path :
       {"/api/report", "/api/tessel/claim", "/api/report/startup", "/api/report/metrics", "/api/report/exit"}) {
    hub->setHandler(path, [&dev](const testing::HubRequest& r) { return dev.handle(r); });
  }
  ScopedTempDir state;
  std::vector<std::string> env = agentEnv(*hub, state);
  env.push_back("KORVA_CLAIM_TOKEN=please link with " + settings.LinkCode + " today");
  AgentProcess agent({}, env);
  ASSERT_TRUE(agent.started());

  ASSERT_TRUE(agent.waitForOutput("Metrics transmitted -> 200 OK\n", 20s)) << agent.out() << agent.err();
  ASSERT_TRUE(hub->waitForRequests("/api/report/startup", 1, 10s));
  EXPECT_EQ(agent.out().rfind("🚀 Skarvo Node [e2e-node] v1.2.3\n"
                              "🏷️  Version source: env KORVA_AGENT_VERSION\n"
                              "🔑 Authenticating with Key: e2e...d9a\n"
                              "📡 Primary connection target: configured\n"
                              "🔗 Link code detected: Tessel will claim on next heartbeat cycle\n"
                              "📝 Diagnostic log: " +
                                  state.file("skarvo-tessel.log") +
                                  "\n"
                                  "⏱️  Initial tessel interval: 10s\n\n",
                              0),
            0u)
      << agent.out();
  EXPECT_NE(agent.out().find("] Link code accepted -> org: Development | location: This machine\n"), std::string::npos)
      << agent.out();
  EXPECT_NE(agent.out().find(
                "] Tessel sent (v1.2.3) --> OK | Interval: 10s | msg: hello from the hub | status reported: idle\n"),
            std::string::npos)
      << agent.out();
  std::vector<testing::HubRequest> claims = hub->requests("/api/tessel/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(jsonText(claims[0].Body, "claim_token"), settings.LinkCode);
  EXPECT_EQ(testing::readWholeFile(state.file("skarvo-tessel.cfg")),
            "{\n  \"claim_token\": \"\",\n  \"linked\": true\n}");

  std::vector<testing::HubRequest> beats = hub->requests("/api/report");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0].Method, "POST");
  EXPECT_EQ(beats[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(beats[0].header("Content-Type"), "application/json");
  EXPECT_EQ(beats[0].Body, std::string(R"({"agent_key":")") + kAgentKey + R"(","agent_name":"e2e-node","platform":")" +
                               std::string(kAgentPlatform) + R"(","version":"1.2.3"})");
  // The first document's CPU usage is measured from the reading that main
  // takes as the process starts; without it there is none.
  std::vector<testing::HubRequest> documents = hub->requests("/api/report/metrics");
  ASSERT_FALSE(documents.empty());
  EXPECT_NE(documents[0].Body.find(R"("cpu":{"usage_percent":)"), std::string::npos) << documents[0].Body;

  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitForExit(15s), 0) << agent.out() << agent.err();
  std::vector<testing::HubRequest> exits = hub->requests("/api/report/exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(jsonText(exits[0].Body, "reason"), "signal:terminated");
  EXPECT_EQ(jsonText(exits[0].Body, "agent_key"), kAgentKey);

  std::string log = testing::readWholeFile(state.file("skarvo-tessel.log"));
  EXPECT_NE(log.find("[signal] [pid="), std::string::npos) << log;
  EXPECT_NE(log.find("] received terminated — reporting exit and stopping\n"), std::string::npos) << log;
  expectNothingSensitive(agent.out() + agent.err() + log, *hub, settings.LinkCode);
  hub->stop();  // its threads call dev, which goes first at scope end
}

// The agent against the test hub with its first heartbeat delivered; the hub
// answers the exit report only after exitDelay. Members go in reverse order:
// the agent first, the hub last.
struct RunningAgent {
  std::unique_ptr<TestHub> hub;
  ScopedTempDir state;
  std::unique_ptr<AgentProcess> agent;
};

void startRunningAgent(RunningAgent& running, std::chrono::milliseconds exitDelay) {
  running.hub = startHub();
  ASSERT_TRUE(running.hub);
  HubReply exitReply = HubReply::json("{}");
  exitReply.Delay = exitDelay;
  running.hub->setDefault("/api/report/exit", exitReply);
  running.agent = std::make_unique<AgentProcess>(std::vector<std::string>{}, agentEnv(*running.hub, running.state));
  AgentProcess& agent = *running.agent;
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitForOutput("--> OK", 20s)) << agent.out() << agent.err();
}

// An exit report that the hub never answers must not keep the agent from
// stopping: the report gives up after its short time limit.
TEST(AgentEndToEnd, SigintStopsEvenWhenTheHubNeverAnswersTheExitReport) {
  RunningAgent running;
  ASSERT_NO_FATAL_FAILURE(startRunningAgent(running, 60s));
  std::unique_ptr<TestHub>& hub = running.hub;
  AgentProcess& agent = *running.agent;

  auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGINT);
  EXPECT_EQ(agent.waitForExit(20s), 0) << agent.out() << agent.err();
  std::cout
      << "stopped "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
      << " ms after SIGINT\n";
  ASSERT_TRUE(hub->waitForRequests("/api/report/exit", 1, 1s));
  EXPECT_EQ(jsonText(hub->requests("/api/report/exit")[0].Body, "reason"), "signal:interrupt");
}

// Closing the terminal the agent runs in (SIGHUP) stops it like SIGTERM,
// with its exit report, instead of ending it on the spot.
TEST(AgentEndToEnd, HangupStopsWithAnExitReport) {
  RunningAgent running;
  ASSERT_NO_FATAL_FAILURE(startRunningAgent(running, 0s));
  running.agent->signal(SIGHUP);
  EXPECT_EQ(running.agent->waitForExit(20s), 0) << running.agent->out() << running.agent->err();
  ASSERT_TRUE(running.hub->waitForRequests("/api/report/exit", 1, 1s));
  EXPECT_EQ(jsonText(running.hub->requests("/api/report/exit")[0].Body, "reason"), "signal:hangup");
}

// A second signal while the agent is stopping is absorbed.
TEST(AgentEndToEnd, SecondSignalIsAbsorbed) {
  RunningAgent running;
  ASSERT_NO_FATAL_FAILURE(startRunningAgent(running, 1s));
  std::unique_ptr<TestHub>& hub = running.hub;
  AgentProcess& agent = *running.agent;
  agent.signal(SIGINT);
  ASSERT_TRUE(hub->waitForRequests("/api/report/exit", 1, 10s));
  agent.signal(SIGINT);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitForExit(15s), 0) << agent.out() << agent.err();
  EXPECT_EQ(hub->requests("/api/report/exit").size(), 1u);
}

// Helper mode logs how it was started before anything else; the helper's
// work itself is not part of this build, and it must not claim success.
TEST(AgentEndToEnd, HelperModeLogsItsStartAndFailsHonestly) {
  ScopedTempDir state;
  AgentProcess helper({" --APPLY-update-helper ", "--status-endpoint", "https://hub.example/api/report/update-status"},
                      {"KORVA_AGENT_STATE_DIR=" + state.path()});
  ASSERT_TRUE(helper.started());
  EXPECT_EQ(helper.waitForExit(10s), 1);
  std::string log = testing::readWholeFile(state.file("skarvo-tessel.log"));
  EXPECT_NE(log.find("] [main] [pid="), std::string::npos) << log;
  EXPECT_NE(log.find("booted as update helper args=[" TESSEL_AGENT_EXE
                     "  --APPLY-update-helper  --status-endpoint [redacted-url]\n"),  // the URL takes the "]" along
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace tessel
