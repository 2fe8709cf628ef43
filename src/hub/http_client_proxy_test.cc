// The HTTP client through a real proxy (tinyproxy, started by each test on
// 127.0.0.1) to the test hub: tunnels, credentials, the no-proxy list, and
// failures that say which hop failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "hub/http_client.h"
#include "support/loopback_port.h"
#include "support/test_certs.h"
#include "support/test_hub.h"
#include "support/test_proxy.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HubReply;
using ::testing::Not;
using testing::TestHub;
using testing::TestProxy;

constexpr milliseconds kTimeout{10000};
constexpr const char* kUser = "agent-user";
constexpr const char* kPassword = "pr0xy-Secret";         // as tinyproxy is told it
constexpr const char* kPasswordInURL = "pr0xy%2DSecret";  // as the URL may write it: decoded before use

class ProxyClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  void SetUp() override {
    if (!TestProxy::available()) GTEST_SKIP() << TestProxy::kMissingReason;
    Result<std::unique_ptr<TestHub>> started = TestHub::start();
    ASSERT_TRUE(started) << started.error().message();
    hub = std::move(*started);
    hub->setDefault("/x", HubReply::json("{}"));
  }

  static std::unique_ptr<TestProxy> startProxy(const TestProxy::Options& options = {}) {
    Result<std::unique_ptr<TestProxy>> proxy = TestProxy::start(options);
    EXPECT_TRUE(proxy) << proxy.error().message();
    return proxy ? std::move(*proxy) : nullptr;
  }

  std::shared_ptr<HTTPClient> client(const std::string& proxyURL, const std::string& noProxy = "",
                                     const std::string& caFile = "") {
    httpClientOptions options;
    options.AllowIPTargets = true;
    options.ProxyURL = proxyURL;
    options.NoProxy = noProxy;
    Result<std::shared_ptr<HTTPClient>> made =
        newHTTPClient(kTimeout, caFile.empty() ? hub->caCertFile() : caFile, options);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  static Result<HTTPResponse> post(HTTPClient& c, const std::string& url) {
    return postJSON(c, url, Json{{"n", 1}}, "hub-token");
  }

  std::string connectLine(const std::string& host = "localhost") const {
    return "CONNECT " + host + ":" + std::to_string(hub->port()) + " HTTP/1.1";
  }

  std::unique_ptr<TestHub> hub;
};

// HTTPS to the hub goes through one CONNECT tunnel, kept for the requests
// after it; the hub's certificate is checked end to end (the client trusts
// the hub's authority, not the proxy) and the hub sees our headers.
TEST_F(ProxyClientTest, HTTPSGoesThroughOneTunnelKeptOpen) {
  auto proxy = startProxy();
  ASSERT_TRUE(proxy);
  auto c = client(proxy->url());
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    Result<HTTPResponse> reply = post(*c, hub->url("/x", "localhost"));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Status, "200 OK");
  }
  EXPECT_THAT(proxy->connects(), ElementsAre(connectLine())) << proxy->log();
  std::vector<testing::HubRequest> seen = hub->requests("/x");
  ASSERT_EQ(seen.size(), 3u);
  for (const testing::HubRequest& r : seen) {
    EXPECT_EQ(r.Connection, 1);
    EXPECT_EQ(r.header("Authorization"), "Bearer hub-token");
    EXPECT_EQ(r.header("Proxy-Authorization"), std::nullopt);
  }
}

