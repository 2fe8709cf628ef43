#include "hub/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "config/endpoint_url.h"
#include "diag/redact.h"
#include "hub/trust_roots.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using testing::delayedReply;
using ::testing::HasSubstr;
using testing::HubReply;
using testing::HubRequest;
using testing::pausedBodyReply;
using testing::replyWithReason;
using testing::replyWithStatus;
using testing::ScopedTempDir;
using ::testing::StartsWith;
using testing::TestHub;

constexpr milliseconds kTimeout{10000};
constexpr milliseconds kWait{5000};

class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  static std::unique_ptr<TestHub> startHub(TestHub::Scheme scheme = TestHub::Scheme::kHttps) {
    TestHub::Options options;
    options.scheme = scheme;
    Result<std::unique_ptr<TestHub>> hub = TestHub::start(options);
    EXPECT_TRUE(hub) << hub.error().message();
    return hub ? std::move(*hub) : nullptr;
  }

  // The test hubs listen on 127.0.0.1, so the clients of most tests are made
  // as for a configuration that allows IP hosts.
  static httpClientOptions loopbackOptions() {
    httpClientOptions options;
    options.AllowIPTargets = true;
    return options;
  }

  static std::shared_ptr<HTTPClient> client(milliseconds timeout, const std::string& caCertFile,
                                            const httpClientOptions& options = loopbackOptions()) {
    Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(timeout, caCertFile, options);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  static std::string post(HTTPClient& c, const std::string& url, std::string_view token = "tok") {
    Result<HTTPResponse> r = postJSON(c, url, Json{{"n", 1}}, token);
    return r ? r->Status : "error: " + r.error().message();
  }
};

// Trust comes from the CA file on top of the system's roots; a client
// without the file, or with another authority's, must refuse the hub.
TEST_F(HTTPClientTest, TrustsTheHubOnlyThroughItsAuthority) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/x", HubReply::json("{}"));
  Result<testing::TestCertificates> other = testing::makeTestCertificates("Other CA");
  ASSERT_TRUE(other);
  ScopedTempDir dir;
  const std::string hubCA = testing::readWholeFile(hub->caCertFile());
  const std::string key = testing::sharedTestCertificates().ServerKey;
  const std::string brokenCert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string unknown = "-----BEGIN SOMETHING-----\nAAAA\n-----END SOMETHING-----\n";

  struct Case {
    std::string name;
    std::string caFile;  // empty: none
    bool trusted;
  } cases[] = {
      {"no CA file", "", false},
      {"hub CA", hub->caCertFile(), true},
      {"other CA", dir.write("other.pem", other->CACert), false},
      {"key, broken and unknown blocks before the hub CA", dir.write("mixed.pem", key + brokenCert + unknown + hubCA),
       true},
      {"other CA then hub CA", dir.write("both.pem", other->CACert + hubCA), true},
  };
  for (const Case& c : cases) {
    auto http = client(kTimeout, c.caFile);
    ASSERT_TRUE(http) << c.name;
    std::string status = post(*http, hub->url("/x"));
    if (c.trusted) {
      EXPECT_EQ(status, "200 OK") << c.name;
    } else {
      EXPECT_THAT(status, StartsWith("error: Post \"" + hub->url("/x") + "\": SSL certificate problem")) << c.name;
    }
  }
}

TEST_F(HTTPClientTest, RefusesCAFilesWithoutCertificates) {
  ScopedTempDir dir;
  const std::string keyOnly = dir.write("key.pem", testing::sharedTestCertificates().ServerKey);
  const std::string text = dir.write("text.pem", "not a certificate\n");
  const std::string empty = dir.write("empty.pem", "");
  const std::string tooLarge =
      dir.write("large.pem", testing::sharedTestCertificates().CACert + std::string(kMaxCACertFileBytes, '\n'));
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {keyOnly, "failed to append CA certificate from " + keyOnly},
      {text, "failed to append CA certificate from " + text},
      {empty, "failed to append CA certificate from " + empty},
      // The path is used as configured: a blank around it is part of the name.
      {" " + keyOnly, "open  " + keyOnly + ": No such file or directory"},
      {dir.file("missing.pem"), "open " + dir.file("missing.pem") + ": No such file or directory"},
      {dir.path(), "read " + dir.path() + ": Is a directory"},
      {tooLarge, "read " + tooLarge + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(kTimeout, c.path);
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().message(), c.want);
  }
}

// A FIFO named as CA file, by mistake or planted, must fail at once rather
// than hang the start and the exit report waiting for a writer.
TEST_F(HTTPClientTest, RefusesAFIFOAsCAFileWithoutWaiting) {
  ScopedTempDir dir;
  const std::string fifo = dir.file("ca.pem");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::promise<std::string> outcome;
  std::future<std::string> done = outcome.get_future();
  std::thread call([&] {
    Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(kTimeout, fifo);
    outcome.set_value(made ? "made a client" : made.error().message());
  });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO as CA file blocks";
    // Open the other end, so that the blocked reader sees the end of the file.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  call.join();
  EXPECT_EQ(done.get(), "read " + fifo + ": not a regular file");
}

