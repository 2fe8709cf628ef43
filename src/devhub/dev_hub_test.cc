/*
 * Runs the development hub as an agent meets it and compares status, JSON reply and printed line
 * for each request. Most tests go through a fixture: startHub brings up a real server on a free
 * port, routes its callbacks to a DevHub with a fake clock, and makes a client; post and send then
 * return the reply together with the newest printed line. That pairing relies on requests being
 * made one at a time. Tests of stalls and of the agents' table call handle() directly, so they
 * neither wait nor need a connection for it. Raw sockets carry what an HTTP client would not send.
 */
#include "devhub/dev_hub.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/file_digest.h"
#include "base/signature.h"
#include "devhub/launch.h"
#include "devhub/summaries.h"
#include "hub/http_client.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"
#include "update/download.h"

namespace tessel::devhub {
namespace {

using tessel::testing::FakeClock;
using tessel::testing::readWholeFile;
using tessel::testing::ScopedTempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Bounds each client request and each wait for a printed line; a passing test does not sit it out,
// since waits end as soon as their condition holds.
constexpr std::chrono::milliseconds kTimeout{10000};
// The claim, token and output tests all depend on this text. The claim test looks for its digits
// in the printed lines, so a code without "0123456789" would make that check pass for nothing.
constexpr char kLinkCode[] = "lc_0123456789abcdefghij";

// A development hub on 127.0.0.1 over HTTPS, spoken to by the agent's own
// HTTP client; every line it prints is kept.
class DevHubTest : public ::testing::Test {
 protected:
  // initHTTP reports an error by a true value, so false means success. It runs once, before the
  // first test of the suite makes a client.
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }
  // The server's threads print through members declared after it; stop them first.
  void TearDown() override { server_.reset(); }

  // The intervals differ from the defaults of DevHubSettings (15 against 10, 45 against 60), so a
  // reply built from the defaults fails the heartbeat test. The hub URL is only echoed in replies;
  // no test connects to it.
  static DevHubSettings settings() {
    DevHubSettings s;
    s.CheckIntervalSeconds = 15;
    s.MetricsIntervalSeconds = 45;
    s.Message = "hello from the hub";
    s.HubURL = "https://localhost:9/api/report";
    s.LinkCode = kLinkCode;
    return s;
  }

  // atPort, when given, completes the settings once the port is known.
  void startHub(DevHubSettings s, bool https = true,
                const std::function<void(DevHubSettings&, int port)>& atPort = nullptr) {
    // May be called again within one test to replace the running hub; the ids then start at 1
    // again. It returns void because ASSERT_* needs that, and a failed assertion here leaves this
    // function, not the test that called it.
    HubServer::Options options;
    const auto& certs = tessel::testing::sharedTestCertificates();
    if (https) options.tls = {certs.ServerCert, certs.ServerKey};
    // 1 << 20 is 1048576 bytes, the limit that the 413 lines of the tests quote.
    options.maxBodyBytes = 1 << 20;
    // No request arrives before this function returns, and the hub exists by then.
    options.handler = [this](const HubRequest& r) { return hub_->handle(r); };
    // Requests the server turns away by itself do not reach handle(). This second callback is what
    // gives them a printed line.
    options.refused = [this](const HubRefusal& r) { hub_->refused(r); };
    Result<std::unique_ptr<HubServer>> server = HubServer::start(std::move(options));
    ASSERT_TRUE(server) << server.error().message();
    // When a hub is already running, this assignment ends the old server while the old hub_ still
    // exists. Replacing hub_ first would let the old server's threads call into a destroyed hub.
    server_ = std::move(*server);
    // Must come after the start, which settles the port, and before the hub is made, which takes
    // the settings for good (they are const in DevHub).
    if (atPort) atPort(s, server_->port());
    hub_ = std::make_unique<DevHub>(std::move(s), clock_, [this](const std::string& line) {
      {
        // The hub prints from server threads while the test reads lines_, hence the lock. The
        // block ends before notify_all, so a woken waiter does not at once block on a mutex still
        // held here.
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(line);
      }
      printed_.notify_all();
    });
    // Over HTTPS the client is given the test authority's certificate as a file. Without it the
    // handshake fails, which is what UntrustedClientsShowAsAFailedHandshake uses.
    Result<std::shared_ptr<HTTPClient>> client =
        newHTTPClient(kTimeout, https ? dir_.write("ca.pem", certs.CACert) : "");
    ASSERT_TRUE(client) << client.error().message();
    client_ = *client;
  }

  std::string url(std::string_view path) const {
    return (server_->https() ? "https://localhost:" : "http://localhost:") + std::to_string(server_->port()) +
           std::string(path);
  }

  struct Answer {
    int Status = 0;
    Json Body;         // null when the reply is not JSON
    std::string Line;  // the hub's last line, without its time
  };