// A plain http target goes to the proxy as a whole request (absolute form),
// without a tunnel.
TEST_F(ProxyClientTest, PlainHTTPGoesAsAbsoluteFormRequest) {
  TestHub::Options plainOptions;
  plainOptions.scheme = TestHub::Scheme::kHttp;
  Result<std::unique_ptr<TestHub>> plain = TestHub::start(plainOptions);
  ASSERT_TRUE(plain);
  (*plain)->setDefault("/x", HubReply::json("{}"));
  auto proxy = startProxy();
  ASSERT_TRUE(proxy);
  auto c = client(proxy->url());
  ASSERT_TRUE(c);
  Result<HTTPResponse> reply = post(*c, (*plain)->url("/x", "localhost"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Status, "200 OK");
  EXPECT_THAT(proxy->connects(), ::testing::IsEmpty());
  EXPECT_THAT(proxy->log(), HasSubstr("POST " + (*plain)->url("/x", "localhost") + " HTTP/1.1"));
  EXPECT_EQ((*plain)->requests("/x").size(), 1u);
}

// Credentials go to the proxy from the URL's user information (decoded);
// wrong or missing ones give the proxy's refusal (407, or 401) as an error
// that says so, and no error text holds the password.
TEST_F(ProxyClientTest, BasicAuthGoodBadAndMissingCredentials) {
  TestProxy::Options withAuth;
  withAuth.User = kUser;
  withAuth.Password = kPassword;
  auto proxy = startProxy(withAuth);
  ASSERT_TRUE(proxy);
  struct Case {
    std::string userInfo;
    bool passes;
    std::string refusal;  // the proxy's answer when it refuses
  } cases[] = {
      {std::string(kUser) + ":" + kPasswordInURL, true, ""},
      {std::string(kUser) + ":wrong-" + kPasswordInURL, false, "401 Unauthorized"},  // tinyproxy's answer to wrong ones
      {"", false, "407 Proxy Authentication Required"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.userInfo);
    auto c = client(proxy->url(k.userInfo));
    ASSERT_TRUE(c);
    Result<HTTPResponse> reply = post(*c, hub->url("/x", "localhost"));
    if (k.passes) {
      ASSERT_TRUE(reply) << reply.error().message();
      EXPECT_EQ(reply->Status, "200 OK");
      continue;
    }
    ASSERT_FALSE(reply);
    EXPECT_TRUE(is(reply.error(), errProxyCredentials)) << reply.error().message();
    EXPECT_THAT(reply.error().message(),
                HasSubstr(": proxy 127.0.0.1:" + std::to_string(proxy->port()) +
                          " answered CONNECT to localhost:" + std::to_string(hub->port()) + " with " + k.refusal +
                          ": the proxy wants valid credentials (give them in KORVA_AGENT_PROXY_URL as "
                          "user:password@ before the host)"));
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("Secret")));
  }
  EXPECT_EQ(hub->requests("/x").size(), 1u);
}

// Hosts on the no-proxy list are reached directly (the proxy sees no
// CONNECT for them), all others through the proxy; the environment's
// no_proxy changes nothing.
TEST_F(ProxyClientTest, NoProxyListDecidesPerHost) {
  auto proxy = startProxy();
  ASSERT_TRUE(proxy);
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  struct Case {
    const char* list;
    const char* host;
    bool viaProxy;
  } cases[] = {
      {"localhost", "localhost", false},  // exact name
      {"other.example, LOCALHOST", "localhost", false},
      {".localhost", "localhost", true},  // a suffix takes the names under it only
      {"127.0.0.1", "127.0.0.1", false},  // IP address
      {"127.0.0.1", "localhost", true},   // names are not resolved for the list
      {"*", "localhost", false},
      {"other.example", "localhost", true},
      {"", "localhost", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.list) + " / " + k.host);
    const size_t before = proxy->connects().size();
    auto c = client(proxy->url(), k.list);
    ASSERT_TRUE(c);
    Result<HTTPResponse> reply = post(*c, hub->url("/x", k.host));
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(proxy->connects().size() - before, k.viaProxy ? 1u : 0u) << proxy->log();
  }
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
}

