// The built agent behind a real HTTP proxy (tinyproxy, started by each test
// on 127.0.0.1) with the test hub beyond it: everything the agent and its
// update helper send goes through the proxy, failures at the proxy say what
// to change, and the proxy's credentials appear nowhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "devhub/dev_hub.h"
#include "support/agent_hub.h"
#include "support/agent_process.h"
#include "support/fake_os.h"
#include "support/loopback_port.h"
#include "support/self_update_rig.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "support/test_proxy.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedTempDir;
using testing::TestHub;
using testing::TestProxy;

constexpr const char* kToken = "proxy-e2e-token-4b1c";
constexpr const char* kAgentKey = "proxy-e2e-key-90d1e2";
constexpr const char* kUser = "tessel";
constexpr const char* kPassword = "Pr0xyPassW0rd";

std::unique_ptr<TestProxy> startProxy(bool withAuth) {
  TestProxy::Options options;
  if (withAuth) {
    options.User = kUser;
    options.Password = kPassword;
  }
  Result<std::unique_ptr<TestProxy>> proxy = TestProxy::start(options);
  EXPECT_TRUE(proxy) << proxy.error().message();
  return proxy ? std::move(*proxy) : nullptr;
}

std::string credentials() { return std::string(kUser) + ":" + kPassword; }

// Every connection that reached the hub came through a tunnel of the proxy,
// each to the hub's own name and port.
void expectAllThroughTheProxy(const TestHub& hub, const TestProxy& proxy) {
  std::set<int> connections;
  for (const testing::HubRequest& r : hub.requests()) connections.insert(r.Connection);
  std::vector<std::string> connects = proxy.connects();
  EXPECT_THAT(connects, Each("CONNECT localhost:" + std::to_string(hub.port()) + " HTTP/1.1")) << proxy.log();
  EXPECT_EQ(connects.size(), connections.size()) << "hub connections made around the proxy\n" << proxy.log();
}

class AgentBehindProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestProxy::available()) GTEST_SKIP() << TestProxy::kMissingReason;
  }
};