  // Turns a transport failure into a test failure and an empty Answer. ADD_FAILURE is used since
  // ASSERT_* cannot stand in a function that returns a value; the caller's own checks then fail
  // too, on Status 0.
  Answer answerOf(const Result<HTTPResponse>& response) {
    Answer a;
    if (!response) {
      ADD_FAILURE() << response.error().message();
      return a;
    }
    a.Status = response->StatusCode;
    // With exceptions off, a body that does not parse gives a discarded value instead of throwing
    // out of the test. contains() is false on it, so checks for a member still fail as they
    // should.
    a.Body = Json::parse(response->Body, nullptr, /*allow_exceptions=*/false);
    std::lock_guard<std::mutex> lock(mu_);
    if (!lines_.empty()) {
      // The newest line belongs to this reply because handle() prints before it returns and
      // nothing else is sent meanwhile. Any further request made before reading Line would replace
      // it.
      const std::string& line = lines_.back();
      EXPECT_TRUE(std::regex_search(line, std::regex(R"(^\[\d\d:\d\d:\d\d\] )"))) << line;
      // "[12:00:00] " is 11 characters. The minimum matters when the pattern check above has
      // failed, as EXPECT goes on and substr throws for a start past the end of a shorter line.
      a.Line = line.substr(std::min<size_t>(11, line.size()));
    }
    return a;
  }

  Answer post(std::string_view path, const Json& body, std::string_view token = "") {
    return answerOf(postJSON(*client_, url(path), body, token));
  }

  // Sends body and Authorization header exactly as given, where post() builds both from a JSON
  // value and a bare token. That allows broken JSON, other schemes and GET.
  Answer send(std::string_view path, std::string body, bool post = true, std::string authorization = "") {
    HTTPClient::Request request;
    request.Post = post;
    request.URL = url(path);
    request.Body = std::move(body);
    request.ContentType = "application/json";
    request.Authorization = std::move(authorization);
    return answerOf(client_->send(request));
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  // Waits for a printed line holding text, for lines printed after the
  // client has its answer (a failed handshake); empty when none came.
  std::string waitForLine(std::string_view text) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    // The condition is tested before the first wait, so a line that is already there is found at
    // once. With several matches the last one wins, as the loop does not stop at the first. On
    // timeout found stays empty.
    printed_.wait_for(lock, kTimeout, [&] {
      for (const std::string& line : lines_) {
        if (line.find(text) != std::string::npos) found = line;
      }
      return !found.empty();
    });
    return found;
  }

  // The name is the same for every key unless given, so tests that use several keys show that the
  // key, not the name, tells agents apart.
  static Json heartbeat(std::string key, std::string name = "web-01") {
    return {{"agent_key", key}, {"agent_name", name}, {"platform", "linux/amd64"}, {"version", "1.2.3"}};
  }