// Each failure names its hop: nothing listening at the proxy's address; the
// proxy refusing the target by its rules (403); the proxy unable to reach
// the target (tinyproxy says 500).
TEST_F(ProxyClientTest, FailuresSayWhichHopFailed) {
  const int closedPort = testing::freeLoopbackPort();
  TestProxy::Options onlyPort443;
  onlyPort443.ConnectPorts = {443};
  auto refusing = startProxy(onlyPort443);
  auto open = startProxy();
  ASSERT_TRUE(refusing && open);
  const std::string hubURL = hub->url("/x", "localhost");
  const std::string deadHubURL = "https://localhost:" + std::to_string(closedPort) + "/x";
  struct Case {
    std::string proxyURL;
    std::string url;
    const Sentinel* sentinel;
    std::string text;
  } cases[] = {
      {"http://u:pw-Secret@127.0.0.1:" + std::to_string(closedPort), hubURL, &errProxyUnreachable,
       "proxy 127.0.0.1:" + std::to_string(closedPort) + ": failed to connect to 127.0.0.1 port " +
           std::to_string(closedPort)},
      {refusing->url(), hubURL, &errProxyRefusedTarget,
       "proxy 127.0.0.1:" + std::to_string(refusing->port()) + " answered CONNECT to localhost:" +
           std::to_string(hub->port()) + " with 403 Forbidden: the proxy's rules refuse this host and port"},
      {open->url(), deadHubURL, &errProxyTargetUnreachable,
       "proxy 127.0.0.1:" + std::to_string(open->port()) +
           " answered CONNECT to localhost:" + std::to_string(closedPort) +
           " with 500 Internal Server Error: the proxy could not reach this host and port"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = client(k.proxyURL);
    ASSERT_TRUE(c);
    Result<HTTPResponse> reply = post(*c, k.url);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(is(reply.error(), *k.sentinel)) << reply.error().message();
    EXPECT_THAT(reply.error().message(), ::testing::StartsWith("Post \"" + k.url + "\": " + k.text));
    EXPECT_THAT(reply.error().message(), Not(HasSubstr("Secret")));
  }
  EXPECT_THAT(refusing->connects(), ElementsAre(connectLine()));
  EXPECT_TRUE(hub->requests("/x").empty());
}

// The tunnel does not change whose certificate is checked: a client that
// does not trust the hub's authority fails as it would without a proxy,
// behind a tunnel that stood, and the hub gets nothing.
TEST_F(ProxyClientTest, TargetCertificateIsStillCheckedThroughTheTunnel) {
  auto proxy = startProxy();
  ASSERT_TRUE(proxy);
  testing::ScopedTempDir dir;
  Result<testing::TestCertificates> other = testing::makeTestCertificates("Another Authority");
  ASSERT_TRUE(other) << other.error().message();
  auto c = client(proxy->url(), "", dir.write("other-ca.pem", other->CACert));
  ASSERT_TRUE(c);
  Result<HTTPResponse> reply = post(*c, hub->url("/x", "localhost"));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error().message(),
              HasSubstr(": through proxy 127.0.0.1:" + std::to_string(proxy->port()) + ": SSL certificate problem"));
  EXPECT_FALSE(failedAtTheProxy(reply.error()));
  EXPECT_THAT(proxy->connects(), ElementsAre(connectLine()));
  EXPECT_TRUE(hub->requests("/x").empty());
}

// Without the setting the environment's proxy variables are never used:
// neither one that leads nowhere nor a live proxy, which would show a
// CONNECT in its log.
TEST_F(ProxyClientTest, EnvironmentProxyVariablesChangeNothingWithoutTheSetting) {
  auto live = startProxy();
  ASSERT_TRUE(live);
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
  for (const std::string& proxyVariable : {dead, live->url()}) {
    SCOPED_TRACE(proxyVariable);
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
      setenv(name, proxyVariable.c_str(), 1);
    }
    auto c = client("");
    ASSERT_TRUE(c);
    Result<HTTPResponse> reply = post(*c, hub->url("/x", "localhost"));
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Status, "200 OK");
  }
  EXPECT_THAT(live->connects(), ::testing::IsEmpty()) << live->log();
}

// A proxy URL the loader would refuse fails the client too: never a silent
// direct connection.
TEST_F(ProxyClientTest, UnusableProxyURLFailsTheClient) {
  httpClientOptions options;
  options.ProxyURL = "socks5://u:pw-Secret@127.0.0.1:1080";
  Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(kTimeout, "", options);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "invalid KORVA_AGENT_PROXY_URL: unsupported proxy scheme \"socks5\" (use "
            "http://[user:password@]host:port)");
}

}  // namespace
}  // namespace tessel