// A directory of roots the way the system keeps them: each certificate in a
// file named by the hash of its subject.
std::string rootDirectory(ScopedTempDir& dir, const std::string& name, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  char file[32];
  std::snprintf(file, sizeof file, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  dir.write(name + "/" + file, pem);
  return dir.file(name);
}

// The CA file adds to the system's roots instead of replacing them; the
// system's roots are those of its hashed directory and of its bundle file
// together, an authority appended to the bundle included; unreadable system
// roots leave the file's roots alone in the set.
TEST_F(HTTPClientTest, CAFileAddsToTheSystemRoots) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/x", HubReply::json("{}"));
  Result<testing::TestCertificates> other = testing::makeTestCertificates("Other CA");
  ASSERT_TRUE(other);
  ScopedTempDir dir;
  const std::string otherCA = dir.write("other.pem", other->CACert);
  const std::string hubCA = hub->caCertFile();
  const std::string hubPem = testing::readWholeFile(hubCA);
  const std::string hubDir = rootDirectory(dir, "hub-roots", hubPem);
  const std::string otherDir = rootDirectory(dir, "other-roots", other->CACert);
  ASSERT_FALSE(hubDir.empty() || otherDir.empty());
  const std::string missing = dir.file("missing");
  // Bundles as operators leave them: the hub's authority appended after the
  // system's roots, after junk, with CRLF line ends, or far into the file.
  std::string crlf;
  for (char c : hubPem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  while (!crlf.empty() && (crlf.back() == '\n' || crlf.back() == '\r')) crlf.pop_back();  // none after the end line
  std::string manyOthers;
  while (manyOthers.size() < 100000) manyOthers += other->CACert;
  const std::string appended = dir.write("appended.pem", other->CACert + hubPem);
  const std::string junk =
      dir.write("junk.pem", testing::sharedTestCertificates().ServerKey + "-----BEGIN CERTIFICATE-----\nAAAA\n" +
                                "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + crlf);
  const std::string deep = dir.write("deep.pem", manyOthers + hubPem);

  struct Case {
    std::string name;
    std::string caFile;
    SystemRoots system;
    bool trusted;
  } cases[] = {
      {"hub CA in the system directory, other CA in the file", otherCA, {hubDir, otherCA}, true},
      {"hub CA in the system bundle, no system directory", otherCA, {missing, hubCA}, true},
      {"hub CA appended to the bundle beside a directory without it", otherCA, {otherDir, appended}, true},
      {"hub CA after junk and with CRLF in the bundle", otherCA, {otherDir, junk}, true},
      {"hub CA after 100 kB of other roots in the bundle", "", {otherDir, deep}, true},
      {"hub CA in neither the directory nor the bundle", otherCA, {otherDir, otherCA}, false},
      {"hub CA nowhere, no directory", otherCA, {"", otherCA}, false},
      {"system roots unreadable, hub CA in the file", hubCA, {missing, missing}, true},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<const TrustRoots>> roots = loadTrustRoots(c.caFile, c.system);
    ASSERT_TRUE(roots) << c.name << ": " << roots.error().message();
    Result<std::shared_ptr<HTTPClient>> http = newHTTPClientWithRoots(kTimeout, *roots, /*http11Only=*/true);
    ASSERT_TRUE(http) << c.name;
    std::string status = post(**http, hub->url("/x"));
    EXPECT_EQ(status == "200 OK", c.trusted) << c.name << ": " << status;
  }
}

// The bundle is read again when it changes: an authority appended while the
// agent runs is trusted by the clients made afterwards (the exit report's).
TEST_F(HTTPClientTest, SeesAnAuthorityAppendedToTheBundleLater) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/x", HubReply::json("{}"));
  Result<testing::TestCertificates> other = testing::makeTestCertificates("Other CA");
  ASSERT_TRUE(other);
  ScopedTempDir dir;
  const std::string bundle = dir.write("bundle.pem", other->CACert);
  auto postWithBundle = [&] {
    Result<std::shared_ptr<const TrustRoots>> roots = loadTrustRoots("", SystemRoots{"", bundle});
    if (!roots) return roots.error().message();
    auto http = newHTTPClientWithRoots(kTimeout, *roots, /*http11Only=*/true);
    return http ? post(**http, hub->url("/x")) : http.error().message();
  };
  EXPECT_THAT(postWithBundle(), StartsWith("error: "));
  dir.write("bundle.pem", other->CACert + testing::readWholeFile(hub->caCertFile()));
  EXPECT_EQ(postWithBundle(), "200 OK");
}

// Connections of several threads look the same root up in the bundle at once;
// under ThreadSanitizer this shows whether the lookup's state is guarded.
TEST_F(HTTPClientTest, LooksUpBundleRootsOnSeveralThreadsAtOnce) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/x", HubReply::json("{}"));
  ScopedTempDir dir;
  const std::string bundle = dir.write("bundle.pem", testing::readWholeFile(hub->caCertFile()));
  Result<std::shared_ptr<const TrustRoots>> shared = loadTrustRoots("", SystemRoots{"", bundle});
  ASSERT_TRUE(shared) << shared.error().message();
  constexpr int kThreads = 4;
  std::vector<std::string> statuses(kThreads * 2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Half the threads share one store, the others make their own.
      Result<std::shared_ptr<const TrustRoots>> roots =
          t % 2 == 0 ? shared : loadTrustRoots("", SystemRoots{"", bundle});
      if (!roots) return;
      auto http = newHTTPClientWithRoots(kTimeout, *roots, /*http11Only=*/true);
      if (!http) return;
      for (int i = 0; i < 2; ++i) statuses[t * 2 + i] = post(**http, hub->url("/x"));
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& status : statuses) EXPECT_EQ(status, "200 OK");
}