  FakeClock clock_;  // 2025-03-01T12:00:00Z
  ScopedTempDir dir_;
  std::unique_ptr<DevHub> hub_;
  std::unique_ptr<HubServer> server_;
  std::shared_ptr<HTTPClient> client_;
  std::mutex mu_;
  std::condition_variable printed_;
  std::vector<std::string> lines_;  // GUARDED_BY(mu_)
};

// Each endpoint answers what the agent relies on and prints one line with the
// body's essentials. Rows run in order: the first heartbeat names agent key-1.
TEST_F(DevHubTest, AnswersEachEndpointAndPrintsItsEssentials) {
  startHub(settings());
  // Carries no agent_name, so the line can say web-01 only if the hub remembers it from the
  // heartbeat. Figures to trace: 93600 s is 26 hours, shown as 1d 2h; 1536 B/s is 1.5 KiB/s while
  // 300 stays in bytes; 0.25 comes out as 0.2. The used percentages come once as an integer and
  // once as a fraction, and both are taken.
  const Json metrics = {{"agent_key", "key-1"},
                        {"captured_at", "2025-03-01T12:00:00Z"},
                        {"cpu", {{"usage_percent", 12.5}}},
                        {"memory", {{"total_bytes", 8ull << 30}, {"used_bytes", 4ull << 30}, {"used_percent", 50}}},
                        {"disk", {{"total_bytes", 100ull << 30}, {"used_bytes", 25ull << 30}, {"used_percent", 25.0}}},
                        {"network", {{"rx_bytes_per_sec", 1536}, {"tx_bytes_per_sec", 300}}},
                        {"host", {{"uptime_seconds", 93600}, {"booted_at", "2025-02-28T10:00:00Z"}}},
                        {"agent",
                         {{"process_cpu_percent", 0.25},
                          {"process_rss_bytes", 12u << 20},
                          {"consecutive_failures", 0},
                          {"queue_depth", 0}}}};
  const Json ok = {{"ok", true}};
  struct Case {
    std::string name;
    std::string path;
    Json body;
    // A null here means that the reply is not compared, only its status and the line.
    Json reply;  // expected reply, whole
    std::string line;
  } cases[] = {
      {"heartbeat",
       "/api/report",
       heartbeat("key-1"),
       {{"status", "ok"},
        {"agent_id", 1},
        {"received_at", "2025-03-01T12:00:00Z"},
        {"config",
         {{"check_interval_seconds", 15},
          {"metrics_interval_seconds", 45},
          {"message", "hello from the hub"},
          {"hub_url", "https://localhost:9/api/report"}}}},
       "hub 200 heartbeat     web-01 v1.2.3 linux/amd64 agent_id=1"},
      {"heartbeat with requests",
       "/api/report",
       {{"agent_key", "key-1"}, {"agent_name", "web-01"}, {"update_now", true}, {"install_update", true}},
       nullptr,
       "hub 200 heartbeat     web-01 agent_id=1 update_now install_update"},
      {"metrics, named by the key's heartbeat", "/api/report/metrics", metrics, ok,
       "hub 200 metrics       web-01 cpu 12.5%, mem 50.0% of 8.0 GiB, disk 25.0% of 100.0 GiB, "
       "net rx 1.5 KiB/s tx 300 B/s, up 1d 2h, agent cpu 0.2% rss 12.0 MiB"},
      {"metrics without figures",
       "/api/report/metrics",
       {{"agent_key", "key-1"}},
       ok,
       "hub 200 metrics       web-01 no figures"},
      {"startup",
       "/api/report/startup",
       {{"agent_key", "key-1"},
        {"invoked_by", "user"},
        {"platform", "linux/amd64"},
        {"reported_at", "2025-03-01T12:00:00Z"},
        {"version", "1.2.3"}},
       ok,
       "hub 200 startup       web-01 v1.2.3 linux/amd64 invoked_by=user"},
      {"update status idle",
       "/api/report/update-status",
       {{"agent_key", "key-1"},
        {"attempt", 1},
        {"current_version", "1.2.3"},
        {"rollback_available", false},
        {"state", "idle"},
        {"target_version", ""}},
       ok,
       "hub 200 update-status web-01 idle v1.2.3"},
      {"update status failed",
       "/api/report/update-status",
       {{"agent_key", "key-1"},
        {"current_version", "1.2.3"},
        {"error", "digest mismatch"},
        {"rollback_available", true},
        {"state", "failed"},
        {"target_version", "1.3.0"}},
       ok,
       "hub 200 update-status web-01 failed v1.2.3 -> v1.3.0 rollback available error: digest mismatch"},
      {"update status from the update helper",
       "/api/report/update-status",
       {{"agent_key", "key-1"},
        {"current_version", "1.2.3"},
        {"error", "start agent: exec failed\n\x1b[2Jrestored"},
        {"rollback_available", true},
        {"state", "rolled_back"},
        {"target_version", "1.3.0"}},
       ok,
       "hub 200 update-status web-01 rolled_back v1.2.3 -> v1.3.0 rollback available error: start agent: exec "
       "failed??[2Jrestored"},
      {"update status with progress",
       "/api/report/update-status",
       {{"agent_key", "key-1"}, {"state", "downloading"}, {"target_version", "1.3.0"}, {"progress_percent", 0}},
       ok,
       "hub 200 update-status web-01 downloading -> v1.3.0 0%"},
      {"exit",
       "/api/report/exit",
       {{"agent_key", "key-1"}, {"reason", "signal:interrupt"}},
       ok,
       "hub 200 exit          web-01 reason signal:interrupt"},
      {"unknown agent is shown by its key",
       "/api/report/exit",
       {{"agent_key", "HOST-4c4c4544-a04b"}, {"reason", "signal:terminated"}},
       ok,
       "hub 200 exit          key HOST-4c4c454… reason signal:terminated"},
      {"terminal controls in agent texts are defused",
       "/api/report",
       {{"agent_key", "key-2"}, {"agent_name", "evil\x1b]0;x\x07\n"}, {"version", "1\r2"}},
       nullptr,
       "hub 200 heartbeat     evil?]0;x? v1?2 agent_id=2"},
  };
  for (const Case& c : cases) {
    // This hub has no token configured, so a request that brings one must be accepted all the
    // same.
    Answer a = post(c.path, c.body, "any-token");
    EXPECT_EQ(a.Status, 200) << c.name;
    if (!c.reply.is_null()) {
      // Whole replies are compared, so a member too many fails as well, such as an "update" sent
      // although none is offered.
      EXPECT_EQ(a.Body, c.reply) << c.name;
    }
    EXPECT_EQ(a.Line, c.line) << c.name;
  }
}

// The sink takes any JSON body, an array as another program posts its
// values or an object of any members, and shows only its kind and size.
TEST_F(DevHubTest, SinkTakesAnyJSONAndShowsItsSize) {
  startHub(settings());
  struct Case {
    std::string body;
    std::string line;
  } cases[] = {
      {R"([{"values":[0.5],"dstypes":["gauge"],"plugin":"load"},{"values":[12]}])",
       "hub 200 sink          - array of 2, 70 bytes"},
      {"[]", "hub 200 sink          - array of 0, 2 bytes"},
      {R"({"agent_key":7,"anything":{"at":"all"}})", "hub 200 sink          - object of 2, 39 bytes"},
      {"42", "hub 200 sink          - number, 2 bytes"},
  };
  // The count is of top-level elements or members, and the bytes are those of the body as sent:
  // the last object has 2 members and 39 bytes. Its numeric agent_key would get 400 at the other
  // endpoints, which shows that the sink does not look at members.
  for (const Case& c : cases) {
    Answer a = send("/api/sink", c.body);
    EXPECT_EQ(a.Status, 200) << c.body;
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(a.Body, (Json{{"ok", true}})) << c.body;
    EXPECT_EQ(a.Line, c.line) << c.body;
  }
  // The sink names no agent: a heartbeat after it still gets the first id.
  EXPECT_EQ(post("/api/report", heartbeat("key-1")).Body["agent_id"], 1);
}

// A stall holds every request, whatever its endpoint, until the stall's end,
// so that all are answered together; after it, answers go out at once again.
TEST_F(DevHubTest, StallHoldsEveryRequestUntilItsEnd) {
  startHub(settings());
  using std::chrono::milliseconds;
  // Built by hand and passed to handle(), which returns the delay instead of waiting for it. The
  // test therefore takes no real time, and the fake clock alone decides the values.
  auto request = [](std::string path) {
    HubRequest r;
    r.Method = "POST";
    r.Path = std::move(path);
    r.Body = heartbeat("key-1").dump();
    return r;
  };
  EXPECT_EQ(hub_->handle(request("/api/report")).Delay, milliseconds(0));
  hub_->stallFor(milliseconds(8000));
  EXPECT_EQ(lines().back(), "[12:00:00] hub stalls: every request is held until 12:00:08 and then answered");
  // The delay is the time left, not the stall's full length: 8000 ms now, 8000 - 2500 = 5500 after
  // the first advance, 5500 - 5499 = 1 after the second. At the end itself it is 0, so the end is
  // no longer part of the stall.
  EXPECT_EQ(hub_->handle(request("/api/report")).Delay, milliseconds(8000));
  clock_.advance(milliseconds(2500));
  EXPECT_EQ(hub_->handle(request("/api/report/startup")).Delay, milliseconds(5500));
  // A request that will get 404 is held like the rest; the stall does not depend on what the
  // answer is.
  EXPECT_EQ(hub_->handle(request("/api/nowhere")).Delay, milliseconds(5500));
  clock_.advance(milliseconds(5499));
  EXPECT_EQ(hub_->handle(request("/api/report")).Delay, milliseconds(1));
  clock_.advance(milliseconds(1));
  EXPECT_EQ(hub_->handle(request("/api/report")).Delay, milliseconds(0));
}

// The agent marks itself claimed by a positive id, so each agent key keeps one.
TEST_F(DevHubTest, AgentIdsStayWithTheirKey) {
  startHub(settings());
  struct Case {
    std::string key;
    int64_t id;
  } cases[] = {{"a", 1}, {"b", 2}, {"a", 1}, {"c", 3}, {"b", 2}};
  // New keys count up from 1 and a known key gets its first id back, also after others came
  // between. All rows share the name web-01, so an id kept by name would fail at the second row.
  for (const Case& c : cases) {
    EXPECT_EQ(post("/api/report", heartbeat(c.key)).Body["agent_id"], c.id) << c.key;
  }
}

// Only the code this hub issued links an agent, and then only that agent; the
// code itself never reaches the hub's output.
TEST_F(DevHubTest, ClaimsAcceptOnlyTheIssuedCodeForOneAgent) {
  startHub(settings());
  // Names the agent after its key, web-a or web-b, so the printed line shows whose claim was
  // decided.
  auto claim = [](std::string key, std::string code) {
    return Json{{"agent_key", key},
                {"agent_name", "web-" + key},
                {"claim_token", code},
                {"platform", "linux/amd64"},
                {"version", "1.2.3"}};
  };
  auto rejected = [](std::string error) { return Json{{"ok", false}, {"status", "rejected"}, {"error", error}}; };
  auto linked = [](bool relinked) {
    return Json{{"ok", true},
                {"status", "linked"},
                {"organization", "Development"},
                {"location", "This machine"},
                {"relinked", relinked},
                {"config", {{"message", "linked by the development hub"}}}};
  };
  struct Case {
    std::string name;
    Json body;
    int status;
    Json reply;
    std::string line;
  } cases[] = {
      {"unknown code", claim("a", "lc_ffffffffffffffffffff"), 409, rejected("unknown link code"),
       "hub 409 claim         web-a v1.2.3 link code refused: unknown link code"},
      {"no code", claim("a", " "), 409, rejected("no link code given"),
       "hub 409 claim         web-a v1.2.3 link code refused: no link code given"},
      {"issued code in another letter case", claim("a", "LC_0123456789ABCDEFGHIJ"), 409, rejected("unknown link code"),
       "hub 409 claim         web-a v1.2.3 link code refused: unknown link code"},
      {"issued code", claim("a", kLinkCode), 200, linked(false),
       "hub 200 claim         web-a v1.2.3 link code accepted"},
      {"same agent again", claim("a", kLinkCode), 200, linked(true),
       "hub 200 claim         web-a v1.2.3 link code accepted (relinked)"},
      {"another agent", claim("b", kLinkCode), 409, rejected("link code already used by another agent"),
       "hub 409 claim         web-b v1.2.3 link code refused: link code already used by another agent"},
  };
  // The rows build on one another. The three refusals must leave the code free, so that agent a
  // can still claim it with "relinked" false; its second claim succeeds with "relinked" true; only
  // then is b told that the code is used. A blank code counts as none, and letter case matters.
  for (const Case& c : cases) {
    Answer a = post("/api/tessel/claim", c.body);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_EQ(a.Body, c.reply) << c.name;
    EXPECT_EQ(a.Line, c.line) << c.name;
  }
  // The digits occur in the issued code and in its capital-letter form alike, so one search covers
  // both.
  for (const std::string& line : lines()) EXPECT_THAT(line, Not(HasSubstr("0123456789"))) << line;
}

// With a token configured, every endpoint wants it; the token, right or
// wrong, is never printed.
TEST_F(DevHubTest, TokenGuardsEveryEndpoint) {
  DevHubSettings s = settings();
  s.Token = "s3cret-token";
  startHub(s);
  struct Case {
    // Given raw so that the scheme itself can vary. The rows show that "bearer" is accepted in
    // lower case, that a token with one character too many is refused, and that a missing header,
    // another scheme and a wrong token are each printed with their own reason.
    std::string authorization;  // raw header value; empty: none
    int status;
    std::string why;
  } cases[] = {
      {"", 401, "no Authorization header"},
      {"Bearer ", 401, "wrong bearer token"},
      {"Bearer wrong-guess", 401, "wrong bearer token"},
      {"Bearer s3cret-tokenX", 401, "wrong bearer token"},
      {"Basic s3cret-token", 401, "not a bearer token"},
      {"Bearer s3cret-token", 200, ""},
      {"bearer s3cret-token", 200, ""},
  };
  // Holds the required members of every endpoint below: claim_token for the claim, reason for the
  // exit, state for the update status. A 400 for the body can therefore not be mistaken for a
  // result of the token check.
  const std::string body = R"({"agent_key":"k","agent_name":"n","claim_token":"lc_0123456789abcdefghij","reason":"r",)"
                           R"("state":"idle"})";
  for (std::string_view path : {"/api/report", "/api/tessel/claim", "/api/report/metrics", "/api/report/startup",
                                "/api/report/exit", "/api/report/update-status", "/api/sink"}) {
    for (const Case& c : cases) {
      Answer a = send(path, body, /*post=*/true, c.authorization);
      EXPECT_EQ(a.Status, c.status) << path << " " << c.authorization;
      if (c.status == 401) {
        EXPECT_EQ(a.Body, (Json{{"error", "missing or wrong bearer token"}})) << path;
        // The line shows "-" for the agent although the body names one: a request without the
        // right token gets no say in what is printed. This holds even after the same key has been
        // accepted on an earlier path.
        EXPECT_THAT(a.Line, HasSubstr(" - " + c.why)) << path << " " << c.authorization;
      }
    }
  }
  for (const std::string& line : lines()) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret"))) << line;
    // Part of the wrong token in the rows above; a refused token must stay out of the output just
    // like the right one.
    EXPECT_THAT(line, Not(HasSubstr("guess"))) << line;
  }
}