// Claim, heartbeats, the startup report, metrics and the exit report all go
// through the proxy with credentials; an https_proxy of the environment that
// leads nowhere changes nothing. The credentials are in no output and no log.
TEST_F(AgentBehindProxy, EveryRequestGoesThroughTheProxy) {
  auto proxy = startProxy(/*withAuth=*/true);
  Result<std::unique_ptr<TestHub>> started = testing::startAgentHub("{}");
  ASSERT_TRUE(proxy && started);
  TestHub& hub = **started;
  testing::FakeClock clock;
  devhub::DevHubSettings settings;
  settings.LinkCode = devhub::newLinkCode();
  devhub::DevHub dev(settings, clock, [](const std::string&) {});
  for (const char* path :
       {"/api/report", "/api/tessel/claim", "/api/report/startup", "/api/report/metrics", "/api/report/exit"}) {
    hub.setHandler(path, [&dev](const testing::HubRequest& r) { return dev.handle(r); });
  }
  ScopedTempDir state;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  std::vector<std::string> env = testing::agentHubEnv(hub, state, kToken, kAgentKey);
  env.insert(env.end(), {"KORVA_AGENT_PROXY_URL=" + proxy->url(credentials()), "KORVA_CLAIM_TOKEN=" + settings.LinkCode,
                         "https_proxy=" + dead, "HTTPS_PROXY=" + dead, "no_proxy=*", "TZ=UTC"});
  AgentProcess agent({}, env);
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(agent.waitForOutput("Metrics transmitted -> 200 OK\n", 20s)) << agent.out() << agent.err();
  ASSERT_TRUE(hub.waitForRequests("/api/report/startup", 1, 10s));
  EXPECT_THAT(agent.out(), HasSubstr("] Link code accepted -> org: "));
  EXPECT_THAT(agent.out(), HasSubstr("] Tessel sent (v"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.waitForExit(15s), 0) << agent.out() << agent.err();
  ASSERT_EQ(hub.requests("/api/report/exit").size(), 1u);
  EXPECT_EQ(hub.requests("/api/tessel/claim").size(), 1u);
  expectAllThroughTheProxy(hub, *proxy);
  EXPECT_GE(proxy->connects().size(), 2u) << "the exit report has a client of its own";
  const std::string everything = agent.out() + agent.err() + testing::readWholeFile(state.file("skarvo-tessel.log"));
  EXPECT_THAT(everything, Not(HasSubstr(kPassword)));
  hub.stop();  // its threads call dev, which goes first at scope end
}

// Failures at the proxy on the heartbeat's console line, and a proxy URL that
// cannot be used at start: each says what to change, without the password.
TEST_F(AgentBehindProxy, ConsoleSaysWhichHopFailed) {
  auto proxy = startProxy(/*withAuth=*/true);
  Result<std::unique_ptr<TestHub>> started = testing::startAgentHub("{}");
  ASSERT_TRUE(proxy && started);
  TestHub& hub = **started;
  const std::string proxyAt = "proxy 127.0.0.1:" + std::to_string(proxy->port());
  const std::string hubAt = "localhost:" + std::to_string(hub.port());
  const int closed = testing::freeLoopbackPort();
  struct Case {
    std::string name;
    std::string proxyURL;
    std::string line;  // in the output
    int status;        // -1: runs until stopped
  } cases[] = {
      {"wrong password", proxy->url(std::string(kUser) + ":not-" + kPassword),
       "FAILED | offline / connection error: Post \"[redacted-url]\": " + proxyAt + " answered CONNECT to " + hubAt +
           " with 401 Unauthorized: the proxy wants valid credentials (give them in KORVA_AGENT_PROXY_URL as "
           "user:password@ before the host) (failure 1/",
       -1},
      {"no credentials", proxy->url(),
       "FAILED | offline / connection error: Post \"[redacted-url]\": " + proxyAt + " answered CONNECT to " + hubAt +
           " with 407 Proxy Authentication Required: the proxy wants valid credentials",
       -1},
      {"proxy down", "http://" + credentials() + "@127.0.0.1:" + std::to_string(closed),
       "FAILED | offline / connection error: Post \"[redacted-url]\": proxy 127.0.0.1:" + std::to_string(closed) +
           ": failed to connect to 127.0.0.1 port " + std::to_string(closed),
       -1},
      {"not a proxy URL", "socks5://" + credentials() + "@127.0.0.1:1080",
       "❌ Startup configuration error: invalid KORVA_AGENT_PROXY_URL: unsupported proxy scheme \"socks5\" (use "
       "http://[user:password@]host:port)",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir state;
    std::vector<std::string> env = testing::agentHubEnv(hub, state, kToken, kAgentKey);
    env.push_back("KORVA_AGENT_PROXY_URL=" + c.proxyURL);
    AgentProcess agent({}, env);
    ASSERT_TRUE(agent.started());
    if (c.status < 0) {
      EXPECT_TRUE(agent.waitForOutput("(failure 1/", 20s)) << agent.out() << agent.err();
      agent.signal(SIGTERM);
      agent.waitForExit(15s);
    } else {
      EXPECT_EQ(agent.waitForExit(15s), c.status);
    }
    const std::string everything = agent.out() + agent.err() + testing::readWholeFile(state.file("skarvo-tessel.log"));
    EXPECT_THAT(everything, HasSubstr(c.line));
    EXPECT_THAT(everything, Not(HasSubstr(kPassword)));
  }
  EXPECT_TRUE(hub.requests("/api/report").empty());
}

// The check shows the proxy step between the connection (to the proxy) and
// TLS (with the hub), fails it with what to change, and never shows the
// credentials.
TEST_F(AgentBehindProxy, CheckShowsTheProxyStep) {
  auto proxy = startProxy(/*withAuth=*/true);
  TestProxy::Options onlyPort443;
  onlyPort443.ConnectPorts = {443};
  Result<std::unique_ptr<TestProxy>> refusing = TestProxy::start(onlyPort443);
  Result<std::unique_ptr<TestHub>> started = testing::startAgentHub("{}");
  ASSERT_TRUE(proxy && refusing && started);
  TestHub& hub = **started;
  const std::string hubAt = "localhost:" + std::to_string(hub.port());
  const std::string hubURL = hub.url("/api/report", "localhost");  // the check shows the operator's own URL
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> lines;  // each must be in the output, in this order
  } cases[] = {
      {"through the proxy",
       {"KORVA_AGENT_PROXY_URL=" + proxy->url(credentials())},
       0,
       {"  KORVA_AGENT_PROXY_URL                   http://127.0.0.1:" + std::to_string(proxy->port()) +
            " (credentials set, not shown)  (environment)",
        "  name resolution   OK — proxy http://127.0.0.1:" + std::to_string(proxy->port()) + ": [127.0.0.1]",
        "  TCP connection    OK — 127.0.0.1 port " + std::to_string(proxy->port()),
        "  proxy CONNECT     OK — tunnel to " + hubAt, "  TLS               OK — certificate trusted",
        "  request           OK", "Ready"}},
      {"wrong credentials",
       {"KORVA_AGENT_PROXY_URL=" + proxy->url(std::string(kUser) + ":x" + kPassword)},
       1,
       {"  TCP connection    OK",
        "  proxy CONNECT     FAILED — Post \"" + hubURL + "\": proxy 127.0.0.1:" + std::to_string(proxy->port()) +
            " answered CONNECT to " + hubAt +
            " with 401 Unauthorized: the proxy wants valid credentials (give them in "
            "KORVA_AGENT_PROXY_URL as user:password@ before the host)",
        "Not ready"}},
      {"target refused",
       {"KORVA_AGENT_PROXY_URL=" + (*refusing)->url()},
       1,
       {"  proxy CONNECT     FAILED — ",
        " with 403 Forbidden: the proxy's rules refuse this host and port (ask its "
        "administrator to allow them, or list the host in KORVA_AGENT_NO_PROXY to "
        "reach it directly)"}},
      {"proxy down",
       {"KORVA_AGENT_PROXY_URL=http://" + credentials() + "@127.0.0.1:" + std::to_string(testing::freeLoopbackPort())},
       1,
       {"  TCP connection    FAILED — Connection refused (port ",
        ") — is the proxy running there, and no firewall in the way? Check the host and port in "
        "KORVA_AGENT_PROXY_URL"}},
      {"hub on the no-proxy list",
       {"KORVA_AGENT_PROXY_URL=http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort()),
        "KORVA_AGENT_NO_PROXY=.example, localhost"},
       0,
       {"  KORVA_AGENT_NO_PROXY                    .example, localhost  (environment)",
        "  TCP connection    OK — 127.0.0.1 port " + std::to_string(hub.port()), "  TLS               OK"}},
      {"wrong authority through the proxy",
       {"KORVA_AGENT_PROXY_URL=" + proxy->url(credentials()), "KORVA_AGENT_CA_CERT_FILE="},
       1,
       {"  proxy CONNECT     OK — tunnel to " + hubAt,
        "  TLS               FAILED — Post \"" + hubURL +
            "\": through proxy 127.0.0.1:" + std::to_string(proxy->port()) + ": SSL certificate problem",
        "checked through the tunnel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir state;
    std::vector<std::string> env = testing::agentHubEnv(hub, state, kToken, kAgentKey);
    for (const std::string& e : c.env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      if (e.size() > name.size()) env.push_back(e);
    }
    AgentProcess check({"check"}, env);
    ASSERT_TRUE(check.started());
    EXPECT_EQ(check.waitForExit(30s), c.status) << check.out() << check.err();
    size_t at = 0;
    for (const std::string& line : c.lines) {
      size_t found = check.out().find(line, at);
      EXPECT_NE(found, std::string::npos) << line << "\n" << check.out();
      if (found != std::string::npos) at = found + line.size();
    }
    EXPECT_THAT(check.out() + check.err(), Not(HasSubstr(kPassword)));
  }
}

// A self-update behind the proxy: the download, the agent's reports and the
// update helper's reports all go through it (the helper inherits the
// setting with the environment, not on its command line), and the new
// agent comes up behind it as well.
TEST_F(AgentBehindProxy, SelfUpdateDownloadsAndReportsThroughTheProxy) {
  auto proxy = startProxy(/*withAuth=*/true);
  ASSERT_TRUE(proxy);
  testing::SelfUpdateRig rig;
  ASSERT_TRUE(rig.ok()) << rig.error();
  rig.startAgent({}, {"KORVA_AGENT_PROXY_URL=" + proxy->url(credentials())});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << rig.agent().out() << rig.agent().err();
  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << testing::readWholeFile(rig.logPath());
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "succeeded"));
  EXPECT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 20s));
  rig.stopMarkedProcesses(15s);
  expectAllThroughTheProxy(rig.hub(), *proxy);
  EXPECT_FALSE(rig.hub().requests(testing::SelfUpdateRig::kFilePath).empty());
  EXPECT_THAT(testing::readWholeFile(rig.logPath()), Not(HasSubstr(kPassword)));
}

}  // namespace
}  // namespace tessel