// HTTP/2 is offered only without a CA file (it then fails verification here,
// but the offer is already made).
TEST_F(HTTPClientTest, OffersHTTP2OnlyWithoutCAFile) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  auto withFile = client(kTimeout, hub->caCertFile());
  auto withoutFile = client(kTimeout, "");
  ASSERT_TRUE(withFile && withoutFile);
  EXPECT_EQ(post(*withFile, hub->url("/x")), "404 Not Found");
  EXPECT_THAT(post(*withoutFile, hub->url("/x")), StartsWith("error: "));
  std::vector<std::vector<std::string>> offers = hub->offeredProtocols();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0], (std::vector<std::string>{"http/1.1"}));
  EXPECT_EQ(offers[1], (std::vector<std::string>{"h2", "http/1.1"}));
}

// What goes on the wire: sorted keys, escaped HTML characters, our two
// headers, gzip offered; and nothing else of ours.
TEST_F(HTTPClientTest, PostsTheBodyAndHeadersAsTheHubExpects) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/api/report", HubReply::json(R"({"ok":true})"));
  auto http = client(kTimeout, hub->caCertFile());
  ASSERT_TRUE(http);

  Json payload = {{"version", "1.0"}, {"agent_key", "K<&>"}, {"platform", "linux/amd64"}};
  struct Case {
    std::string token;
    std::string wantAuthorization;  // as a server reads it, blanks trimmed
  } cases[] = {{"s3cret", "Bearer s3cret"}, {"", "Bearer"}};
  for (const Case& c : cases) {
    Result<HTTPResponse> r = postJSON(*http, hub->url("/api/report?x=1"), payload, c.token);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Status, "200 OK");
    EXPECT_EQ(r->Body, R"({"ok":true})");
  }
  std::vector<HubRequest> seen = hub->requests("/api/report");
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    const HubRequest& req = seen[i];
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Query, "x=1");
    EXPECT_EQ(req.Body, R"({"agent_key":"K\u003c\u0026\u003e","platform":"linux/amd64","version":"1.0"})");
    EXPECT_EQ(req.header("Authorization"), cases[i].wantAuthorization);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Content-Length"), std::to_string(req.Body.size()));
    EXPECT_THAT(req.header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
    EXPECT_EQ(req.header("Accept"), std::nullopt);
    EXPECT_EQ(req.header("Expect"), std::nullopt);
    EXPECT_EQ(req.header("Cookie"), std::nullopt);
  }
}

// Every HTTP reply is handed over whatever its status; the phrase the hub
// sent is kept, and a gzip body arrives decoded.
TEST_F(HTTPClientTest, HandsOverRepliesOfAnyStatus) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  auto http = client(kTimeout, hub->caCertFile());
  ASSERT_TRUE(http);
  HubReply fishing = replyWithReason(404, "Gone Fishing", "back soon");
  HubReply gzipped =
      HubReply::json(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\xcf\x56\xb2\x2a"
                                 "\x29\x2a\x4d\xad\x05\x00\x90\x5f\xd4\xa7\x0b\x00\x00\x00",
                                 31));
  gzipped.Headers.emplace_back("Content-Encoding", "gzip");
  struct Case {
    HubReply reply;
    int wantCode;
    std::string wantStatus;
    std::string wantBody;
  } cases[] = {
      {HubReply::json("oops", 500), 500, "500 Internal Server Error", "oops"},
      {fishing, 404, "404 Gone Fishing", "back soon"},
      {HubReply::json("", 201), 201, "201 Created", ""},
      {gzipped, 200, "200 OK", R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    hub->enqueue("/r", c.reply);
    Result<HTTPResponse> r = postJSON(*http, hub->url("/r"), Json::object(), "t");
    ASSERT_TRUE(r) << c.wantStatus << ": " << r.error().message();
    EXPECT_EQ(r->StatusCode, c.wantCode);
    EXPECT_EQ(r->Status, c.wantStatus);
    EXPECT_EQ(r->Body, c.wantBody) << c.wantStatus;
  }
}