// Bad requests get a 4xx and a line, and the hub goes on answering.
TEST_F(DevHubTest, BadRequestsGetA4xxAndTheHubGoesOn) {
  startHub(settings());
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string line;
    // Last and with a default, so that only the GET rows need to give it.
    bool post = true;
  } cases[] = {
      {"not JSON", "/api/report", "{\"agent_key\":", 400, "hub 400 heartbeat     - body is not JSON"},
      {"two values", "/api/report", R"({"agent_key":"k"} {})", 400, "hub 400 heartbeat     - body is not JSON"},
      {"empty body", "/api/report/exit", "", 400, "hub 400 exit          - body is not JSON"},
      {"array", "/api/report", "[1,2]", 400, "hub 400 heartbeat     - body is not a JSON object"},
      {"key of the wrong type", "/api/report", R"({"agent_key":7,"agent_name":"web-9"})", 400,
       "hub 400 heartbeat     web-9 agent_key must be a string"},
      {"no key", "/api/report/startup", R"({"version":"1"})", 400, "hub 400 startup       - agent_key is missing"},
      {"blank key", "/api/report", R"({"agent_key":"  "})", 400, "hub 400 heartbeat     - agent_key is empty"},
      {"flag of the wrong type", "/api/report", R"({"agent_key":"k","update_now":"yes"})", 400,
       "hub 400 heartbeat     key k update_now must be true or false"},
      {"group of the wrong type", "/api/report/metrics", R"({"agent_key":"k","cpu":12})", 400,
       "hub 400 metrics       key k cpu must be an object"},
      {"figure of the wrong type", "/api/report/metrics", R"({"agent_key":"k","memory":{"total_bytes":1.5}})", 400,
       "hub 400 metrics       key k memory/total_bytes must be an integer"},
      {"link code of the wrong type", "/api/tessel/claim", R"({"agent_key":"k","claim_token":5})", 400,
       "hub 400 claim         key k claim_token must be a string"},
      {"no state", "/api/report/update-status", R"({"agent_key":"k"})", 400,
       "hub 400 update-status key k state is missing"},
      {"huge body", "/api/report", std::string(2 << 20, ' '), 413,
       "hub 413 heartbeat     - body of 2097152 bytes is above the limit of 1048576"},
      {"sink, not JSON", "/api/sink", "[{\"values\":[1]}", 400, "hub 400 sink          - body is not JSON"},
      {"sink, two values", "/api/sink", "[] []", 400, "hub 400 sink          - body is not JSON"},
      {"sink, GET", "/api/sink", "", 405, "hub 405 sink          - method GET is not allowed", false},
      {"unknown path", "/api/other", "{}", 404, "hub 404 /api/other    - no such endpoint"},
      {"GET", "/api/report", "", 405, "hub 405 heartbeat     - method GET is not allowed", false},
  };
  // The agent is shown as far as the body allows: web-9 is printed although its key has the wrong
  // type, and "key k" where only a key was given. Errors inside a group name their path, as in
  // memory/total_bytes. The huge body is 2 << 20 = 2097152 bytes, twice the limit.
  for (const Case& c : cases) {
    Answer a = send(c.path, c.body, c.post);
    EXPECT_EQ(a.Status, c.status) << c.name;
    EXPECT_TRUE(a.Body.contains("error")) << c.name;
    EXPECT_EQ(a.Line, c.line) << c.name;
    // Shows that the hub still answers after each bad request. It has to follow the checks of the
    // line, since it prints one of its own.
    EXPECT_EQ(post("/api/report", heartbeat("after")).Status, 200) << "after " << c.name;
  }
}

