#include "hub/claim.h"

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
using testing::HubRequest;
using ::testing::Not;
using testing::replyWithReason;
using testing::replyWithStatus;
using testing::ScopedTempDir;
using ::testing::StartsWith;
using testing::TestHub;

const std::string k15 = "AbCdEfGhIj01234";
const std::string k16 = k15 + "5";
const std::string k256 = std::string(240, 'q') + k16;
const std::string k257 = k256 + "z";

// Guards the word boundaries, the length limits, the letter case and where a
// code may stand; a text without a code is presented whole, trimmed.
TEST(NormalizeClaimTokenTest, TakesTheFirstWholeCode) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"  lc_" + k16 + "\n", "lc_" + k16},
      {"\u00a0lc_" + k16 + "\u3000", "lc_" + k16},
      {"code lc_" + k15 + " ok", "code lc_" + k15 + " ok"},
      {"code lc_" + k16 + " ok", "lc_" + k16},
      {"code lc_" + k256 + " ok", "lc_" + k256},
      {"code lc_" + k257 + " ok", "code lc_" + k257 + " ok"},
      {"Use LC_" + k16 + ", please.", "LC_" + k16},
      {"code lc_" + k16 + "_x ok", "code lc_" + k16 + "_x ok"},
      {"code xlc_" + k16 + " ok", "code xlc_" + k16 + " ok"},
      {"code lc_" + k15 + "\u212ax ok", "code lc_" + k15 + "\u212ax ok"},  // Kelvin sign is no letter k
      {"code lc_" + k16 + "\u00e9 ok", "lc_" + k16},                       // non-ASCII ends the word
      {"https://hub.example/link?code=lc_" + k16 + "&src=mail", "lc_" + k16},
      {"lc_" + k15 + " then lc_" + k16 + " then lc_" + k256, "lc_" + k16},
      {"  not-a-code  ", "not-a-code"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeClaimToken(c.raw), c.want) << "raw: " << c.raw;
  }
}

std::string describe(const claimResponse& r) {
  std::ostringstream out;
  out << "ok=" << r.OK << " status=" << r.Status << " error=" << r.Error << " org=" << r.Organization
      << " location=" << r.Location << " relinked=" << r.Relinked << " message=" << r.Config.Message;
  return out.str();
}

// Lenient decoding: whatever the hub sends, a reply decodes to something and
// nothing wrong-typed or malformed drags the good members down with it.
TEST(DecodeClaimResponseTest, LenientOnOneValue) {
  const std::string empty = describe(claimResponse());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string manyMembers;
  for (int i = 0; i < 95000; ++i) manyMembers += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":1";
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"", empty},
      {"<html>Forbidden</html>", empty},
      {"[1,2]", empty},
      {"\"text\"", empty},
      {std::string(1 << 20, '['), empty},
      {R"({"OK":true,"Status":"linked","ERROR":"","Organization":"Acme","location":"Oslo","Relinked":true,)"
       R"("Config":{"MESSAGE":"welcome"}})",
       "ok=1 status=linked error= org=Acme location=Oslo relinked=1 message=welcome"},
      {R"({"ok":"yes","organization":5,"location":"Oslo","relinked":1,"config":"x","error":null})",
       "ok=0 status= error= org= location=Oslo relinked=0 message="},
      {R"({"config":{"message":7,"other":1},"status":"linked"})",
       "ok=0 status=linked error= org= location= relinked=0 message="},
      {R"({"organization":"A","Organization":"B"})", "ok=0 status= error= org=B location= relinked=0 message="},
      {R"({"error":"taken"} trailing {"error":"other")", "ok=0 status= error=taken org= location= relinked=0 message="},
      // Past the reader's bounds a reply is no JSON at all, its good members
      // included: nesting, or a hostile number of members.
      {R"({"error":"taken","config":)" + deep + "}", empty},
      {R"({"error":"taken","config":)" + std::string(63, '[') + std::string(63, ']') + "}",
       "ok=0 status= error=taken org= location= relinked=0 message="},
      {R"({"error":"taken",)" + manyMembers + "}", empty},
      {"{\"organization\":\"Caf\xe9\"}", "ok=0 status= error= org=Caf\uFFFD location= relinked=0 message="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(decodeClaimResponse(c.body)), c.want) << "body: " << c.body.substr(0, 120);
  }
}

using testing::logMessages;

class AttemptClaimTest : public testing::HubClientTest {
 protected:
  void SetUp() override {
    HubClientTest::SetUp();
    if (HasFatalFailure()) return;
    cfg.AgentKey = "HOST-4C4C4544";
    cfg.AgentName = "web-01";
    cfg.Version = "1.4.2";
    cfg.SecretToken = "s3cret";
    endpoint = hub->url("/api/tessel/claim");
  }

  // One attempt with its own log file.
  claimOutcome attempt(std::string_view token, std::vector<std::string>* log) {
    ScopedTempDir state;
    f.env.set("KORVA_AGENT_STATE_DIR", state.path());
    claimOutcome outcome = attemptClaim(f.os, *client, endpoint, cfg, token);
    *log = logMessages(f.os);
    return outcome;
  }

  FakeOs f;
  Config cfg;
  std::string endpoint;
};