TEST_F(HTTPClientTest, ReportsFailuresWithMethodURLAndCause) {
  auto hub = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(hub);
  auto http = client(milliseconds(300), "");
  ASSERT_TRUE(http);
  hub->setDefault("/slow", delayedReply(milliseconds(5000), "{}"));
  hub->setDefault("/trickle", pausedBodyReply(milliseconds(5000), "0123456789"));
  hub->setDefault("/drop", HubReply::closeWithoutReply());
  const std::string refused = "http://127.0.0.1:1/x";  // nothing listens on port 1

  struct Case {
    std::string url;
    std::string token;
    std::string wantPrefix;
  } cases[] = {
      {hub->url("/slow"), "t", "Post \"" + hub->url("/slow") + "\": operation timed out"},
      // The limit covers the body too, not only the wait for the head.
      {hub->url("/trickle"), "t", "Post \"" + hub->url("/trickle") + "\": operation timed out"},
      {hub->url("/drop"), "t", "Post \"" + hub->url("/drop") + "\": "},
      {refused, "t", "Post \"" + refused + "\": failed to connect"},
      {"://no-scheme", "t", "postJSON request: parse \"://no-scheme\": "},
      // A line break in the token would start a header of its own.
      {hub->url("/x"), "t\r\nX-Injected: 1", "Post \"" + hub->url("/x") + "\": invalid header field value"},
  };
  for (const Case& c : cases) {
    Result<HTTPResponse> r = postJSON(*http, c.url, Json{{"a", 1}}, c.token);
    ASSERT_FALSE(r) << c.url << " gave " << r->Status;
    EXPECT_THAT(r.error().message(), StartsWith(c.wantPrefix)) << c.url;
  }
  EXPECT_TRUE(hub->requests("/x").empty());
  // The slow replies failed on the time limit, not on the way there.
  EXPECT_TRUE(hub->waitForRequests("/slow", 1, kWait));
  EXPECT_TRUE(hub->waitForRequests("/trickle", 1, kWait));

  Result<HTTPResponse> nan = postJSON(*http, hub->url("/x"), Json{{"a", std::nan("")}}, "t");
  ASSERT_FALSE(nan);
  EXPECT_THAT(nan.error().message(), StartsWith("postJSON marshal: json: "));
}

// One deadline covers all hops: three hops of 100 ms leave 100 ms of the
// 400 ms limit for a last hop of 300 ms, which alone would fit.
TEST_F(HTTPClientTest, TimeLimitCoversAllRedirects) {
  auto hub = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(hub);
  for (int i = 0; i < 3; ++i) {
    HubReply hop = HubReply::redirect(307, "/h" + std::to_string(i + 1));
    hop.Delay = milliseconds(100);
    hub->setDefault("/h" + std::to_string(i), hop);
  }
  hub->setDefault("/h3", delayedReply(milliseconds(300), ""));
  auto http = client(milliseconds(400), "");
  ASSERT_TRUE(http);
  EXPECT_THAT(post(*http, hub->url("/h0")), StartsWith("error: Post \"" + hub->url("/h3") + "\": operation timed out"));
}

TEST_F(HTTPClientTest, RedirectsChangeTheMethodAsTheStatusSays) {
  auto hub = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(hub);
  hub->setDefault("/to", HubReply::json("{}"));
  auto http = client(kTimeout, "");
  ASSERT_TRUE(http);
  struct Case {
    int status;
    std::string wantMethod;
    bool wantBody;
  } cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  for (const Case& c : cases) {
    HubReply redirect = HubReply::redirect(c.status, "/to");
    redirect.Headers.emplace_back("Set-Cookie", "session=abc");
    redirect.Body = "moved";
    hub->enqueue("/from", redirect);
    Result<HTTPResponse> r = postJSON(*http, hub->url("/from"), Json{{"k", "v"}}, "t");
    ASSERT_TRUE(r) << c.status << ": " << r.error().message();
    EXPECT_EQ(r->Body, "{}") << c.status;  // the redirect's own body is dropped
    HubRequest last = hub->requests().back();
    EXPECT_EQ(last.Path, "/to");
    EXPECT_EQ(last.Method, c.wantMethod) << c.status;
    EXPECT_EQ(last.Body, c.wantBody ? R"({"k":"v"})" : "") << c.status;
    EXPECT_EQ(last.header("Content-Type").has_value(), c.wantBody) << c.status;
    EXPECT_EQ(last.header("Cookie"), std::nullopt) << c.status;  // no cookie store
  }
}