// Requests that cannot even be read are answered by the server itself, with
// a line, and the next connection is served as usual.
TEST_F(DevHubTest, UnreadableRequestsAreAnsweredByTheServer) {
  // Plain HTTP, so that the bytes written to a raw socket reach the parser without a TLS
  // handshake.
  startHub(settings(), /*https=*/false);
  struct Case {
    std::string name;
    std::string request;
    std::string status;  // start of the reply
    std::string line;
  } cases[] = {
      {"no request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 ", "hub 400 -             - malformed request line"},
      {"not HTTP/1", "POST /api/report SPDY/3\r\n\r\n", "HTTP/1.1 400 ",
       "hub 400 -             - malformed request line"},
      {"endless header", "POST /api/report HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", "HTTP/1.1 431 ",
       "hub 431 heartbeat     - request head too large"},
      {"bad length", "POST /api/report HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 ",
       "hub 400 heartbeat     - malformed Content-Length"},
      {"bad chunk", "POST /api/report HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 ",
       "hub 400 heartbeat     - malformed chunk size"},
      {"chunks above the limit",
       "POST /api/report/metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n80000\r\n" + std::string(0x80000, 'a') +
           "\r\n80001\r\n",
       "HTTP/1.1 413 ", "hub 413 metrics       - body of 1048577 bytes is above the limit of 1048576"},
  };
  // The line names the endpoint once the request line could be read, and "-" before that. In the
  // last row 0x80000 + 0x80001 is 524288 + 524289 = 1048577 bytes, one above the limit; the second
  // chunk is refused on its announced size, since its bytes are never sent.
  for (const Case& c : cases) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server_->port()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Ten seconds for each receive, so a server that keeps silent fails the test instead of
    // hanging it. MSG_NOSIGNAL below keeps a send to an already closed connection from ending the
    // process with SIGPIPE, and the shutdown tells the server that nothing more will come.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[4096];
    // Reads until the server closes the connection (0) or the time limit or an error strikes (-1).
    // The reply may come in several pieces, so one receive would not do.
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) reply.append(chunk, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(reply.substr(0, c.status.size()), c.status) << c.name << ": " << reply;
    std::vector<std::string> printed = lines();
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(printed.empty()) << c.name;
    EXPECT_EQ(printed.back().substr(11), c.line) << c.name;
    EXPECT_EQ(post("/api/report", heartbeat("after")).Status, 200) << "after " << c.name;
  }
}

