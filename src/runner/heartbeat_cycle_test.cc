#include "runner/heartbeat_cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hub/platform.h"
#include "support/cycle_rig.h"
#include "support/fake_wait_timer.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/update_signer.h"
#include "update/staging.h"

namespace tessel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::CycleRig;
using testing::delayedReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::htmlReply;
using testing::HubReply;
using testing::HubRequest;
using testing::pausedBodyReply;
using testing::replyWithReason;
using testing::replyWithStatus;

constexpr auto kWait = std::chrono::seconds(10);
// What the first decoded reply of a run adds when no update is announced.
const std::string kIdle = " | status reported: idle";

std::vector<nanoseconds> delaysOf(std::initializer_list<int64_t> secs) {
  std::vector<nanoseconds> result;
  for (int64_t s : secs) result.push_back(seconds(s));
  return result;
}

// The failure text of a heartbeat line with its error (which names the
// transport's cause) replaced by <err>.
std::string masked(const std::string& heartbeat) {
  static const std::regex kError(R"(connection error: .* \(failure )");
  return std::regex_replace(heartbeat, kError, "connection error: <err> (failure ");
}

bool isHeartbeatPath(const std::string& p) { return p.size() >= 7 && p.compare(p.size() - 7, 7, "/report") == 0; }

// Iterations (0-based) in which a metrics document went out.
std::vector<int> metricsIterations(const CycleRig& rig) {
  std::vector<int> result;
  std::vector<std::vector<std::string>> byIteration = rig.pathsByIteration();
  for (size_t i = 0; i < byIteration.size(); ++i) {
    for (const std::string& p : byIteration[i]) {
      if (p.find("/metrics") != std::string::npos) {
        result.push_back(static_cast<int>(i));
        break;
      }
    }
  }
  return result;
}

// The heartbeat endpoint of each iteration; several joined by "+" (a fault).
std::vector<std::string> heartbeatPaths(const CycleRig& rig) {
  std::vector<std::string> result;
  for (const std::vector<std::string>& paths : rig.pathsByIteration()) {
    std::string seen;
    for (const std::string& p : paths) {
      if (!isHeartbeatPath(p) || seen == p || seen.find("+" + p) != std::string::npos) continue;
      seen += seen.empty() ? p : "+" + p;
    }
    result.push_back(seen);
  }
  return result;
}

// Byte for byte, emoji and the variation selector included; nothing of the
// hub URLs or the key beyond its mask.
TEST(HeartbeatCycleTest, Banner) {
  struct Case {
    std::string name;
    std::function<void(CycleRig&)> setup;
    std::string out;
    std::string err;
  } cases[] = {
      {"plain", [](CycleRig&) {},
       "\xF0\x9F\x9A\x80 Skarvo Node [edge-01] v1.2.3\n"
       "\xF0\x9F\x8F\xB7\xEF\xB8\x8F  Version source: runtime config\n"
       "\xF0\x9F\x94\x91 Authenticating with Key: AGE...789\n"
       "\xF0\x9F\x93\xA1 Primary connection target: configured\n"
       "\xF0\x9F\x93\x9D Diagnostic log: STATE/skarvo-tessel.log\n"
       "\xE2\x8F\xB1\xEF\xB8\x8F  Initial tessel interval: 10s\n\n",
       ""},
      {"everything",
       [](CycleRig& rig) {
         rig.fake().env.set("KORVA_AGENT_VERSION", " 1.2.3 ");
         rig.cfg.AgentKey = "abc";
         rig.cfg.BackupHubURL = rig.url("/backup/report");
         rig.cfg.ClaimToken = "lc_0123456789abcdef";
         rig.cfg.AllowHTTPUpdateDownloads = true;
         rig.cfg.IntervalSec = 45;
       },
       "\xF0\x9F\x9A\x80 Skarvo Node [edge-01] v1.2.3\n"
       "\xF0\x9F\x8F\xB7\xEF\xB8\x8F  Version source: env KORVA_AGENT_VERSION\n"
       "\xF0\x9F\x94\x91 Authenticating with Key: configured\n"
       "\xF0\x9F\x93\xA1 Primary connection target: configured\n"
       "\xF0\x9F\x9B\x9F Backup connection target: configured\n"
       "\xF0\x9F\x94\x97 Link code detected: Tessel will claim on next heartbeat cycle\n"
       "\xF0\x9F\x93\x9D Diagnostic log: STATE/skarvo-tessel.log\n"
       "\xE2\x8F\xB1\xEF\xB8\x8F  Initial tessel interval: 45s\n\n",
       "WARN: KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true \xE2\x80\x94 update downloads will not be encrypted. Do "
       "not use in production.\n"},
      {"heartbeat spread", [](CycleRig& rig) { rig.cfg.HeartbeatSpread = true; },
       "\xF0\x9F\x9A\x80 Skarvo Node [edge-01] v1.2.3\n"
       "\xF0\x9F\x8F\xB7\xEF\xB8\x8F  Version source: runtime config\n"
       "\xF0\x9F\x94\x91 Authenticating with Key: AGE...789\n"
       "\xF0\x9F\x93\xA1 Primary connection target: configured\n"
       "\xF0\x9F\x93\x9D Diagnostic log: STATE/skarvo-tessel.log\n"
       "\xF0\x9F\x8C\x8A Heartbeat spread: on (phase 6.084s of 10s)\n"
       "\xE2\x8F\xB1\xEF\xB8\x8F  Initial tessel interval: 10s\n\n",
       ""},
      // A state directory that cannot be made: the log goes elsewhere, and
      // the banner says where.
      {"unusable state directory",
       [](CycleRig& rig) {
         const std::string file = rig.stateDir() + "/a-file";
         FILE* made = std::fopen(file.c_str(), "w");
         if (made != nullptr) std::fclose(made);
         rig.fake().env.set("KORVA_AGENT_STATE_DIR", file + "/state");
         rig.fake().env.set("TMPDIR", rig.stateDir());
         rig.fake().host.executable = newError("the executable is gone");
       },
       "\xF0\x9F\x9A\x80 Skarvo Node [edge-01] v1.2.3\n"
       "\xF0\x9F\x8F\xB7\xEF\xB8\x8F  Version source: runtime config\n"
       "\xF0\x9F\x94\x91 Authenticating with Key: AGE...789\n"
       "\xF0\x9F\x93\xA1 Primary connection target: configured\n"
       "\xF0\x9F\x93\x9D Diagnostic log: STATE/skarvo-tessel.log\n"
       "\xE2\x8F\xB1\xEF\xB8\x8F  Initial tessel interval: 10s\n\n",
       "WARN: the state directory STATE/a-file/state cannot be used \xE2\x80\x94 the diagnostic log goes to "
       "STATE/skarvo-tessel.log and the link state cannot be saved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    c.setup(rig);
    rig.makeRunner().Stop();  // the banner and the startup report, no iteration
    ASSERT_FALSE(rig.run(0));
    auto shown = [&rig](std::string text) {
      for (size_t at = text.find(rig.stateDir()); at != std::string::npos; at = text.find(rig.stateDir(), at)) {
        text.replace(at, rig.stateDir().size(), "STATE");
      }
      return text;
    };
    EXPECT_EQ(shown(rig.out()), c.out);
    EXPECT_EQ(shown(rig.err()), c.err);
    EXPECT_TRUE(rig.hub().waitForRequests("/api/report/startup", 1, kWait));
  }
}

// A client that cannot be made ends Run before anything is printed, and the
// cause stays inspectable.
TEST(HeartbeatCycleTest, ClientConfigurationError) {
  CycleRig rig;
  rig.cfg.CACertFile = rig.stateDir() + "/missing.pem";
  Error err = rig.run(1);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("HTTP client configuration error: "));
  EXPECT_NE(err.cause(), nullptr);
  EXPECT_EQ(rig.out(), "");
  EXPECT_EQ(rig.err(), "");
  EXPECT_TRUE(rig.paths().empty());
}

// The heartbeat's exact body, one-shot request flags on the first heartbeat
// only, the headers, the startup report, and the first metrics document right
// after the first delivered heartbeat.
TEST(HeartbeatCycleTest, DeliveredHeartbeat) {
  CycleRig rig;
  agentRunner& runner = rig.makeRunner();
  runner.invokedBy = "service";
  runner.TriggerUpdateNow();
  runner.TriggerInstallUpdate();
  EXPECT_TRUE(runner.wait(seconds(1)));  // takes the triggers' wake, so each iteration waits its interval
  ASSERT_FALSE(rig.run(2));

  std::vector<HubRequest> beats = rig.hub().requests("/api/report");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0].Body, R"({"agent_key":"AGENT-KEY-0123456789","agent_name":"edge-01","install_update":true,)"
                           R"("platform":")" +
                               std::string(kAgentPlatform) + R"(","update_now":true,"version":"1.2.3"})");
  EXPECT_EQ(beats[1].Body, R"({"agent_key":"AGENT-KEY-0123456789","agent_name":"edge-01","platform":")" +
                               std::string(kAgentPlatform) + R"(","version":"1.2.3"})");
  for (const HubRequest& r : beats) {
    EXPECT_EQ(r.Method, "POST");
    EXPECT_EQ(r.header("Authorization"), "Bearer s3cret-bearer-token-77");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_THAT(rig.paths(),
              ElementsAre("/api/report", "/api/report/update-status", "/api/report/metrics", "/api/report"));
  EXPECT_THAT(rig.lines(), ElementsAre("Tessel sent (v1.2.3) --> OK | Interval: 10s" + kIdle,
                                       "Metrics transmitted -> 200 OK", "Tessel sent (v1.2.3) --> OK | Interval: 10s"));
  EXPECT_EQ(rig.timer().delays(), delaysOf({10, 10}));

  std::vector<HubRequest> metrics = rig.hub().requests("/api/report/metrics");
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_THAT(metrics[0].Body, HasSubstr(R"("agent_key":"AGENT-KEY-0123456789","captured_at":"2025-03-01T12:00:00Z")"));
  EXPECT_EQ(metrics[0].header("Authorization"), "Bearer s3cret-bearer-token-77");

  ASSERT_TRUE(rig.hub().waitForRequests("/api/report/startup", 1, kWait));
  HubRequest startup = rig.hub().requests("/api/report/startup")[0];
  EXPECT_THAT(startup.Body, HasSubstr(R"("invoked_by":"service")"));
  EXPECT_THAT(startup.Body, HasSubstr(R"("version":"1.2.3")"));

  // Unclaimed (no link code, no state file): delivered, yet offline.
  runtimeSnapshot s = runner.state->Snapshot();
  EXPECT_TRUE(s.NeedsLinkCode);
  EXPECT_FALSE(s.Online);
  EXPECT_THAT(rig.log(), HasSubstr("] [heartbeat] [pid=4242] OK endpoint=[redacted-url]\n"));
}