// Authorization follows a redirect to the same host (any port) and its
// subdomains, never to another host.
TEST_F(HTTPClientTest, AuthorizationStaysWithTheFirstHost) {
  auto first = startHub(TestHub::Scheme::kHttp);
  auto second = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(first && second);
  second->setDefault("/to", HubReply::json("{}"));
  auto http = client(kTimeout, "");
  ASSERT_TRUE(http);
  struct Case {
    std::string fromHost;
    std::string toHost;
    bool kept;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},      {"localhost", "LocalHost", true},
      {"localhost", "hub.localhost", true},  {"localhost", "127.0.0.1", false},
      {"hub.localhost", "localhost", false}, {"hub.localhost", "xhub.localhost", false},
  };
  for (const Case& c : cases) {
    first->enqueue("/from", HubReply::redirect(302, second->url("/to", c.toHost)));
    std::string status = post(*http, first->url("/from", c.fromHost), "s3cret");
    ASSERT_EQ(status, "200 OK") << c.fromHost << " -> " << c.toHost;
    HubRequest last = second->requests().back();
    EXPECT_EQ(last.header("Authorization").has_value(), c.kept) << c.fromHost << " -> " << c.toHost;
  }
}

TEST_F(HTTPClientTest, FollowsAtMostTenRedirects) {
  EXPECT_EQ(kMaxRedirects, 10);
  auto hub = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(hub);
  for (int i = 0; i < 20; ++i) {
    hub->setDefault("/r" + std::to_string(i), HubReply::redirect(307, "/r" + std::to_string(i + 1)));
  }
  auto http = client(kTimeout, "");
  ASSERT_TRUE(http);
  struct Case {
    int redirects;
    std::string want;
  } cases[] = {
      {10, "200 OK"},
      {11, "error: Post \"" + hub->url("/r11") + "\": stopped after 10 redirects"},
  };
  for (const Case& c : cases) {
    std::string end = "/r" + std::to_string(c.redirects);
    hub->setDefault(end, HubReply::json("{}"));
    EXPECT_EQ(post(*http, hub->url("/r0")), c.want) << c.redirects;
    hub->setDefault(end, HubReply::redirect(307, "/r" + std::to_string(c.redirects + 1)));
  }
}

// A TCP listener on 127.0.0.1 that never accepts: whether a client connected
// shows in its queue. A connection completes before the client can write to
// it, so once a request has ended, an empty queue means nothing came.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  bool connected() const {
    int peer = accept(fd_, nullptr, nullptr);
    if (peer < 0) return false;
    close(peer);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A redirect is held to the rules of the configured hub URL before anything
// goes to it: a TLS-terminating proxy that writes its Location with http must
// not get the token, the agent key or a link code sent in clear text.
TEST_F(HTTPClientTest, RefusesRedirectsToPlainHTTPUnlessAllowed) {
  auto hub = startHub();
  auto plainHub = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(hub && plainHub);
  plainHub->setDefault("/to", HubReply::json("{}"));
  SilentListener silent;
  const std::string silentURL = "http://localhost:" + std::to_string(silent.port()) + "/to";
  httpClientOptions strict;
  httpClientOptions plainAllowed;
  plainAllowed.AllowHTTPTargets = true;

  hub->setDefault("/from", HubReply::redirect(307, silentURL));
  auto c = client(kTimeout, hub->caCertFile(), strict);
  ASSERT_TRUE(c);
  EXPECT_EQ(
      post(*c, hub->url("/from", "localhost"), "s3cret"),
      "error: Post \"" + silentURL + "\": redirect from https to http not allowed (set KORVA_ALLOW_HTTP_TARGETS=true)");
  EXPECT_FALSE(silent.connected());
  EXPECT_EQ(hub->requests("/from").size(), 1u);

  // Allowed, the hop is followed as any other: the token goes along to the
  // same host on another port, and so does the body of a 307.
  hub->setDefault("/from", HubReply::redirect(307, plainHub->url("/to", "localhost")));
  auto allowing = client(kTimeout, hub->caCertFile(), plainAllowed);
  ASSERT_TRUE(allowing);
  EXPECT_EQ(post(*allowing, hub->url("/from", "localhost"), "s3cret"), "200 OK");
  ASSERT_EQ(plainHub->requests("/to").size(), 1u);
  EXPECT_EQ(plainHub->requests("/to")[0].header("Authorization"), "Bearer s3cret");
  EXPECT_EQ(plainHub->requests("/to")[0].Body, R"({"n":1})");
}