// A client that does not trust the hub's authority is told about on the hub's
// side too, where the person starting the agent looks. One that connects and
// leaves without a word (the agent's check tries the port first) is not.
TEST_F(DevHubTest, UntrustedClientsShowAsAFailedHandshake) {
  startHub(settings());
  // The silent client: it connects and closes without sending a byte. It must come before the
  // stranger, so that a line wrongly printed for it is there by the time the lines are counted.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Made without the test authority's certificate, so it rejects the server's certificate and its
  // request fails before any HTTP is sent.
  Result<std::shared_ptr<HTTPClient>> stranger = newHTTPClient(kTimeout, "");
  ASSERT_TRUE(stranger);
  EXPECT_FALSE(postJSON(**stranger, url("/api/report"), heartbeat("k"), ""));
  // The client may see the failure before the server has printed its line, so reading the last
  // line at once would be a race.
  std::string line = waitForLine("TLS handshake failed");
  // Without a request there is no status, endpoint or agent to show; dashes keep the columns in
  // place.
  EXPECT_THAT(line, HasSubstr("hub --- -             - TLS handshake failed: "));
  EXPECT_THAT(line, HasSubstr("KORVA_AGENT_CA_CERT_FILE"));
  // The silent client was served first: had it been taken for a failed
  // handshake, its line would be here too.
  std::vector<std::string> failures = lines();
  // Leaves the handshake lines alone, so the count is not upset by lines of other kinds.
  std::erase_if(failures, [](const std::string& l) { return l.find("TLS handshake failed") == std::string::npos; });
  EXPECT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
}