// The usual heartbeat body and the metrics endpoint are made once and kept;
// a request flag pressed later must still reach the next body (and only that
// one), and a hub-pushed URL the metrics endpoint.
TEST(HeartbeatCycleTest, KeptBodyAndMetricsEndpointFollowChanges) {
  CycleRig rig;
  agentRunner& runner = rig.makeRunner();
  const std::string moved = R"({"config":{"hub_url":")" + rig.url("/moved/report") + R"("}})";
  rig.hub().setDefault("/api/report", replyWithStatus(200, R"({"config":{"metrics_interval_seconds":30}})"));
  rig.hub().setDefault("/moved/report", replyWithStatus(200, "{}"));
  rig.hub().setDefault("/moved/report/metrics", replyWithStatus(200, "{}"));
  rig.between = [&](size_t index) {
    if (index != 0) return;
    rig.hub().setDefault("/api/report", replyWithStatus(200, moved));
    runner.TriggerUpdateNow();
    EXPECT_TRUE(runner.wait(seconds(1)));  // takes the trigger's wake, so the iterations keep their interval
  };
  ASSERT_FALSE(rig.run(4));

  EXPECT_THAT(rig.paths(), ElementsAre("/api/report", "/api/report/update-status", "/api/report/metrics", "/api/report",
                                       "/moved/report", "/moved/report", "/moved/report/metrics"));
  const std::string plain = R"({"agent_key":"AGENT-KEY-0123456789","agent_name":"edge-01","platform":")" +
                            std::string(kAgentPlatform) + R"(","version":"1.2.3"})";
  std::vector<std::string> bodies;
  for (const std::string path : {"/api/report", "/moved/report"}) {
    for (const HubRequest& r : rig.hub().requests(path)) bodies.push_back(r.Body);
  }
  EXPECT_THAT(bodies, ElementsAre(plain,
                                  R"({"agent_key":"AGENT-KEY-0123456789","agent_name":"edge-01",)"
                                  R"("platform":")" +
                                      std::string(kAgentPlatform) + R"(","update_now":true,"version":"1.2.3"})",
                                  plain, plain));
}

// The startup report waits for the first iteration to be through with the
// hub, then goes over the connection that iteration opened: one handshake.
TEST(HeartbeatCycleTest, StartupReportSharesTheFirstIterationsConnection) {
  CycleRig rig;
  bool reportedDuringFirstWait = false;
  rig.between = [&](size_t index) {
    if (index == 0) reportedDuringFirstWait = rig.waitForStartupReport();
  };
  ASSERT_FALSE(rig.run(2));
  ASSERT_TRUE(reportedDuringFirstWait);

  std::vector<std::string> order;
  for (const HubRequest& r : rig.hub().requests()) order.push_back(r.Path);
  EXPECT_THAT(order, ElementsAre("/api/report", "/api/report/update-status", "/api/report/metrics",
                                 "/api/report/startup", "/api/report"));
  EXPECT_EQ(rig.hub().offeredProtocols().size(), 1u);
}

// A hub that is down at start loses the startup report; it is sent once
// more after the first heartbeat the hub answers, and not again.
TEST(HeartbeatCycleTest, LostStartupReportIsSentOnceMore) {
  CycleRig rig;
  rig.hub().enqueue("/api/report", HubReply::closeWithoutReply());
  rig.hub().enqueue("/api/report/startup", HubReply::closeWithoutReply());
  rig.between = [&](size_t index) {
    if (index == 0) {
      ASSERT_TRUE(rig.waitForStartupReport());
    }
  };
  ASSERT_FALSE(rig.run(5));

  std::vector<std::string> order;
  for (const HubRequest& r : rig.hub().requests()) {
    if (r.Path == "/api/report" || r.Path == "/api/report/startup") order.push_back(r.Path);
  }
  // Whether the second heartbeat already finds the first report lost
  // depends on when its task ends; either way it follows an answered one.
  std::vector<std::string> early = {"/api/report", "/api/report/startup", "/api/report", "/api/report/startup",
                                    "/api/report", "/api/report",         "/api/report"};
  std::vector<std::string> late = {"/api/report",         "/api/report/startup", "/api/report", "/api/report",
                                   "/api/report/startup", "/api/report",         "/api/report"};
  EXPECT_THAT(order, ::testing::AnyOf(::testing::ElementsAreArray(early), ::testing::ElementsAreArray(late)));
  const std::string log = rig.log();
  EXPECT_THAT(log, HasSubstr("[startup] [pid=4242] report failed (non-fatal): "));
  EXPECT_THAT(log, HasSubstr("[startup] [pid=4242] reported invoked_by="));
}

// No thread for the startup report: the cycle goes on, and sends the report
// itself after the first heartbeat the hub answers.
TEST(HeartbeatCycleTest, StartupReportWithoutItsTaskIsSentByTheCycle) {
  CycleRig rig;
  rig.options.startThread = [](std::function<void()>) { return newError("Resource temporarily unavailable"); };
  ASSERT_FALSE(rig.run(3));
  EXPECT_THAT(rig.heartbeats(), ::testing::ElementsAre(::testing::StartsWith("OK"), ::testing::StartsWith("OK"),
                                                       ::testing::StartsWith("OK")));
  std::vector<std::string> order;
  for (const HubRequest& r : rig.hub().requests()) {
    if (r.Path == "/api/report" || r.Path == "/api/report/startup") order.push_back(r.Path);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"/api/report", "/api/report/startup", "/api/report", "/api/report"}));
  const std::string log = rig.log();
  EXPECT_THAT(log, HasSubstr("[startup] [pid=4242] report failed (non-fatal): cannot start its task: Resource "
                             "temporarily unavailable\n"));
  EXPECT_THAT(log, HasSubstr("[startup] [pid=4242] reported invoked_by="));
}

// Records what reaches a stream between flushes.
class FlushRecorder : public std::streambuf {
 public:
  std::vector<std::string> flushed;
  std::string pending;

 protected:
  int overflow(int c) override {
    if (c != EOF) pending += static_cast<char>(c);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending.append(s, static_cast<size_t>(n));
    return n;
  }
  int sync() override {
    flushed.push_back(std::move(pending));
    pending.clear();
    return 0;
  }
};