// Every hop obeys the IP-host rule, whatever form the address takes.
TEST_F(HTTPClientTest, RefusesRedirectsToIPHostsUnlessAllowed) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/to", HubReply::json("{}"));
  const std::string port = std::to_string(hub->port());
  httpClientOptions strict;
  auto ipRefused = [](const std::string& host) {
    return "redirect to IP host \"" + host + "\" not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)";
  };
  const std::string ipURL = "https://127.0.0.1:" + port + "/to";
  struct Case {
    std::string location;
    std::string wantError;  // empty: followed
  } cases[] = {
      {ipURL, ipURL + "\": " + ipRefused("127.0.0.1")},
      // The error names the hop as the library resolved it.
      {"https://2130706433:" + port + "/to", ipURL + "\": " + ipRefused("127.0.0.1")},
      {"https://[::1]:" + port + "/to", "https://[::1]:" + port + "/to\": " + ipRefused("::1")},
      {"https://[fe80::1%25lo]:" + port + "/to", "https://[fe80::1%25lo]:" + port + "/to\": " + ipRefused("fe80::1")},
      {"https://localhost:" + port + "/to", ""},
      {"/to", ""},
  };
  auto c = client(kTimeout, hub->caCertFile(), strict);
  ASSERT_TRUE(c);
  for (const Case& k : cases) {
    hub->enqueue("/from", HubReply::redirect(308, k.location));
    std::string want = "200 OK";
    if (!k.wantError.empty()) want = "error: Post \"" + k.wantError;
    EXPECT_EQ(post(*c, hub->url("/from", "localhost")), want) << k.location;
  }
  EXPECT_EQ(hub->requests("/to").size(), 2u);

  // With IP hosts allowed, the IP hop is followed.
  auto allowing = client(kTimeout, hub->caCertFile(), loopbackOptions());
  ASSERT_TRUE(allowing);
  hub->enqueue("/from", HubReply::redirect(308, ipURL));
  EXPECT_EQ(post(*allowing, hub->url("/from", "localhost")), "200 OK");
  EXPECT_EQ(hub->requests("/to").size(), 3u);
}

// The log redacts a URL up to a blank or a quote. A URL that held one would
// leave its remainder in the transport error, hence in the log: the URLs the
// agent holds have these characters escaped, and so do the error texts.
TEST_F(HTTPClientTest, TransportErrorsHideTheWholeURL) {
  auto c = client(milliseconds(2000), "");
  ASSERT_TRUE(c);
  // Nothing listens on port 1.
  for (std::string raw :
       {"https://u:pa'ss@localhost:1/x", "https://localhost:1/x?a=1 b=SECRET", "https://localhost:1/x#\"SECRET\""}) {
    Result<std::string> normalized = normalizeEndpointURL(raw, false, false);
    ASSERT_TRUE(normalized) << raw << ": " << normalized.error().message();
    for (const std::string& url : {raw, *normalized}) {
      Result<HTTPResponse> r = postJSON(*c, url, Json::object(), "t");
      ASSERT_FALSE(r) << url;
      std::string shown = sanitizeSensitiveText(r.error().message());
      EXPECT_THAT(shown, ::testing::MatchesRegex(R"((postJSON request: parse|Post) "\[redacted-url\]": .*)")) << url;
      EXPECT_THAT(shown, ::testing::Not(HasSubstr("ss@"))) << url;
      EXPECT_THAT(shown, ::testing::Not(HasSubstr("SECRET"))) << url;
    }
  }
}

// Proxy variables in the environment must not divert hub traffic: the proxy
// named here does not exist, so any use of it fails the request.
TEST_F(HTTPClientTest, IgnoresProxyVariables) {
  const char* names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* name : names) setenv(name, "http://127.0.0.1:1", 1);
  auto https = startHub();
  auto http = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(https && http);
  https->setDefault("/x", HubReply::json("{}"));
  http->setDefault("/x", HubReply::json("{}"));
  auto c = client(kTimeout, https->caCertFile());
  ASSERT_TRUE(c);
  EXPECT_EQ(post(*c, https->url("/x")), "200 OK");
  EXPECT_EQ(post(*c, http->url("/x")), "200 OK");
  for (const char* name : names) unsetenv(name);
}

TEST_F(HTTPClientTest, ReusesConnections) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/x", HubReply::json("{}"));
  auto http = client(kTimeout, hub->caCertFile());
  ASSERT_TRUE(http);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(post(*http, hub->url("/x")), "200 OK");
  for (const HubRequest& r : hub->requests()) EXPECT_EQ(r.Connection, 1);
}