// An update is announced to every agent but one already running the offered
// version, which would otherwise install itself again and again. Versions
// compare as exact texts, as the agent compares them.
TEST_F(DevHubTest, AnnouncesTheUpdateToAgentsOfOtherVersionsOnly) {
  // Nothing is downloaded in this test, so the URL, digest and signature are mere texts that must
  // come through to the reply unchanged.
  UpdateOffer signedNow;
  signedNow.Version = "1.3.0";
  signedNow.DownloadURL = "https://localhost:9/updates/agent";
  signedNow.Path = "/updates/agent";
  signedNow.SHA256 = std::string(64, 'a');
  signedNow.Signature = "c2lnbmF0dXJl";
  signedNow.InstallNow = true;
  UpdateOffer unsignedLater = signedNow;
  unsignedLater.Signature = "";
  unsignedLater.InstallNow = false;
  const Json announced = {{"available", true},
                          {"latest_version", "1.3.0"},
                          {"download_url", "https://localhost:9/updates/agent"},
                          {"sha256", std::string(64, 'a')},
                          {"signature", "c2lnbmF0dXJl"},
                          {"install_now", true}};
  Json announcedUnsigned = announced;
  // An unsigned offer leaves the member out altogether; an empty "signature" would fail the
  // comparison.
  announcedUnsigned.erase("signature");
  announcedUnsigned["install_now"] = false;

  struct Case {
    std::string name;
    const UpdateOffer* offer;
    Json heartbeat;
    Json update;  // the reply's "update", or null for none
    std::string line;
  } cases[] = {
      {"older agent", &signedNow, heartbeat("a"), announced,
       "hub 200 heartbeat     web-01 v1.2.3 linux/amd64 agent_id=1 offered v1.3.0 (install now)"},
      {"agent of the offered version",
       &signedNow,
       {{"agent_key", "b"}, {"version", "1.3.0"}},
       nullptr,
       "hub 200 heartbeat     key b v1.3.0 agent_id=2"},
      {"agent that names no version",
       &signedNow,
       {{"agent_key", "c"}},
       announced,
       "hub 200 heartbeat     key c agent_id=3 offered v1.3.0 (install now)"},
      {"version with a blank after it",
       &signedNow,
       {{"agent_key", "d"}, {"version", "1.3.0 "}},
       announced,
       "hub 200 heartbeat     key d v1.3.0  agent_id=4 offered v1.3.0 (install now)"},
      {"unsigned, not to install yet", &unsignedLater, heartbeat("a"), announcedUnsigned,
       "hub 200 heartbeat     web-01 v1.2.3 linux/amd64 agent_id=1 offered v1.3.0"},
      {"no offer", nullptr, heartbeat("a"), nullptr, "hub 200 heartbeat     web-01 v1.2.3 linux/amd64 agent_id=1"},
  };
  const UpdateOffer* running = nullptr;
  for (const Case& c : cases) {
    // A new hub is started when the offer changes, and its ids begin at 1 again: that is why agent
    // a is agent 1 in three rows, while b, c and d in between count on to 4 on the first hub. The
    // null test covers the first row, when nothing runs yet.
    if (running == nullptr || running != c.offer) {
      DevHubSettings s = settings();
      if (c.offer != nullptr) s.Update = *c.offer;
      startHub(s);
      running = c.offer;
    }
    Answer a = post("/api/report", c.heartbeat);
    EXPECT_EQ(a.Status, 200) << c.name;
    // A reply without "update" is compared as null, the value that rows without an announcement
    // expect. An agent that sends no version, or "1.3.0 " with a blank, is still offered 1.3.0.
    EXPECT_EQ(a.Body.contains("update") ? a.Body["update"] : Json(), c.update) << c.name;
    EXPECT_EQ(a.Line, c.line) << c.name;
  }
}

// The offered file reaches the agent whole over the hub's own HTTPS, fetched
// by the agent's own download code, and its digest and signature pass the
// agent's check. A file larger than one read and one TLS record shows that it
// is streamed as a whole.
TEST_F(DevHubTest, ServesTheOfferedFileToTheAgentsDownload) {
  const std::string state = dir_.file("state");
  // The key pair is kept under the state directory, and makeUpdateOffer is given the same
  // directory below. The signature can match this public key only if both use the same one.
  Result<UpdateKeyPair> keyPair = makeUpdateKey(state, false);
  ASSERT_TRUE(keyPair) << keyPair.error().message();
  const std::string publicKey = keyPair->PublicKey;
  // A program that tells its version, followed by bytes it never reaches.
  std::string content = "#!/bin/sh\necho 'skarvo-tessel 1.3.0 (source: build ldflags)'\nexit 0\n";
  const size_t script = content.size();
  content.resize(3 << 20);
  // The filler repeats every 253 bytes, as 31 and 253 share no factor. Block sizes that are powers
  // of two are not multiples of that, so a block lost, doubled or swapped in the stream changes
  // the content. The script's "exit 0" stops the shell before these bytes.
  for (size_t i = script; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 253);
  const std::string file = dir_.write("agent-next", content);
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  // The offer contains the download URL and so the port, which is known only once the server runs;
  // hence the callback. A failed assertion inside it leaves the lambda alone, and the test then
  // stops at the check that "update" is an object.
  startHub(settings(), true, [&](DevHubSettings& s, int port) {
    Result<UpdateOffer> offer = makeUpdateOffer("1.3.0", file, true, false, state, hubBaseURL(false, port));
    ASSERT_TRUE(offer) << offer.error().message();
    s.Update = *offer;
  });

  // Indexing a missing member gives null here, which the next line catches before its members are
  // used.
  Json update = post("/api/report", heartbeat("a")).Body["update"];
  ASSERT_TRUE(update.is_object());
  const std::string downloaded = dir_.file("downloaded");
  // downloadFile and verifyUpdateSignature return an error, so false means success for both.
  ASSERT_FALSE(downloadFile(*client_, update["download_url"].get<std::string>(), downloaded));
  // Compared inside EXPECT_TRUE so that a difference does not print two texts of 3 MiB.
  EXPECT_TRUE(readWholeFile(downloaded) == content);
  Result<std::string> digest = fileSHA256Hex(downloaded);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, update["sha256"]);
  EXPECT_FALSE(verifyUpdateSignature(publicKey, update["signature"].get<std::string>(), *digest));
  EXPECT_EQ(lines().back().substr(11), "hub 200 download      - agent-next 3.0 MiB");

  // The path of the offer answers GET alone, unlike the /api paths, which take POST alone.
  Answer posted = send("/updates/agent-next", "{}");
  EXPECT_EQ(posted.Status, 405);
  EXPECT_EQ(posted.Line, "hub 405 download      - method POST is not allowed");
  // The file is opened anew for each download, so once it is removed the same path gives 404,
  // although the offer still stands in the settings.
  std::filesystem::remove(file);
  Answer gone = send("/updates/agent-next", "", /*post=*/false);
  EXPECT_EQ(gone.Status, 404);
  EXPECT_EQ(gone.Line, "hub 404 download      - agent-next is gone");
}

