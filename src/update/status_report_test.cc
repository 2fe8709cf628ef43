/*
 * Drives reportUpdateStatus against a test hub through a real client, checking the exact request
 * it sends and which outcomes come back as an error. SetUp gives each test its own hub, client and
 * config, and the fake clock is not moved, so reported_at can be compared as fixed text. A test
 * queues the hub's reply for kPath first, then sends the report, then reads the recorded request
 * or the returned Error.
 */
#include "update/status_report.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_os.h"
#include "support/hub_client.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using testing::FakeClock;
using testing::HubReply;
using testing::replyWithStatus;
using testing::TestHub;

constexpr const char* kPath = "/api/report/update-status";

class StatusReportTest : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp starts a client. An Error is true when it holds a failure,
  // so ASSERT_FALSE means success here and in the tests below.
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  void SetUp() override {
    Result<testing::HubAndClient> started = testing::startHubWithClient(milliseconds(10000));
    ASSERT_TRUE(started) << started.error().message();
    // The fixture becomes the hub's only owner, hence the move; the client is a shared_ptr and is
    // simply copied.
    hub = std::move(started->hub);
    client = started->client;
    cfg.AgentKey = "HOST-4C4C4544";
    cfg.SecretToken = "s3cret";
  }

  FakeClock clock;  // 2025-03-01T12:00:00Z
  std::unique_ptr<TestHub> hub;
  std::shared_ptr<HTTPClient> client;
  Config cfg;
};

// The body's bytes: keys in byte order, optional members only when they say
// something, the error text as the caller wrote it.
TEST_F(StatusReportTest, BodyMembers) {
  // The rows sit on the edges of the optional members: progress 0 is sent while -1 drops the key,
  // an error of nothing but white space is dropped while a padded one keeps its padding, and empty
  // versions still appear as "".
  struct Case {
    const char* current;
    const char* target;
    const char* state;
    int progress;
    const char* err;
    bool rollback;
    std::string want;
  } cases[] = {
      {"1.0.0", "1.1.0", "downloading", 0, "", false,
       R"({"agent_key":"HOST-4C4C4544","attempt":1,"current_version":"1.0.0","progress_percent":0,)"
       R"("reported_at":"2025-03-01T12:00:00Z","rollback_available":false,"state":"downloading",)"
       R"("target_version":"1.1.0"})"},
      {"1.0.0", "1.1.0", "checking", -1, "", false,
       R"({"agent_key":"HOST-4C4C4544","attempt":1,"current_version":"1.0.0",)"
       R"("reported_at":"2025-03-01T12:00:00Z","rollback_available":false,"state":"checking",)"
       R"("target_version":"1.1.0"})"},
      {"1.0.0", "1.1.0", "failed", -1, " \t\n ", false,
       R"({"agent_key":"HOST-4C4C4544","attempt":1,"current_version":"1.0.0",)"
       R"("reported_at":"2025-03-01T12:00:00Z","rollback_available":false,"state":"failed",)"
       R"("target_version":"1.1.0"})"},
      {"1.0.0", "1.1.0", "rolled_back", -1, "  copy failed <disk full>\n", true,
       R"({"agent_key":"HOST-4C4C4544","attempt":1,"current_version":"1.0.0",)"
       R"("error":"  copy failed \u003cdisk full\u003e\n","reported_at":"2025-03-01T12:00:00Z",)"
       R"("rollback_available":true,"state":"rolled_back","target_version":"1.1.0"})"},
      {"", "", "idle", -1, "", false,
       R"({"agent_key":"HOST-4C4C4544","attempt":1,"current_version":"",)"
       R"("reported_at":"2025-03-01T12:00:00Z","rollback_available":false,"state":"idle","target_version":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The hub keeps the requests of earlier rows, so the count is taken first and the row must add
    // exactly one to it.
    const size_t before = hub->requests(kPath).size();
    hub->enqueue(kPath, HubReply::json("{}"));
    Error err = reportUpdateStatus(clock, *client, hub->url(kPath), cfg, c.current, c.target, c.state, c.progress, 1,
                                   c.err, c.rollback);
    ASSERT_FALSE(err) << err.message();
    std::vector<testing::HubRequest> got = hub->requests(kPath);
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().Method, "POST");
    EXPECT_EQ(got.back().Body, c.want);
    EXPECT_EQ(got.back().header("Authorization").value_or(""), "Bearer s3cret");
    EXPECT_EQ(got.back().header("Content-Type").value_or(""), "application/json");
  }
}

// Any answer is a delivered report, even an error page; only no answer fails,
// with the transport's error.
TEST_F(StatusReportTest, AnyAnswerIsDelivered) {
  // The body is not JSON on purpose: the report must succeed without the answer being parsed.
  hub->enqueue(kPath, replyWithStatus(500, "<html>boom</html>"));
  EXPECT_FALSE(reportUpdateStatus(clock, *client, hub->url(kPath), cfg, "1", "2", "verifying", 100, 1, "", false));
  hub->enqueue(kPath, replyWithStatus(404, ""));
  EXPECT_FALSE(reportUpdateStatus(clock, *client, hub->url(kPath), cfg, "1", "2", "verifying", 100, 1, "", false));

  hub->setDefault(kPath, HubReply::closeWithoutReply());  // also for the library's retry on a fresh connection
  Error err = reportUpdateStatus(clock, *client, hub->url(kPath), cfg, "1", "2", "verifying", 100, 1, "", false);
  ASSERT_TRUE(err);
  // rfind with position 0 can match only at the start, so this is a prefix check. What follows the
  // colon is the transport's own wording and is left open.
  EXPECT_EQ(err.message().rfind("Post \"" + hub->url(kPath) + "\": ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace tessel