// The client keeps what it read of its last few URLs, and its connection
// handles outlive them: with more URLs than it keeps, asked for twice over,
// every request still goes to its own path and query.
TEST_F(HTTPClientTest, EveryRequestGoesToItsOwnURL) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  auto http = client(kTimeout, hub->caCertFile());
  ASSERT_TRUE(http);
  std::vector<std::pair<std::string, std::string>> sent;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 12; ++i) {
      const std::string path = "/p" + std::to_string(i) + (i % 3 == 0 ? "/a%20b" : "");
      const std::string query = i % 2 == 0 ? "n=" + std::to_string(i) + "&r=" + std::to_string(round) : "";
      hub->setDefault(path, HubReply::json("{}"));
      ASSERT_EQ(post(*http, hub->url(path + (query.empty() ? "" : "?" + query))), "200 OK") << path;
      sent.emplace_back(path, query);
    }
  }
  std::vector<std::pair<std::string, std::string>> seen;
  for (const HubRequest& r : hub->requests()) seen.emplace_back(r.Path, r.Query);
  EXPECT_EQ(seen, sent);
}

// The cycle, the startup report and the exit report share one client; run
// under ThreadSanitizer this shows whether the client's state is guarded. The
// hub echoes each body, so a reply handed to the wrong thread shows too.
TEST_F(HTTPClientTest, ServesSeveralThreadsAtOnce) {
  auto https = startHub();
  auto plain = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(https && plain);
  auto echo = [](const HubRequest& r) { return delayedReply(milliseconds(5), r.Body); };
  https->setHandler("/x", echo);
  plain->setHandler("/x", echo);
  auto http = client(kTimeout, https->caCertFile());
  ASSERT_TRUE(http);
  constexpr int kThreads = 3;
  constexpr int kEach = 20;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TestHub& hub = i % 2 == 0 ? *https : *plain;
        Json body = {{"t", t}, {"i", i}};
        Result<HTTPResponse> r = postJSON(*http, hub.url("/x"), body, "tok");
        if (!r) {
          failures[t].push_back(r.error().message());
        } else if (r->Body != body.dump()) {
          failures[t].push_back("sent " + body.dump() + ", got " + r->Body);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& f : failures) EXPECT_THAT(f, ::testing::IsEmpty());
  EXPECT_EQ(https->requests().size() + plain->requests().size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(HTTPClientTest, GetStreamsTheFinalBodyWithoutAuthorization) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  HubReply moved = HubReply::redirect(302, "/file");
  moved.Body = "redirect body";
  hub->setDefault("/dl", moved);
  hub->setDefault("/file", replyWithStatus(200, std::string(100000, 'u')));
  hub->setDefault("/gone", replyWithStatus(404, "no such file"));
  auto http = client(kTimeout, hub->caCertFile());
  ASSERT_TRUE(http);

  struct Case {
    std::string path;
    int wantCode;
    std::string wantBody;
  } cases[] = {{"/dl", 200, std::string(100000, 'u')}, {"/gone", 404, "no such file"}};
  for (const Case& c : cases) {
    std::string got;
    std::set<int> codes;
    BodySink sink = [&](int code, std::string_view piece) {
      codes.insert(code);
      got.append(piece);
      return Error();
    };
    Result<HTTPResponse> r = httpGet(*http, hub->url(c.path), sink);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->StatusCode, c.wantCode);
    EXPECT_EQ(got.size(), c.wantBody.size()) << c.path;
    EXPECT_TRUE(got == c.wantBody) << c.path;
    EXPECT_EQ(codes, std::set<int>{c.wantCode}) << c.path;
  }
  for (const HubRequest& r : hub->requests()) {
    EXPECT_EQ(r.Method, "GET");
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  }

  // The sink's error ends the transfer and comes back unchanged.
  static const Sentinel errDiskFull{"disk full"};
  int calls = 0;
  Result<HTTPResponse> r = httpGet(*http, hub->url("/file"), [&](int, std::string_view) {
    ++calls;
    return Error(errDiskFull);
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errDiskFull));
  EXPECT_EQ(r.error().message(), "disk full");
  EXPECT_EQ(calls, 1);
}

// A request's own redirect rules stand in for the client's, both ways: the
// download of an update is held to the configuration's rules whatever client
// carries it.
TEST_F(HTTPClientTest, RequestRedirectRulesReplaceTheClients) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/to", replyWithStatus(200, "here"));
  const std::string ipURL = hub->url("/to");
  httpClientOptions strict;
  struct Case {
    const char* name;
    httpClientOptions forClient;
    std::optional<httpClientOptions> forRequest;
    bool followed;
  } cases[] = {
      {"client allows, request strict", loopbackOptions(), strict, false},
      {"client strict, request allows", strict, loopbackOptions(), true},
      {"client allows, request has none", loopbackOptions(), std::nullopt, true},
  };
  for (const Case& k : cases) {
    auto c = client(kTimeout, hub->caCertFile(), k.forClient);
    ASSERT_TRUE(c);
    hub->enqueue("/from", HubReply::redirect(302, ipURL));
    HTTPClient::Request request;
    request.URL = hub->url("/from", "localhost");
    request.RedirectRules = k.forRequest;
    Result<HTTPResponse> r = c->send(request);
    if (k.followed) {
      ASSERT_TRUE(r) << k.name << ": " << r.error().message();
      EXPECT_EQ(r->Body, "here") << k.name;
    } else {
      ASSERT_FALSE(r) << k.name;
      EXPECT_EQ(r.error().message(), "Get \"" + ipURL +
                                         "\": redirect to IP host \"127.0.0.1\" not allowed (use DNS domain or set "
                                         "KORVA_ALLOW_IP_TARGETS=true)")
          << k.name;
    }
  }
  EXPECT_EQ(hub->requests("/to").size(), 2u);
}