TEST(LinkCodeTest, IssuedCodesHaveTheAgentsFormAndDiffer) {
  std::string first = newLinkCode();
  EXPECT_TRUE(std::regex_match(first, std::regex("lc_[a-z0-9]{24}"))) << first;
  // Two codes of 24 random characters out of 36 are equal with a chance too small to matter, so a
  // failure here points to a fixed or repeating source.
  EXPECT_NE(first, newLinkCode());
}

// Whatever agents send, the hub's memory of them stays bounded: a few agents
// with keys and names of a megabyte each, or ever new keys, cost no more than
// a fixed table (an unbounded one grew by hundreds of megabytes).
TEST(DevHubMemory, KeepsABoundedTableOfAgents) {
  FakeClock clock;
  std::vector<std::string> lines;
  // No server and no second thread, so lines needs no lock. It is declared before the hub, as the
  // clock is, because both must outlive it.
  DevHub hub(DevHubSettings{}, clock, [&](const std::string& line) { lines.push_back(line); });
  // Returns the id the hub gave, or -1 when the reply is not JSON or has no id; ids start at 1, so
  // the two cannot be confused.
  auto heartbeat = [&](const std::string& key, const std::string& name) -> int64_t {
    HubRequest request;
    request.Method = "POST";
    request.Path = "/api/report";
    request.Body = Json{{"agent_key", key}, {"agent_name", name}}.dump();
    Result<OrderedJson> reply = parseJSON(hub.handle(request).Body, JsonDocument::kWhole);
    return reply && reply->contains("agent_id") ? (*reply)["agent_id"].get<int64_t>() : -1;
  };
  // 32 bytes for a raw SHA-256 digest, and 3 for the "…" that marks a cut name, which takes three
  // bytes in UTF-8.
  constexpr size_t kMostPerAgent = 32 + kMaxShownBytes + 3;  // digest and name as shown

  // The two keys of a megabyte differ in their last character alone, so agents 1 and 2 stay apart
  // only if the whole key goes into the digest, not a cut form of it.
  const std::string big(1 << 20, 'k');
  EXPECT_EQ(heartbeat(big + "1", big), 1);
  EXPECT_EQ(heartbeat(big + "2", big), 2);
  // An empty name does not wipe the remembered one; the next check relies on that to see how the
  // name of a megabyte is shown.
  EXPECT_EQ(heartbeat(big + "1", ""), 1);
  EXPECT_LT(lines.back().size(), 200u) << "the remembered name is shown cut";
  EXPECT_LE(hub.keptBytes(), 2 * kMostPerAgent);

  // The agent heard from least recently is forgotten first.
  for (size_t i = 3; i <= kMaxKeptAgents + 1; ++i) {
    heartbeat("key-" + std::to_string(i), "");
    // Keeps agent 2 fresh halfway through, at i = 512. Without it agent 2 would be the one
    // forgotten, because agent 1 was heard from once more after it. Now agent 1 is the oldest,
    // which also shows that the order follows the last request and not the id.
    if (i == kMaxKeptAgents / 2) heartbeat(big + "2", "");
  }
  // The loop adds 1023 keys (3 to 1025) to the two big ones, which makes 1025, one above the
  // limit, so exactly one agent has been dropped.
  EXPECT_EQ(hub.keptAgents(), kMaxKeptAgents);
  EXPECT_LE(hub.keptBytes(), kMaxKeptAgents * kMostPerAgent);
  EXPECT_EQ(heartbeat(big + "2", ""), 2);
  // Ids are not used again: the last new key got 1025, so the returning agent gets 1026, which is
  // 1024 + 2.
  EXPECT_EQ(heartbeat(big + "1", ""), static_cast<int64_t>(kMaxKeptAgents) + 2) << "forgotten, so new";
}

}  // namespace
}  // namespace tessel::devhub