// The link code goes out normalised (or empty, still posted), in a body of
// fixed key order, with the bearer token; the log tells only whether there
// was one.
TEST_F(AttemptClaimTest, PostsTheNormalisedCode) {
  hub->setDefault("/api/tessel/claim", HubReply::json("{}"));
  struct Case {
    std::string token;
    std::string wantCode;
  } cases[] = {
      {"  paste: lc_" + k16 + " (expires soon)", "lc_" + k16},
      {"", ""},
      {"  just-text ", "just-text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    std::vector<std::string> log;
    claimOutcome outcome = attempt(c.token, &log);
    EXPECT_FALSE(outcome.Err) << outcome.Err.message();
    HubRequest got = hub->requests().back();
    EXPECT_EQ(got.Method, "POST");
    EXPECT_EQ(got.Path, "/api/tessel/claim");
    EXPECT_EQ(got.Body, R"({"agent_key":"HOST-4C4C4544","agent_name":"web-01","claim_token":")" + c.wantCode +
                            R"(","platform":")" + std::string(kAgentPlatform) + R"(","version":"1.4.2"})");
    EXPECT_EQ(got.header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(got.header("Content-Type"), "application/json");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0],
              std::string("attempt endpoint=[redacted-url] token_present=") + (c.wantCode.empty() ? "false" : "true"));
  }
}

// Acceptance rests on the status code alone; a refusal's reason is the
// trimmed "error" member, else the status line. Neither log line may carry
// the link code, even when the hub echoes it. The hub's texts are cleaned
// and cut in the log and in the error; the record keeps them as sent.
TEST_F(AttemptClaimTest, JudgesByStatusCode) {
  const std::string code = "lc_" + k16;
  const std::string huge(3 << 20, 'x');
  HubReply gone = replyWithReason(404, "Gone Fishing", "");
  struct Case {
    const char* name;
    HubReply reply;
    std::string wantErr;  // empty: accepted
    std::string wantOrg;
    std::string wantLog;
  } cases[] = {
      {"200 empty body", replyWithStatus(200, ""), "", "", "accepted status=200 org= location="},
      {"201 ok false", HubReply::json(R"({"ok":false,"organization":" Acme ","location":"\tOslo "})", 201), "",
       " Acme ", "accepted status=201 org=Acme location=Oslo"},
      {"204", replyWithStatus(204, ""), "", "", "accepted status=204 org= location="},
      {"200 huge trailing junk", HubReply::json(R"({"organization":"Acme"})" + huge), "", "Acme",
       "accepted status=200 org=Acme location="},
      {"409 error text", HubReply::json(R"({"ok":true,"error":"  already claimed \n"})", 409),
       "claim rejected: already claimed", "", "rejected status=409 reason=already claimed"},
      {"403 not json", replyWithStatus(403, "<html>no</html>"), "claim rejected: 403 Forbidden", "",
       "rejected status=403 reason=403 Forbidden"},
      {"500 blank error", HubReply::json(R"({"error":"   "})", 500), "claim rejected: 500 Internal Server Error", "",
       "rejected status=500 reason=500 Internal Server Error"},
      {"404 custom reason", gone, "claim rejected: 404 Gone Fishing", "",
       "rejected status=404 reason=404 Gone Fishing"},
      {"410 echoes the code", HubReply::json(R"({"error":"code )" + code + R"( has expired"})", 410),
       "claim rejected: code " + code + " has expired", "", "rejected status=410 reason=code [redacted] has expired"},
      {"409 huge body", HubReply::json(R"({"error":"taken"})" + huge, 409), "claim rejected: taken", "",
       "rejected status=409 reason=taken"},
      // The hub's texts lose their terminal controls and are cut to 512 bytes.
      {"409 error with controls", HubReply::json(R"({"error":"\u001b[2Jgone\r\nnow\u009b"})", 409),
       "claim rejected: ?[2Jgone??now?", "", "rejected status=409 reason=?[2Jgone??now?"},
      {"418 reason phrase with controls", replyWithReason(418, "Tea\x1b]0;pot\x07\x9b", ""),
       "claim rejected: 418 Tea?]0;pot??", "", "rejected status=418 reason=418 Tea?]0;pot??"},
      {"200 organisation with controls", HubReply::json(R"({"organization":"\u001b[1AAcme","location":"Oslo\u202e"})"),
       "", "\x1b[1AAcme", "accepted status=200 org=?[1AAcme location=Oslo?"},
      // Redacted before the cut: a code cut short would no longer be recognised.
      {"409 code across the cut", HubReply::json(R"({"error":")" + std::string(500, 'x') + " " + code + R"("})", 409),
       "claim rejected: " + std::string(500, 'x') + " " + code.substr(0, 11) + "\u2026", "",
       "rejected status=409 reason=" + std::string(500, 'x') + " [redacted]"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub->enqueue("/api/tessel/claim", c.reply);
    std::vector<std::string> log;
    claimOutcome outcome = attempt(code, &log);
    EXPECT_EQ(outcome.Err ? outcome.Err.message() : "", c.wantErr);
    EXPECT_EQ(outcome.Response.Organization, c.wantOrg);
    EXPECT_THAT(log, ElementsAre("attempt endpoint=[redacted-url] token_present=true", c.wantLog));
  }
}

// No reply: the client's error comes back unchanged, not as a refusal, and
// the log shows neither the hub's address nor the code.
TEST_F(AttemptClaimTest, TransportErrorIsGivenBackUnchanged) {
  hub->setDefault("/api/tessel/claim", HubReply::closeWithoutReply());
  std::vector<std::string> log;

  claimOutcome outcome = attempt("lc_" + k16, &log);

  ASSERT_TRUE(outcome.Err);
  EXPECT_THAT(outcome.Err.message(), StartsWith("Post \"" + endpoint + "\": "));
  EXPECT_EQ(describe(outcome.Response), describe(claimResponse()));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[1], StartsWith("transport error endpoint=[redacted-url] err=Post \"[redacted-url]\": "));
  for (const std::string& line : log) {
    EXPECT_THAT(line, Not(HasSubstr("127.0.0.1")));
    EXPECT_THAT(line, Not(HasSubstr(k16)));
  }
}

}  // namespace
}  // namespace tessel