// Abort ends a transfer at once, also one in which nothing arrives (the
// agent stopping while a hub stalls), and its error comes back unchanged.
// Asked before the first hop, it keeps the request from being sent. The
// handle goes back to the pool and serves the next request, which has no
// Abort, as usual.
TEST_F(HTTPClientTest, AbortEndsTheTransferAtOnce) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/silent", delayedReply(milliseconds(60000), "late"));
  hub->setDefault("/stalled", pausedBodyReply(milliseconds(60000), std::string(200000, 's')));
  hub->setDefault("/file", replyWithStatus(200, "file"));
  auto c = client(milliseconds(120000), hub->caCertFile());
  ASSERT_TRUE(c);
  static const Sentinel errStopping{"stopping"};

  for (const char* path : {"/silent", "/stalled"}) {
    std::atomic<bool> stop{false};
    HTTPClient::Request request;
    request.URL = hub->url(path);
    request.Abort = [&stop]() -> Error { return stop ? Error(errStopping) : Error(); };
    size_t received = 0;
    BodySink sink = [&](int, std::string_view piece) {
      received += piece.size();
      return Error();
    };
    std::thread stopper([&] {
      hub->waitForRequests(path, 1, kWait);
      std::this_thread::sleep_for(milliseconds(300));  // the transfer is under way
      stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    Result<HTTPResponse> r = c->send(request, &sink);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(is(r.error(), errStopping)) << path << ": " << r.error().message();
    EXPECT_LT(took, std::chrono::seconds(5)) << path;
    if (std::string(path) == "/stalled") {
      EXPECT_EQ(received, 100000u);  // the half before the stall
    }
  }

  HTTPClient::Request never;
  never.URL = hub->url("/never");
  never.Abort = []() -> Error { return errStopping; };
  Result<HTTPResponse> r = c->send(never);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errStopping));
  EXPECT_TRUE(hub->requests("/never").empty());

  HTTPClient::Request plain;
  plain.URL = hub->url("/file");
  r = c->send(plain);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "file");
}

// BodyStart learns the final reply's status and declared length before the
// sink gets a byte of it, and its error ends the transfer there.
TEST_F(HTTPClientTest, BodyStartComesBeforeTheFirstPiece) {
  auto hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/file", replyWithStatus(200, std::string(100000, 'u')));
  hub->setDefault("/moved", HubReply::redirect(302, "/file"));
  hub->setDefault("/gone", replyWithStatus(404, "no such file"));
  HubReply chunked = replyWithStatus(200, "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  chunked.Headers = {{"Transfer-Encoding", "chunked"}};
  hub->setDefault("/chunked", chunked);
  auto c = client(kTimeout, hub->caCertFile());
  ASSERT_TRUE(c);
  struct Case {
    const char* path;
    std::string want;  // "status length", then the body's size
  } cases[] = {
      {"/file", "200 100000, 100000"},
      {"/moved", "200 100000, 100000"},
      {"/gone", "404 12, 12"},
      {"/chunked", "200 -1, 11"},
  };
  for (const Case& k : cases) {
    std::string seen;
    size_t received = 0;
    HTTPClient::Request request;
    request.URL = hub->url(k.path);
    request.BodyStart = [&](int status, int64_t length) {
      seen += std::to_string(status) + " " + std::to_string(length);
      EXPECT_EQ(received, 0u) << k.path;
      return Error();
    };
    BodySink sink = [&](int, std::string_view piece) {
      received += piece.size();
      return Error();
    };
    Result<HTTPResponse> r = c->send(request, &sink);
    ASSERT_TRUE(r) << k.path << ": " << r.error().message();
    EXPECT_EQ(seen + ", " + std::to_string(received), k.want) << k.path;
  }

  static const Sentinel errTooLarge{"too large"};
  HTTPClient::Request request;
  request.URL = hub->url("/file");
  request.BodyStart = [](int, int64_t) -> Error { return errTooLarge; };
  size_t received = 0;
  BodySink sink = [&](int, std::string_view piece) {
    received += piece.size();
    return Error();
  };
  Result<HTTPResponse> r = c->send(request, &sink);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errTooLarge));
  EXPECT_EQ(received, 0u);
}

}  // namespace
}  // namespace tessel