// A service manager shows console lines as they come and the two streams
// must not cut into each other's lines: every write is whole lines, flushed
// at once, even while the heartbeat line gathers its fragments.
TEST(HeartbeatCycleTest, ConsoleLinesAreWrittenWholeAndFlushed) {
  CycleRig rig;
  FlushRecorder outBuffer, errBuffer;
  std::ostream out(&outBuffer), err(&errBuffer);
  Console console(out, err);
  rig.options.console = &console;
  rig.cfg.AllowHTTPUpdateDownloads = true;
  rig.hub().setDefault("/api/report", HubReply::json(R"({"config":{"message":"hello","hub_url":"ftp://x"}})"));
  ASSERT_FALSE(rig.run(2));
  EXPECT_EQ(outBuffer.pending, "");
  EXPECT_EQ(errBuffer.pending, "");
  ASSERT_EQ(errBuffer.flushed.size(), 1u);
  ASSERT_EQ(outBuffer.flushed.size(), 4u);  // banner, heartbeat, metrics, heartbeat
  for (const std::string& chunk : outBuffer.flushed) {
    ASSERT_FALSE(chunk.empty());
    EXPECT_EQ(chunk.back(), '\n') << chunk;
  }
  EXPECT_THAT(outBuffer.flushed[1],
              ::testing::EndsWith("] Tessel sent (v1.2.3) --> OK | Interval: 10s | remap rejected: "
                                  "unsupported scheme \"ftp\" | msg: hello | status reported: idle\n"));
}

// What the hub writes (message, organisation, location, link status,
// refusal reason, reason phrase) reaches the console and the log without the
// controls that would move the cursor, rewrite the line, set the title or
// the clipboard, or reverse the text, and cut to 512 bytes: a forged "OK"
// line stays visibly forged, and a huge reason cannot fill the disk.
TEST(HeartbeatCycleTest, HubTextsAreCleanedAndCut) {
  const std::string evil =
      "\x1b[1A\x1b[2K\r[12:00:00] Tessel sent (v9) --> OK\x1b]52;c;cHduZWQ=\x07\xc2\x9b"
      "31m\xe2\x80\xae\t\nevil";
  const std::string shown = "?[1A?[2K?[12:00:00] Tessel sent (v9) --> OK?]52;c;cHduZWQ=??31m???evil";
  const std::string longText = evil + std::string(1 << 19, 'z');
  const std::string longShown = shown + std::string(512 - shown.size(), 'z') + "\u2026";
  auto reply = [](const Json& body, int status = 200) { return HubReply::json(body.dump(), status); };

  CycleRig accepted;
  accepted.cfg.ClaimToken = "lc_0123456789abcdef0";
  accepted.hub().setDefault(
      "/api/tessel/claim",
      reply({{"organization", evil}, {"location", " " + evil}, {"config", {{"message", longText}}}}));
  accepted.hub().setDefault("/api/report", reply({{"config", {{"message", longText}}}}));
  const std::string reason = std::string("OK\x1b[2J\x9b") + "0m";  // a lone C1 byte
  accepted.hub().setDefault("/api/report/metrics", replyWithReason(200, reason, "{}"));
  ASSERT_FALSE(accepted.run(1));
  EXPECT_THAT(accepted.lines(),
              ElementsAre("Link code accepted -> org: " + shown + " | location: " + shown, "Link status: " + longShown,
                          "Tessel sent (v1.2.3) --> OK | Interval: 10s | msg: " + longShown + kIdle,
                          "Metrics transmitted -> 200 OK?[2J?0m"));
  EXPECT_THAT(accepted.log(), HasSubstr("accepted status=200 org=" + shown + " location=" + shown + "\n"));

  CycleRig refused;
  refused.cfg.ClaimToken = "lc_0123456789abcdef0";
  refused.hub().setDefault("/api/tessel/claim", reply({{"error", longText}}, 409));
  ASSERT_FALSE(refused.run(1));
  ASSERT_FALSE(refused.lines().empty());
  EXPECT_EQ(refused.lines()[0], "Link code claim FAILED: claim rejected: " + longShown);
  EXPECT_EQ(refused.runner().state->Snapshot().LastError, "claim rejected: " + longShown);
  EXPECT_THAT(refused.log(), HasSubstr("rejected status=409 reason=" + longShown + "\n"));

  for (const std::string& text : {accepted.out(), accepted.log(), refused.out(), refused.log()}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\r\t"), std::string::npos);
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_LT(text.size(), 8192u);
  }
}

// Metrics go out when due: at start (after the first delivered heartbeat),
// then every metrics interval, counted from the previous document.
TEST(HeartbeatCycleTest, MetricsCadence) {
  struct Case {
    std::string name;
    std::string env;       // KORVA_METRICS_SECONDS; empty: unset
    std::string reply;     // every heartbeat reply
    std::string downPath;  // gets no reply in the first iteration
    std::vector<int> iterations;
  } cases[] = {
      {"default 60 s", "", "{}", "", {0, 6}},
      {"not an integer", "soon", "{}", "", {0, 6}},
      {"below the floor", "10", "{}", "", {0, 3, 6}},
      {"45 s", "45", "{}", "", {0, 5}},
      {"hub sets 29: ignored", "", R"({"config":{"metrics_interval_seconds":29}})", "", {0, 6}},
      {"hub sets 30", "", R"({"config":{"metrics_interval_seconds":30}})", "", {0, 3, 6}},
      {"hub sets the largest interval", "", R"({"config":{"metrics_interval_seconds":9223372036854775807}})", "", {0}},
      {"first heartbeat unanswered", "", "{}", "/api/report", {1, 7}},
      {"metrics unanswered: next one an interval later", "", "{}", "/api/report/metrics", {0, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    if (!c.env.empty()) rig.fake().env.set("KORVA_METRICS_SECONDS", c.env);
    rig.hub().setDefault("/api/report", HubReply::json(c.reply));
    if (!c.downPath.empty()) {
      rig.hub().setDefault(c.downPath, HubReply::closeWithoutReply());
      rig.between = [&](size_t index) {
        if (index == 0) rig.hub().setDefault(c.downPath, HubReply::json(c.reply));
      };
    }
    ASSERT_FALSE(rig.run(8));
    EXPECT_EQ(metricsIterations(rig), c.iterations);
    if (c.name.rfind("metrics unanswered", 0) == 0) {
      EXPECT_THAT(rig.lines()[1], ::testing::StartsWith("Metrics transmit failed -> Post \"[redacted-url]\": "));
    }
  }
}

// Heartbeat replies scripted in order, whichever endpoint is active.
struct Step {
  HubReply reply;
  std::string path;       // where the heartbeat must go
  std::string heartbeat;  // its console line after the lead, the error masked
};

Step down(std::string path, std::string line) {
  return {HubReply::closeWithoutReply(), std::move(path), std::move(line)};
}
Step up(std::string path, std::string body, std::string line) {
  return {HubReply::json(std::move(body)), std::move(path), std::move(line)};
}

// Failure counting and the switching rules: failover, reset, rollback after a
// redirection, a decoded or undecodable reply resetting the count.
TEST(HeartbeatCycleTest, EndpointSwitching) {
  const std::string p = "/api/report", b = "/backup/report", m = "/moved/report";
  const std::string err = "FAILED | offline / connection error: <err> (failure ";
  struct Case {
    std::string name;
    bool backup;
    std::function<std::vector<Step>(CycleRig&)> steps;
  } cases[] = {
      {"failover to the backup and back", true,
       [&](CycleRig&) {
         return std::vector<Step>{
             down(p, err + "1/3)"),
             down(p, err + "2/3)"),
             down(p, err + "3/3) | failover to backup connection target"),
             down(b, err + "1/3)"),
             down(b, err + "2/3)"),
             down(b, err + "3/3) | reset to primary connection target"),
             up(p, "{}", "OK | Interval: 10s" + kIdle),
         };
       }},
      {"no backup: the count keeps growing; any reply resets it", false,
       [&](CycleRig&) {
         return std::vector<Step>{
             down(p, err + "1/3)"), down(p, err + "2/3)"),
             down(p, err + "3/3)"), down(p, err + "4/3)"),
             down(p, err + "5/3)"), {replyWithStatus(500, "<html>oops</html>"), p, "HTTP 500 Internal Server Error"},
             down(p, err + "1/3)"),
         };
       }},
      {"rollback after a redirection, then redirected again", true,
       [&](CycleRig& rig) {
         const std::string moved = R"({"config":{"hub_url":")" + rig.url(m) + R"("}})";
         return std::vector<Step>{
             up(p, moved, "OK | Interval: 10s | remap accepted" + kIdle),
             down(m, err + "1/3)"),
             down(m, err + "2/3)"),
             down(m, err + "3/3) | rollback to previous connection target"),
             up(p, moved, "OK | Interval: 10s | remap accepted"),
             up(m, moved, "OK | Interval: 10s"),
         };
       }},
      {"after a rollback the next switch is a failover", true,
       [&](CycleRig& rig) {
         const std::string moved = R"({"config":{"hub_url":")" + rig.url(m) + R"("}})";
         return std::vector<Step>{
             up(p, moved, "OK | Interval: 10s | remap accepted" + kIdle),
             down(m, err + "1/3)"),
             down(m, err + "2/3)"),
             down(m, err + "3/3) | rollback to previous connection target"),
             down(p, err + "1/3)"),
             down(p, err + "2/3)"),
             down(p, err + "3/3) | failover to backup connection target"),
             up(b, "{}", "OK | Interval: 10s"),
         };
       }},
      {"an undecodable reply resets the count too", false,
       [&](CycleRig&) {
         return std::vector<Step>{
             down(p, err + "1/3)"),
             down(p, err + "2/3)"),
             up(p, "not json", "OK"),
             down(p, err + "1/3)"),
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    if (c.backup) rig.cfg.BackupHubURL = rig.url(b);
    std::vector<Step> steps = c.steps(rig);
    // Every heartbeat endpoint gives the step's answer, so the iteration's
    // path shows where the cycle went.
    auto answerWith = [&rig, p, b, m](const HubReply& reply) {
      for (const std::string& path : {p, b, m}) rig.hub().setDefault(path, reply);
    };
    answerWith(steps[0].reply);
    rig.between = [&](size_t index) {
      if (index + 1 < steps.size()) answerWith(steps[index + 1].reply);
    };
    ASSERT_FALSE(rig.run(steps.size()));
    std::vector<std::string> wantPaths, wantLines, gotLines;
    for (const Step& s : steps) {
      wantPaths.push_back(s.path);
      wantLines.push_back(s.heartbeat);
    }
    for (const std::string& line : rig.heartbeats()) gotLines.push_back(masked(line));
    EXPECT_EQ(heartbeatPaths(rig), wantPaths);
    EXPECT_EQ(gotLines, wantLines);
    EXPECT_THAT(rig.log(), HasSubstr("] [heartbeat] [pid=4242] FAILED endpoint=[redacted-url] err=Post "));
  }
}

// A hub-requested endpoint is vetted like a configured one; one that
// normalises to the active endpoint changes nothing and says nothing.
TEST(HeartbeatCycleTest, Redirection) {
  struct Case {
    std::string name;
    std::function<std::string(CycleRig&)> hubURL;
    bool allowIP;
    std::string fragment;
    std::string nextPath;
  } cases[] = {
      {"accepted", [](CycleRig& r) { return r.url("/moved/report"); }, false, " | remap accepted", "/moved/report"},
      {"same endpoint with blanks", [](CycleRig& r) { return "  " + r.url("/api/report") + " "; }, false, "",
       "/api/report"},
      {"same endpoint without scheme and path",
       [](CycleRig& r) { return "localhost:" + std::to_string(r.hub().port()); }, false, "", "/api/report"},
      {"IP host refused", [](CycleRig& r) { return r.hub().url("/ip/report"); }, false,
       " | remap rejected: IP host \"127.0.0.1\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)",
       "/api/report"},
      {"IP host allowed", [](CycleRig& r) { return r.hub().url("/ip/report"); }, true, " | remap accepted",
       "/ip/report"},
      {"plain http refused",
       [](CycleRig& r) { return "http://localhost:" + std::to_string(r.hub().port()) + "/x/report"; }, false,
       " | remap rejected: http URL not allowed (use https or set KORVA_ALLOW_HTTP_TARGETS=true)", "/api/report"},
      {"other scheme refused", [](CycleRig&) { return std::string("ftp://localhost/report"); }, false,
       " | remap rejected: unsupported scheme \"ftp\"", "/api/report"},
      {"no host", [](CycleRig&) { return std::string("https://:443"); }, false, " | remap rejected: host is missing",
       "/api/report"},
      {"blank: no redirection", [](CycleRig&) { return std::string(" \t "); }, false, "", "/api/report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.cfg.AllowIPTargets = c.allowIP;
    Json reply = {{"config", {{"hub_url", c.hubURL(rig)}}}};
    rig.hub().enqueue("/api/report", HubReply::json(*encodeJSON(reply)));
    rig.hub().setDefault(c.nextPath, HubReply::json("{}"));
    ASSERT_FALSE(rig.run(2));
    EXPECT_THAT(rig.heartbeats(), ElementsAre("OK | Interval: 10s" + c.fragment + kIdle, "OK | Interval: 10s"));
    EXPECT_EQ(heartbeatPaths(rig), (std::vector<std::string>{"/api/report", c.nextPath}));
  }
}

// What a reply changes: the interval (10 is the floor, no ceiling), the
// claimed and online marks, the message; an undecodable reply changes
// nothing and its line ends after its verdict ("OK", or the status line of a refusal).
TEST(HeartbeatCycleTest, ReplyApplication) {
  struct Case {
    std::string name;
    HubReply reply;
    std::string heartbeat;
    nanoseconds wait;
    bool claimed;
  } cases[] = {
      {"empty object", HubReply::json("{}"), "OK | Interval: 10s" + kIdle, seconds(10), false},
      {"interval below the floor", HubReply::json(R"({"config":{"check_interval_seconds":5}})"),
       "OK | Interval: 10s" + kIdle, seconds(10), false},
      {"interval 45", HubReply::json(R"({"Config":{"Check_Interval_Seconds":45}})"), "OK | Interval: 45s" + kIdle,
       seconds(45), false},
      {"largest interval", HubReply::json(R"({"config":{"check_interval_seconds":9223372036854775807}})"),
       "OK | Interval: 9223372036854775807s" + kIdle, nanoseconds::max(), false},
      {"all fragments in order",
       HubReply::json(R"({"config":{"message":"maintenance at noon","check_interval_seconds":20,"hub_url":" "}})"),
       "OK | Interval: 20s | msg: maintenance at noon" + kIdle, seconds(20), false},
      {"agent id with status error", HubReply::json(R"({"agent_id":5,"status":" ErRoR "})"),
       "OK | Interval: 10s" + kIdle, seconds(10), false},
      {"agent id with status ok", HubReply::json(R"({"agent_id":5,"status":"ok"})"), "OK | Interval: 10s" + kIdle,
       seconds(10), true},
      {"agent id without status", HubReply::json(R"({"agent_id":5})"), "OK | Interval: 10s" + kIdle, seconds(10), true},
      {"agent id 0", HubReply::json(R"({"agent_id":0})"), "OK | Interval: 10s" + kIdle, seconds(10), false},
      {"500 with HTML", htmlReply(500, "<html>Internal error</html>"), "HTTP 500 Internal Server Error", seconds(10),
       false},
      {"fractional agent id", HubReply::json(R"({"agent_id":5.0,"config":{"check_interval_seconds":30}})"), "OK",
       seconds(10), false},
      {"interval as text", HubReply::json(R"({"agent_id":5,"config":{"check_interval_seconds":"30"}})"), "OK",
       seconds(10), false},
      {"update flag as text", HubReply::json(R"({"agent_id":5,"update":{"available":"yes"}})"), "OK", seconds(10),
       false},
      {"empty body", HubReply::json(""), "OK", seconds(10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.hub().setDefault("/api/report", c.reply);
    ASSERT_FALSE(rig.run(1));
    EXPECT_THAT(rig.heartbeats(), ElementsAre(c.heartbeat));
    EXPECT_EQ(rig.timer().delays(), std::vector<nanoseconds>{c.wait});
    runtimeSnapshot s = rig.runner().state->Snapshot();
    EXPECT_EQ(s.Claimed, c.claimed);
    EXPECT_EQ(s.Online, c.claimed);  // a decoded reply while claimed is a success
    // Metrics go out after any reply.
    EXPECT_EQ(metricsIterations(rig), std::vector<int>{0});
  }
}

// A reply outside 2xx still counts as a delivered heartbeat (no failover),
// but its line shows the hub's status line, never "OK". A hub that refuses
// the token is also told once on standard error, and again only after an
// accepted heartbeat; the log entry carries the status.
TEST(HeartbeatCycleTest, RefusedHeartbeatsAreNotShownAsOK) {
  CycleRig rig;
  for (HubReply reply : {replyWithStatus(401, "{}"), replyWithStatus(403, ""), replyWithStatus(401, "{}"),
                         HubReply::json("{}"), replyWithReason(403, "No\x1b[2J Entry", "{}"),
                         replyWithStatus(500, "{}"), replyWithStatus(204, ""), replyWithStatus(404, "{}")}) {
    rig.hub().enqueue("/api/report", reply);
  }
  rig.hub().setDefault("/api/report", replyWithStatus(401, "{}"));
  ASSERT_FALSE(rig.run(9));

  EXPECT_THAT(rig.heartbeats(),
              ElementsAre("HTTP 401 Unauthorized | Interval: 10s" + kIdle, "HTTP 403 Forbidden",
                          "HTTP 401 Unauthorized | Interval: 10s", "OK | Interval: 10s",
                          "HTTP 403 No?[2J Entry | Interval: 10s", "HTTP 500 Internal Server Error | Interval: 10s",
                          "OK", "HTTP 404 Not Found | Interval: 10s", "HTTP 401 Unauthorized | Interval: 10s"));
  EXPECT_EQ(rig.err(),
            "WARN: the hub answered 401 Unauthorized to the heartbeat — check KORVA_AGENT_TOKEN\n"
            "WARN: the hub answered 403 No?[2J Entry to the heartbeat — check KORVA_AGENT_TOKEN\n"
            "WARN: the hub answered 401 Unauthorized to the heartbeat — check KORVA_AGENT_TOKEN\n");
  std::string log = rig.log();
  std::vector<std::string> verdicts;
  static const std::regex kEntry(R"(\[heartbeat\] \[pid=\d+\] (OK|HTTP \d+)[^\n]* endpoint=\[redacted-url\]\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), kEntry), end; it != end; ++it) verdicts.push_back((*it)[1]);
  EXPECT_THAT(verdicts, ElementsAre("HTTP 401", "HTTP 403", "HTTP 401", "OK", "HTTP 403", "HTTP 500", "OK", "HTTP 404",
                                    "HTTP 401"));
}

// A misbehaving hub: each failure gives the failure line, each reply "OK";
// a huge body still counts as a reply.
TEST(HeartbeatCycleTest, MisbehavingHub) {
  std::string huge = R"({"config":{"message":"big"}})" + std::string(3 << 20, ' ');
  struct Case {
    std::string name;
    HubReply reply;
    std::string heartbeat;  // error masked
    std::string cause;      // part of the error text, when it failed
  } cases[] = {
      {"closes without reply", HubReply::closeWithoutReply(),
       "FAILED | offline / connection error: <err> (failure 1/3)", "empty reply"},
      {"past the time limit", delayedReply(std::chrono::milliseconds(4000), "{}"),
       "FAILED | offline / connection error: <err> (failure 1/3)", "timed out"},
      {"stalls in the body", pausedBodyReply(std::chrono::milliseconds(4000), "{\"a\":1}"),
       "FAILED | offline / connection error: <err> (failure 1/3)", "timed out"},
      {"redirect loop", HubReply::redirect(307, "/api/report"),
       "FAILED | offline / connection error: <err> (failure 1/3)", "stopped after 10 redirects"},
      {"garbage", replyWithStatus(200, std::string("\x00\xff{{[", 5)), "OK", ""},
      {"huge body", HubReply::json(huge), "OK | Interval: 10s | msg: big" + kIdle, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.options.hubTimeout = std::chrono::milliseconds(1500);
    rig.hub().setDefault("/api/report", c.reply);
    ASSERT_FALSE(rig.run(1));
    ASSERT_EQ(rig.heartbeats().size(), 1u);
    EXPECT_EQ(masked(rig.heartbeats()[0]), c.heartbeat);
    EXPECT_THAT(rig.heartbeats()[0], HasSubstr(c.cause));
    EXPECT_EQ(rig.timer().delays(), delaysOf({10}));
  }
}

// The cycle's client holds the hub's redirects to the configuration's rules
// for hub URLs: a refused hop is a failed heartbeat, and nothing reaches it.
TEST(HeartbeatCycleTest, HubRedirectsObeyTheTargetRules) {
  Result<std::unique_ptr<testing::TestHub>> plain =
      testing::TestHub::start({testing::TestHub::Scheme::kHttp, std::nullopt});
  ASSERT_TRUE(plain);
  (*plain)->setDefault("/api/report", HubReply::json("{}"));
  const std::string plainURL = (*plain)->url("/api/report", "localhost");
  const std::string refused = "FAILED | offline / connection error: Post \"[redacted-url]\": ";
  struct Case {
    std::string name;
    bool toPlain;  // else to the rig's hub under its IP address
    bool allowHTTP, allowIP;
    std::string heartbeat;
  } cases[] = {
      {"plain http refused", true, false, true,
       refused + "redirect from https to http not allowed (set KORVA_ALLOW_HTTP_TARGETS=true) (failure 1/3)"},
      {"plain http allowed", true, true, false, "OK | Interval: 10s" + kIdle},
      {"IP host refused", false, false, false,
       refused + "redirect to IP host \"127.0.0.1\" not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true) "
                 "(failure 1/3)"},
      {"IP host allowed", false, false, true, "OK | Interval: 10s" + kIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.cfg.AllowHTTPTargets = c.allowHTTP;
    rig.cfg.AllowIPTargets = c.allowIP;
    const size_t plainBefore = (*plain)->requests().size();
    rig.hub().setDefault("/api/report", HubReply::redirect(307, c.toPlain ? plainURL : rig.hub().url("/ip/report")));
    rig.hub().setDefault("/ip/report", HubReply::json("{}"));
    ASSERT_FALSE(rig.run(1));
    EXPECT_THAT(rig.heartbeats(), ElementsAre(c.heartbeat));
    const bool followed = c.heartbeat.rfind("OK", 0) == 0;
    EXPECT_EQ((*plain)->requests().size() - plainBefore, c.toPlain && followed ? 1u : 0u);
    EXPECT_EQ(rig.hub().requests("/ip/report").size(), !c.toPlain && followed ? 1u : 0u);
  }
}

// A huge reply body is read to its end but only its start is kept.
TEST(HeartbeatCycleTest, ReplyBodyKeptInMemoryIsCapped) {
  CycleRig rig;
  rig.hub().setDefault("/big", HubReply::json(std::string(3 * kMaxKeptBodyBytes + 7, 'x')));
  rig.hub().setDefault("/small", HubReply::json(std::string(kMaxKeptBodyBytes, 'y')));
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(std::chrono::seconds(10), rig.hub().caCertFile());
  ASSERT_TRUE(client);
  Result<HTTPResponse> big = postJSON(**client, rig.url("/big"), Json::object(), "t");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->StatusCode, 200);
  EXPECT_EQ(big->Body, std::string(kMaxKeptBodyBytes, 'x'));
  EXPECT_TRUE(big->Truncated);
  Result<HTTPResponse> small = postJSON(**client, rig.url("/small"), Json::object(), "t");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->Body.size(), kMaxKeptBodyBytes);
  EXPECT_FALSE(small->Truncated);
}

// An accepted claim: its console lines, the code taken out of the pasted
// text, the linked state written, and no second claim.
TEST(HeartbeatCycleTest, ClaimAccepted) {
  CycleRig rig;
  rig.cfg.ClaimToken = "  your code is lc_AbCdEf0123456789xyz, thanks ";
  rig.hub().setDefault("/api/tessel/claim",
                       HubReply::json(R"({"organization":" Acme ","location":"  ","relinked":true,)"
                                      R"("config":{"message":" welcome aboard "}})"));
  ASSERT_FALSE(rig.run(3));

  std::vector<HubRequest> claims = rig.hub().requests("/api/tessel/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_THAT(claims[0].Body, HasSubstr(R"("claim_token":"lc_AbCdEf0123456789xyz")"));
  EXPECT_EQ(claims[0].header("Authorization"), "Bearer s3cret-bearer-token-77");
  std::vector<std::string> lines = rig.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Link code accepted -> org: Acme | location: Unassigned | relinked");
  EXPECT_EQ(lines[1], "Link status: welcome aboard");
  EXPECT_EQ(lines[2], "Tessel sent (v1.2.3) --> OK | Interval: 10s" + kIdle);
  EXPECT_EQ(testing::readWholeFile(rig.stateDir() + "/skarvo-tessel.cfg"),
            "{\n  \"claim_token\": \"\",\n  \"linked\": true\n}");
  runtimeSnapshot s = rig.runner().state->Snapshot();
  EXPECT_TRUE(s.Claimed);
  EXPECT_TRUE(s.Online);
  EXPECT_FALSE(s.NeedsLinkCode);
  EXPECT_EQ(rig.log().find("lc_AbCdEf0123456789xyz"), std::string::npos);
}

// A refused claim is retried no sooner than 60 seconds later while
// heartbeats go on; a new pending link code is claimed at once.
TEST(HeartbeatCycleTest, ClaimRefusedIsRetried) {
  CycleRig rig;
  rig.cfg.ClaimToken = "lc_0123456789abcdef0";
  rig.hub().setDefault("/api/tessel/claim", HubReply::json(R"({"error":" not yours "})", 409));
  rig.between = [&rig](size_t index) {
    if (index == 6) rig.runner().SetPendingClaimToken(" lc_ffffffffffffffff1 ");
  };
  ASSERT_FALSE(rig.run(9));

  // Claim attempts by iteration.
  std::vector<int> claimedAt;
  std::vector<std::string> tokens;
  int heartbeat = 0;
  for (const HubRequest& r : rig.hub().requests()) {
    if (r.Path == "/api/report") ++heartbeat;
    if (r.Path == "/api/tessel/claim") {
      claimedAt.push_back(heartbeat);
      std::smatch m;
      std::regex_search(r.Body, m, std::regex(R"re("claim_token":"([^"]*)")re"));
      tokens.push_back(m[1]);
    }
  }
  EXPECT_EQ(claimedAt, (std::vector<int>{0, 6, 7}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"lc_0123456789abcdef0", "lc_0123456789abcdef0", "lc_ffffffffffffffff1"}));
  EXPECT_EQ(heartbeat, 9);
  int failed = 0;
  for (const std::string& line : rig.lines()) {
    if (line.rfind("Link code claim FAILED: ", 0) == 0) {
      EXPECT_EQ(line, "Link code claim FAILED: claim rejected: not yours");
      ++failed;
    }
  }
  EXPECT_EQ(failed, 3);
  runtimeSnapshot s = rig.runner().state->Snapshot();
  EXPECT_FALSE(s.Claimed);
  EXPECT_FALSE(s.Online);
  EXPECT_EQ(s.LastError, "claim rejected: not yours");
}

// Without a link code the state file decides the start: linked means
// claimed (and online with the first reply), otherwise a link code is needed.
TEST(HeartbeatCycleTest, LinkStateAtStart) {
  struct Case {
    std::string name;
    std::string file;  // empty: none
    bool claimed;
  } cases[] = {
      {"no file", "", false},
      {"linked", "{\"claim_token\":\"\",\"linked\":true}", true},
      {"not linked", "{\"claim_token\":\"\",\"linked\":false}", false},
      {"malformed", "{linked", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    if (!c.file.empty()) {
      std::ofstream(rig.stateDir() + "/skarvo-tessel.cfg") << c.file;
    }
    ASSERT_FALSE(rig.run(1));
    runtimeSnapshot s = rig.runner().state->Snapshot();
    EXPECT_EQ(s.Claimed, c.claimed);
    EXPECT_EQ(s.NeedsLinkCode, !c.claimed);
    EXPECT_EQ(s.Online, c.claimed);
    if (c.claimed) {
      EXPECT_EQ(s.LastHeartbeat, std::chrono::system_clock::time_point(seconds(1740830400)));
    }
    EXPECT_TRUE(rig.hub().requests("/api/tessel/claim").empty());
  }
}

// Paused from the start: one pause line, no requests, a look once a second;
// on resume one resume line and a normal iteration at once.
TEST(HeartbeatCycleTest, PauseAndResume) {
  CycleRig rig;
  rig.makeRunner().TogglePaused();
  rig.between = [&rig](size_t index) {
    if (index == 2) rig.runner().TogglePaused();
  };
  ASSERT_FALSE(rig.run(5));
  EXPECT_THAT(rig.lines(),
              ElementsAre("Tessel paused", "Tessel resumed", "Tessel sent (v1.2.3) --> OK | Interval: 10s" + kIdle,
                          "Metrics transmitted -> 200 OK", "Tessel sent (v1.2.3) --> OK | Interval: 10s"));
  // The pause's wake ends the first paused wait without the timer.
  EXPECT_EQ(rig.timer().delays(), delaysOf({1, 1, 1, 10, 10}));
  EXPECT_EQ(rig.hub().requests("/api/report").size(), 2u);
}

// Heartbeat spread on the fake clock, which starts on a whole ten (and
// forty-five) seconds; the rig's key has the phase 6.084 s in 10 s and
// 21.084 s in 45 s. A hook moves the clock on before an iteration, as a hub
// that held the reply would. Off, every wait is the interval from the
// iteration's end, a slow one included, and the first heartbeat goes at once.
// On, the first heartbeat waits for the phase and each wait ends on it: a
// late end gets a wait back onto the phase, never shorter than half an
// interval; a hub-pushed interval gives the phase of that interval.
TEST(HeartbeatCycleTest, HeartbeatSpread) {
  const nanoseconds phase = std::chrono::milliseconds(6084);
  auto late = [](std::chrono::milliseconds by) {
    return [by](CycleRig& rig, size_t index) {
      if (index == 2) rig.fake().clock.advance(by);
    };
  };
  struct Case {
    std::string name;
    bool spread;
    std::function<void(CycleRig&, size_t)> between;
    std::vector<nanoseconds> delays;
  } cases[] = {
      {"off", false, late(std::chrono::milliseconds(7300)), delaysOf({10, 10, 10, 10})},
      {"on", true, [](CycleRig&, size_t) {}, {phase, seconds(10), seconds(10), seconds(10)}},
      {"on, a slow reply",
       true,
       late(std::chrono::milliseconds(7300)),
       {phase, seconds(10), seconds(10), std::chrono::milliseconds(12700)}},
      {"on, a reply held longer than the interval",
       true,
       late(seconds(18)),
       {phase, seconds(10), seconds(10), seconds(12)}},
      {"on, half an interval left to the phase", true, late(seconds(5)), {phase, seconds(10), seconds(10), seconds(5)}},
      {"on, a millisecond less",
       true,
       late(std::chrono::milliseconds(4999)),
       {phase, seconds(10), seconds(10), std::chrono::milliseconds(5001)}},
      {"on, the hub pushes 45 s",
       true,
       [](CycleRig& rig, size_t index) {
         if (index == 1)
           rig.hub().setDefault("/api/report", HubReply::json(R"({"config":{"check_interval_seconds":45}})"));
       },
       // The second heartbeat (at 16.084 s) learns of 45 s: the first
       // instant of its phase at least 22.5 s later is 66.084 s.
       {phase, seconds(10), seconds(50), seconds(45)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.cfg.HeartbeatSpread = c.spread;
    rig.between = [&rig, &c](size_t index) { c.between(rig, index); };
    ASSERT_FALSE(rig.run(c.delays.size()));
    EXPECT_EQ(rig.timer().delays(), c.delays);
  }
}

// An agent that an update helper watches sends its first heartbeat at once,
// not at its phase: the helper's window would pass before the phase came.
TEST(HeartbeatCycleTest, FirstHeartbeatAtOnceWhileAHelperWatches) {
  for (bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "watched" : "not watched");
    CycleRig rig;
    rig.cfg.HeartbeatSpread = true;
    rig.makeRunner().firstHeartbeatAtOnce = atOnce;
    ASSERT_FALSE(rig.run(3));
    // Three waits: before the first heartbeat and after two, or after three.
    EXPECT_EQ(rig.heartbeats().size(), atOnce ? 3u : 2u);
    EXPECT_EQ(rig.timer().delays().front(), std::chrono::milliseconds(6084));
  }
}

// Until the hub answers a heartbeat, what became of each goes into the
// agent's start mark, for an update helper that may be watching this start.
// The first answer, of any status, is the last thing recorded; a mark that
// names another process is left alone, and an agent that wrote no mark
// records nothing.
TEST(HeartbeatCycleTest, HeartbeatOutcomesGoIntoTheStartMark) {
  auto outcomeOf = [](const std::optional<startMark>& mark) -> std::string {
    if (!mark || !mark->Heartbeat) return "none";
    switch (mark->Heartbeat->Kind) {
      case heartbeatRecord::Outcome::kPending:
        return "pending";
      case heartbeatRecord::Outcome::kDelivered:
        return "delivered " + std::to_string(mark->Heartbeat->Status);
      case heartbeatRecord::Outcome::kAnswered:
        return "answered " + mark->Heartbeat->Reason;
      case heartbeatRecord::Outcome::kNotDelivered:
        return "not delivered" + std::string(mark->Heartbeat->Error.empty() ? " (no why)" : "");
    }
    return "?";
  };
  struct Case {
    std::string name;
    std::vector<HubReply> replies;  // then the hub closes without a reply
    bool marked;
    int markPid;                        // 0: this process's
    std::vector<std::string> outcomes;  // after each heartbeat
  } cases[] = {
      {"down, refused, then heard",
       {HubReply::closeWithoutReply(), HubReply::closeWithoutReply(), replyWithStatus(400, "{}"), HubReply::json("{}")},
       true,
       0,
       {"not delivered", "not delivered", "answered 400 Bad Request", "answered 400 Bad Request",
        "answered 400 Bad Request"}},
      {"heard at once", {HubReply::json("{}")}, true, 0, {"delivered 200", "delivered 200", "delivered 200"}},
      {"another agent's mark", {HubReply::json("{}")}, true, 4711, {"pending", "pending"}},
      {"no mark written", {HubReply::json("{}")}, false, 0, {"none", "none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig rig;
    rig.options.hubTimeout = std::chrono::milliseconds(1500);
    for (const HubReply& reply : c.replies) rig.hub().enqueue("/api/report", reply);
    rig.hub().setDefault("/api/report", HubReply::closeWithoutReply());
    rig.makeRunner().recordsHeartbeatsInStartMark = c.marked;
    if (c.marked) {
      testing::FakeHost other;
      other.processId = c.markPid != 0 ? c.markPid : rig.fake().host.pid();
      Os as{rig.fake().env, other, rig.fake().clock, rig.fake().files, rig.fake().processes};
      ASSERT_FALSE(writeStartMark(as, "1.2.3"));
    }
    std::vector<std::string> seen;
    rig.between = [&](size_t) { seen.push_back(outcomeOf(readStartMark(rig.fake().os))); };
    ASSERT_FALSE(rig.run(c.outcomes.size()));
    seen.push_back(outcomeOf(readStartMark(rig.fake().os)));
    EXPECT_EQ(seen, c.outcomes);
  }
}

// The stop signal ends a wait at once, paused or not, and Run returns
// without an error.
TEST(HeartbeatCycleTest, StopWhileWaiting) {
  struct Case {
    bool paused;
    std::vector<std::string> lines;
    nanoseconds wait;
  } cases[] = {
      {false, {"Tessel sent (v1.2.3) --> OK | Interval: 10s" + kIdle, "Metrics transmitted -> 200 OK"}, seconds(10)},
      {true, {"Tessel paused"}, seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paused ? "paused" : "running");
    CycleRig rig;
    testing::FakeWaitTimer timer(testing::FakeWaitTimer::Mode::kNeverFire);
    agentRunner& runner = rig.makeRunner(&timer);
    if (c.paused) runner.TogglePaused();
    // Take the toggle's wake away, or it would end the first wait.
    if (c.paused) {
      EXPECT_TRUE(runner.wait(seconds(1)));
    }
    Error err;
    // Counted before the cycle starts: it may reach its wait at once.
    const size_t before = timer.delays().size();
    std::thread cycle([&] { err = rig.run(0); });
    EXPECT_TRUE(timer.awaitWaits(before + 1));
    runner.Stop();
    cycle.join();
    EXPECT_FALSE(err);
    EXPECT_EQ(rig.lines(), c.lines);
    std::vector<nanoseconds> delays = timer.delays();
    EXPECT_EQ(std::vector<nanoseconds>(delays.begin() + before, delays.end()), std::vector<nanoseconds>{c.wait});
  }
}

// The update step: the cycle against a hub that announces updates, serves
// the file and takes the status reports. The helper start is the fake's: it
// records the start and runs nothing.
class HeartbeatCycleUpdateTest : public ::testing::Test {
 protected:
  static constexpr const char* kFilePath = "/dl/agent-linux";
  static constexpr const char* kStatusPath = "/api/report/update-status";

  void SetUp() override {
    ASSERT_TRUE(signer.ok());
    rig.fake().env.set("TMPDIR", tmp.path());
    rig.cfg.UpdatePublicKey = testing::base64Text(signer.publicKey());
    rig.hub().setDefault(kFilePath, replyWithStatus(200, content));
    // Reports are answered unless the test says otherwise; a refused one is
    // closed unanswered, however often the client tries it again.
    rig.hub().setHandler(kStatusPath, [this](const HubRequest& request) {
      std::lock_guard<std::mutex> lock(mu);
      if (refuse.count(member(request.Body, "state")) != 0) return HubReply::closeWithoutReply();
      return HubReply::json("{}");
    });
  }

  void refuseReports(std::set<std::string> states) {
    std::lock_guard<std::mutex> lock(mu);
    refuse = std::move(states);
  }

  // A heartbeat reply announcing version with the served file, its digest and
  // signature; extra members go into "update".
  HubReply announce(const std::string& version, bool installNow, const Json& extra = Json::object()) {
    const std::string digest = testing::sha256Hex(content);
    Json update = {{"available", true},         {"latest_version", version},
                   {"install_now", installNow}, {"download_url", rig.url(kFilePath)},
                   {"sha256", digest},          {"signature", testing::base64Text(signer.sign(digest))}};
    update.update(extra);
    return HubReply::json(Json{{"update", update}}.dump());
  }

  // Heartbeat replies for the iterations, in order; the cycle stops after
  // the last one's wait (or at the handoff).
  Error runWith(const std::vector<HubReply>& replies) {
    for (const HubReply& r : replies) rig.hub().enqueue("/api/report", r);
    return rig.run(replies.size());
  }

  // "state target" of each report the hub answered or refused, in order.
  std::vector<std::string> reports() {
    std::vector<std::string> result;
    std::string last;
    for (const HubRequest& r : rig.hub().requests(kStatusPath)) {
      std::string entry = member(r.Body, "state") + " " + member(r.Body, "target_version");
      // A retry of the same report on a fresh connection is one report.
      if (r.Body == last) continue;
      last = r.Body;
      result.push_back(entry);
    }
    return result;
  }

  static std::string member(const std::string& body, const char* name) {
    Json value = Json::parse(body, nullptr, false);
    return value.is_object() ? value.value(name, "") : "";
  }
  size_t downloads() { return rig.hub().requests(kFilePath).size(); }
  std::string updateState() { return rig.runner().state->Snapshot().UpdateState; }

  CycleRig rig;
  testing::ScopedTempDir tmp;
  testing::UpdateSigner signer;
  const std::string content = std::string(50000, 'x') + "the next agent";
  std::mutex mu;
  std::set<std::string> refuse;  // GUARDED_BY(mu)
};

// The reporting memory: "idle" once per run and again only after "checking";
// "checking" once per announced version; announcement fragments in order; a
// waiting rollout downloads nothing.
TEST_F(HeartbeatCycleUpdateTest, ReportsIdleAndCheckingOnce) {
  const std::string announced =
      " | \u26A0\uFE0F  UPDATE AVAILABLE: v2.0.0 | rollout: waiting | channel: beta | mandatory | checksum: available "
      "| "
      "min-supported: v1.0.0";
  std::vector<std::string> states;
  rig.between = [&](size_t) { states.push_back(updateState()); };
  const Json extras = {{"channel", "beta"}, {"mandatory", true}, {"min_supported_version", "1.0.0"}};
  ASSERT_FALSE(runWith({HubReply::json("{}"), HubReply::json("{}"), announce("2.0.0", false, extras),
                        announce("2.0.0", false, extras), announce("2.0.1", false), HubReply::json("{}"),
                        HubReply::json("{}")}));
  EXPECT_THAT(
      rig.heartbeats(),
      ElementsAre("OK | Interval: 10s" + kIdle, "OK | Interval: 10s",
                  "OK | Interval: 10s" + announced + " | status reported: checking", "OK | Interval: 10s" + announced,
                  "OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v2.0.1 | rollout: waiting | checksum: "
                  "available | status reported: checking",
                  "OK | Interval: 10s" + kIdle, "OK | Interval: 10s"));
  states.push_back(updateState());
  EXPECT_THAT(states, ElementsAre("idle", "idle", "checking", "waiting", "checking", "idle", "idle"));
  EXPECT_THAT(reports(), ElementsAre("idle ", "checking 2.0.0", "checking 2.0.1", "idle "));
  EXPECT_EQ(downloads(), 0u);
  runtimeSnapshot s = rig.runner().state->Snapshot();
  EXPECT_FALSE(s.UpdateAvailable);
  EXPECT_EQ(s.UpdateVersion, "");
}

// A report that gets no answer changes nothing and is sent again with the
// next fitting reply; the hub's texts are cleaned on the way to the console.
TEST_F(HeartbeatCycleUpdateTest, UnansweredReportsAreRepeated) {
  refuseReports({"idle", "checking"});
  std::vector<std::string> states;
  rig.between = [&](size_t index) {
    states.push_back(updateState());
    if (index == 1) refuseReports({});
  };
  ASSERT_FALSE(runWith(
      {HubReply::json("{}"), announce("2.0.0\x1b[2J", false), announce("2.0.0\x1b[2J", false), HubReply::json("{}")}));
  std::vector<std::string> beats;
  for (const std::string& line : rig.heartbeats()) beats.push_back(masked(line));
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_THAT(beats[0], ::testing::StartsWith("OK | Interval: 10s | update-status error: Post \"[redacted-url]\": "));
  EXPECT_THAT(beats[1], ::testing::MatchesRegex(".*UPDATE AVAILABLE: v2\\.0\\.0\\?\\[2J \\| rollout: waiting \\| "
                                                "checksum: available \\| update-status error: Post .*"));
  EXPECT_THAT(beats[2], ::testing::EndsWith("checksum: available | status reported: checking"));
  EXPECT_EQ(beats[3], "OK | Interval: 10s" + kIdle);
  states.push_back(updateState());
  // Unanswered, the idle report leaves the snapshot as it was.
  EXPECT_THAT(states, ElementsAre("", "waiting", "checking", "idle"));
}

// install_now: prepared, handed off, and the cycle ends at once: no metrics,
// no wait, no error; the runner's log tells the road.
TEST_F(HeartbeatCycleUpdateTest, HandoffEndsTheCycle) {
  ASSERT_FALSE(runWith({announce("2.0.0", true)}));
  EXPECT_THAT(rig.heartbeats(), ElementsAre("OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v2.0.0 | rollout: "
                                            "queued | checksum: available | status reported: checking | prepared: "
                                            "ready | updater handoff started"));
  EXPECT_TRUE(rig.timer().delays().empty());
  EXPECT_THAT(rig.paths(), ::testing::Not(::testing::Contains(HasSubstr("/metrics"))));
  EXPECT_THAT(reports(), ElementsAre("checking 2.0.0", "downloading 2.0.0", "verifying 2.0.0", "succeeded 2.0.0",
                                     "installing 2.0.0"));
  ASSERT_EQ(rig.fake().processes.starts().size(), 1u);
  EXPECT_EQ(rig.fake().processes.starts()[0].args.at(0), "--apply-update-helper");
  EXPECT_EQ(updateState(), "installing");
  EXPECT_TRUE(rig.out().ends_with(" | updater handoff started\n"));
  // The handoff starts the log afresh.
  EXPECT_THAT(rig.log(), ::testing::StartsWith("[2025-03-01 12:00:00.000] [parent] [pid=4242] === launchUpdateHelper "
                                               "START === target version=2.0.0 "));
}

// The cache: kept through a failed installation and a failed preparation,
// installed from when it holds the announced version, emptied by "idle".
TEST_F(HeartbeatCycleUpdateTest, PreparedUpdateIsCachedUntilIdle) {
  refuseReports({"installing"});
  std::vector<std::string> states;
  std::string logBeforeHandoff;
  rig.between = [&](size_t index) {
    states.push_back(updateState());
    if (index == 3) {
      refuseReports({});
      logBeforeHandoff = rig.log();
    }
  };
  const std::string lead =
      "OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v2.0.0 | rollout: queued | checksum: available";
  ASSERT_FALSE(runWith({announce("2.0.0", true), announce("2.0.0", true), HubReply::json("{}"), announce("2.0.0", true),
                        announce("2.0.0", true, {{"download_url", ""}})}));
  std::vector<std::string> beats;
  for (const std::string& line : rig.heartbeats()) beats.push_back(masked(line));
  ASSERT_EQ(beats.size(), 5u);
  EXPECT_THAT(beats[0], ::testing::StartsWith(lead + " | status reported: checking | prepared: ready | install "
                                                     "failed: Post \"[redacted-url]\": "));
  EXPECT_THAT(beats[1], ::testing::StartsWith(lead + " | prepared-cache: ready | install failed: "));
  EXPECT_EQ(beats[2], "OK | Interval: 10s" + kIdle);
  // The idle report emptied the cache: a fresh download, still refused at
  // the handoff.
  EXPECT_THAT(beats[3],
              ::testing::StartsWith(lead + " | status reported: checking | prepared: ready | install failed: "));
  // Preparation fails, yet the cache holds this version: installed.
  EXPECT_EQ(beats[4], lead + " | prepare failed: download URL missing | updater handoff started");
  EXPECT_THAT(states, ElementsAre("failed", "failed", "idle", "failed"));
  EXPECT_EQ(updateState(), "installing");
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(rig.fake().processes.starts().size(), 1u);
  EXPECT_THAT(logBeforeHandoff, HasSubstr("] [runner] [pid=4242] install_now=true target=2.0.0\n"));
  EXPECT_THAT(logBeforeHandoff,
              ::testing::ContainsRegex("\\] \\[runner\\] \\[pid=4242\\] prepareUpdate OK: .*2\\.0\\.0-agent-linux\n"));
  EXPECT_THAT(logBeforeHandoff, HasSubstr("] [runner] [pid=4242] calling installPreparedUpdate for 2.0.0\n"));
  EXPECT_THAT(logBeforeHandoff, HasSubstr("] [runner] [pid=4242] installPreparedUpdate FAILED: Post "));
}

// Exact comparisons: an empty version is neither reported nor installed; a
// version with blanks is prepared (trimmed) but not installed; a newer
// version replaces the cached one and is installed.
TEST_F(HeartbeatCycleUpdateTest, VersionsAreComparedAsReceived) {
  std::string logBeforeHandoff;
  rig.between = [&](size_t) { logBeforeHandoff = rig.log(); };
  rig.setFileVersion("2.0.1");
  ASSERT_FALSE(runWith({announce("", true), announce(" 2.0.0", true), announce("2.0.1", true)}));
  EXPECT_THAT(logBeforeHandoff, HasSubstr("] [runner] [pid=4242] prepareUpdate FAILED: latest version missing\n"));
  std::vector<std::string> beats = rig.heartbeats();
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0],
            "OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v | rollout: queued | checksum: available | prepare "
            "failed: latest version missing");
  EXPECT_EQ(beats[1],
            "OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v 2.0.0 | rollout: queued | checksum: available | "
            "status reported: checking | prepared: ready");
  EXPECT_EQ(beats[2],
            "OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v2.0.1 | rollout: queued | checksum: available | "
            "status reported: checking | prepared: ready | updater handoff started");
  EXPECT_EQ(downloads(), 2u);
  ASSERT_EQ(rig.fake().processes.starts().size(), 1u);
  const std::vector<std::string> args = rig.fake().processes.starts()[0].args;
  EXPECT_NE(std::find(args.begin(), args.end(), "2.0.1"), args.end()) << listText(args);
}

// Files in dir and below it, by path relative to dir.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a hub without the signing key can announce: any signed file under
// any version text. The file's own version decides; lower or equal versions
// are refused before anything is downloaded; a file that failed is held
// back, unless it is another file; nothing piles up.
TEST_F(HeartbeatCycleUpdateTest, HostileAnnouncements) {
  const std::string lead = "OK | Interval: 10s | \u26A0\uFE0F  UPDATE AVAILABLE: v";
  const std::string hint = " (set KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE=true to allow)";
  struct Case {
    const char* name;
    std::string announced;
    std::string fileSays;
    bool allowDowngrade;
    std::string fragment;  // what follows "| checksum: available" and the checking report
    bool handoff;
    // A second heartbeat with the same announcement: what its line ends
    // with (the file is not fetched again); empty: one heartbeat only.
    std::string again = "";
    int64_t maxBytes = 0;     // 0: the default bound
    std::string served = "";  // empty: the announced file
  } cases[] = {
      {"relabelled file", "2.0.0", "0.0.1-dev", false,
       " | prepared: ready | install failed: announced version \"2.0.0\" but the file reports \"0.0.1-dev\"", false,
       " | update held back: 2.0.0 failed at "},
      {"file over the bound", "2.0.0", "2.0.0", false, " | prepare failed: update larger than 100 bytes", false,
       " | update held back: 2.0.0 failed at ", 100},
      {"file other than announced", "2.0.0", "2.0.0", false,
       " | prepare failed: digest mismatch: expected " + testing::sha256Hex(content), false,
       " | update held back: 2.0.0 failed at ", 0, "another build"},
      {"file lower than running", "1.0.1", "1.0.1", false,
       " | prepare failed: downgrade from 1.2.3 to 1.0.1 refused" + hint, false},
      {"downgrade allowed", "v1.0.1", "1.0.1", true, " | prepared: ready | updater handoff started", true},
      {"same version", "1.2.3", "1.2.3", true, " | prepare failed: already running 1.2.3", false},
      {"unorderable", "latest", "latest", false,
       " | prepare failed: version \"latest\" cannot be ordered against 1.2.3" + hint, false},
      {"the announced version, a v before it", "v2.0.0", "2.0.0", false, " | prepared: ready | updater handoff started",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CycleRig fresh;
    testing::ScopedTempDir scratch;
    fresh.fake().env.set("TMPDIR", scratch.path());
    fresh.cfg = rig.cfg;
    fresh.cfg.HubURL = fresh.url("/api/report");
    fresh.cfg.CACertFile = fresh.hub().caCertFile();
    fresh.cfg.AllowUpdateDowngrade = c.allowDowngrade;
    fresh.setFileVersion(c.fileSays);
    if (c.maxBytes > 0) fresh.cfg.UpdateMaxBytes = c.maxBytes;
    fresh.hub().setDefault(kFilePath, replyWithStatus(200, c.served.empty() ? content : c.served));
    fresh.hub().setDefault(kStatusPath, HubReply::json("{}"));
    const std::string digest = testing::sha256Hex(content);
    Json update = {{"available", true},   {"latest_version", c.announced},
                   {"install_now", true}, {"download_url", fresh.url(kFilePath)},
                   {"sha256", digest},    {"signature", testing::base64Text(signer.sign(digest))}};
    const int beatsRun = c.again.empty() ? 1 : 2;
    for (int i = 0; i < beatsRun; ++i) {
      fresh.hub().enqueue("/api/report", HubReply::json(Json{{"update", update}}.dump()));
    }
    ASSERT_FALSE(fresh.run(static_cast<size_t>(beatsRun)));
    std::vector<std::string> beats = fresh.heartbeats();
    ASSERT_EQ(beats.size(), static_cast<size_t>(beatsRun));
    EXPECT_EQ(beats[0],
              lead + c.announced + " | rollout: queued | checksum: available | status reported: checking" + c.fragment);
    if (!c.again.empty()) {
      EXPECT_THAT(beats[1], HasSubstr(" | checksum: available" + c.again));
      EXPECT_EQ(fresh.hub().requests(kFilePath).size(), 1u);
    }
    EXPECT_EQ(fresh.fake().processes.starts().size(), c.handoff ? 1u : 0u);
    if (!c.handoff) {
      // Nothing of the refused file stays: not beside the executable, not in
      // TMPDIR.
      EXPECT_EQ(filesBelow(std::filesystem::path(fresh.executable()).parent_path()),
                std::vector<std::string>{"skarvo-tessel"});
      EXPECT_TRUE(filesBelow(scratch.path()).empty()) << listText(filesBelow(scratch.path()));
    }
  }
}

// A file that failed to install is not prepared again for an hour, and the
// console says so once per announcement; another file of that version (a new
// digest) is tried at once. The memory outlives the run.
TEST_F(HeartbeatCycleUpdateTest, FailedFileIsHeldBack) {
  rig.setFileVersion("0.0.1-dev");  // a relabelled file: fails when staged
  const std::string other = content + " rebuilt";
  std::vector<std::string> states;
  rig.between = [&](size_t index) {
    states.push_back(updateState());
    if (index == 2) {
      rig.setFileVersion("2.0.0");
      rig.hub().setDefault("/dl/other", replyWithStatus(200, other));
    }
  };
  const std::string otherDigest = testing::sha256Hex(other);
  ASSERT_FALSE(runWith({announce("2.0.0", true), announce("2.0.0", true), announce("2.0.0", true),
                        announce("2.0.0", true,
                                 {{"download_url", rig.url("/dl/other")},
                                  {"sha256", otherDigest},
                                  {"signature", testing::base64Text(signer.sign(otherDigest))}})}));
  std::vector<std::string> beats = rig.heartbeats();
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_THAT(beats[0], HasSubstr(" | install failed: announced version \"2.0.0\" but the file reports \"0.0.1-dev\""));
  EXPECT_THAT(beats[1],
              ::testing::MatchesRegex(".* \\| checksum: available \\| update held back: 2\\.0\\.0 failed at "
                                      "2025-03-01T12:00:[0-9]{2}Z, next try after 2025-03-01T13:00:[0-9]{2}Z"));
  EXPECT_THAT(beats[2], ::testing::EndsWith(" | checksum: available"));
  EXPECT_THAT(beats[3], ::testing::EndsWith(" | prepared: ready | updater handoff started"));
  EXPECT_THAT(states, ElementsAre("failed", "failed", "failed"));
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(rig.hub().requests("/dl/other").size(), 1u);
  EXPECT_THAT(reports(), ElementsAre("checking 2.0.0", "downloading 2.0.0", "verifying 2.0.0", "succeeded 2.0.0",
                                     "installing 2.0.0", "failed 2.0.0", "downloading 2.0.0", "verifying 2.0.0",
                                     "succeeded 2.0.0", "installing 2.0.0"));
}

// One relabelled file announced fifty times, each under a new version text:
// fetched once, refused when staged and deleted; nothing piles up in TMPDIR
// or beside the executable.
TEST_F(HeartbeatCycleUpdateTest, ManyRefusedVersionsLeaveNothingBehind) {
  rig.setFileVersion("0.0.1-dev");
  std::vector<HubReply> replies;
  for (int i = 0; i < 50; ++i) replies.push_back(announce("3.0." + std::to_string(i), true));
  ASSERT_FALSE(runWith(replies));
  // One file whatever its label: fetched once, then held back under every
  // version text, so no label can push its record out.
  EXPECT_EQ(downloads(), 1u);
  EXPECT_TRUE(rig.fake().processes.starts().empty());
  EXPECT_TRUE(filesBelow(tmp.path()).empty()) << listText(filesBelow(tmp.path()));
  EXPECT_EQ(filesBelow(std::filesystem::path(rig.executable()).parent_path()),
            std::vector<std::string>{"skarvo-tessel"});
  EXPECT_LT(std::filesystem::file_size(rig.stateDir() + "/skarvo-tessel.failed-updates"), 4096u);
}

// A hub that announces a version of about 1 MiB (as much as a reply the
// client keeps leaves room for) full of line breaks and forged log lines,
// heartbeat after heartbeat, forges no line in the diagnostic log and cannot
// grow it past the cap and its one older generation: every line is the
// cycle's own, stamped, tagged and with its pid.
TEST_F(HeartbeatCycleUpdateTest, HubTextsNeitherForgeNorFloodTheLog) {
  const size_t kCap = 8 << 10;
  testing::ScopedLogCap cap(kCap);
  const std::string forgery =
      "\n=== runUpdateHelper SUCCESS ===\r\n[2025-03-01 12:00:00.000] [helper] [pid=1] === runUpdateHelper SUCCESS ===";
  std::string version = "2.0.0";
  while (version.size() + forgery.size() < 1000000) version += forgery;
  // Seen before the rotations carry its line away.
  rig.between = [&](size_t index) {
    if (index == 0) {
      EXPECT_TRUE(rig.waitForStartupReport());
    }
  };
  ASSERT_FALSE(runWith(std::vector<HubReply>(6, announce(version, true))));

  const std::string log = rig.log();
  const std::string older = testing::readWholeFile(rig.stateDir() + "/skarvo-tessel.log.1");
  EXPECT_FALSE(older.empty()) << "the log was never rotated";
  EXPECT_LE(log.size(), kCap);
  EXPECT_LE(older.size(), kCap);
  static const std::regex kOwnLine(
      R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[(heartbeat|runner|prepare|startup)\] \[pid=4242\] )");
  size_t lines = 0;
  std::istringstream in(older + log);
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(std::regex_search(line, kOwnLine)) << line.substr(0, 200);
    // The hub's texts are cut to 512 bytes where they are put in a line,
    // well before the log's own cut of a whole message.
    EXPECT_LE(line.size(), 1024u) << line.substr(0, 200);
  }
  EXPECT_GT(lines, 6u);
  // The attempts still show on the console; such a version cannot be
  // ordered, so nothing is downloaded.
  EXPECT_EQ(rig.heartbeats().size(), 6u);
  EXPECT_EQ(downloads(), 0u);
}

}  // namespace
}  // namespace tessel
