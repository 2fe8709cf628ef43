/*
 * Runs the update preparation end to end against a local test hub and checks what it leaves
 * behind: the returned record, files on disk, log lines and progress reports. The fixture serves a
 * signed file from the hub, builds an announcement for it and calls prepareUpdate with a fake
 * clock and environment. Each fixture test bends one part of that picture, such as the
 * announcement, the configuration, the hub's reply or a hook, before the call. Table-driven tests
 * share one hub across their cases, so they count requests before each call and look only at what
 * was added. The tests after the fixture cover the file name, directory, free space and hashing
 * helpers, and rerun the binary inside a network namespace to judge the addresses a download
 * connects to.
 */
#include "update/prepare.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/file_digest.h"
#include "base/json.h"
#include "base/path.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "support/child_process.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "support/update_signer.h"
#include "update/download.h"
#include "update/failed_updates.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using testing::base64Text;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeOs;
using ::testing::HasSubstr;
using testing::HubReply;
using ::testing::IsEmpty;
using testing::logMessages;
using testing::pathExists;
using testing::readWholeFile;
using testing::replyWithReason;
using testing::replyWithStatus;
using testing::ScopedTempDir;
using testing::sha256Hex;
using testing::TestHub;
using testing::UpdateSigner;

constexpr const char* kStatusPath = "/api/report/update-status";
// The last segment of this path ends up in the name of the prepared file, so destination() has to
// change along with it.
constexpr const char* kFilePath = "/dl/agent-linux";

// Holds one working update: a hub serving the file, a key that signs it and a configuration that
// trusts that key. Left alone, prepare(announce()) succeeds, so a test changes only what it is
// about. Members are destroyed in reverse order of declaration, which takes down the client and
// the hub before the temporary directories.
class PrepareTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. initHTTP returns an error that is true when set,
  // so ASSERT_FALSE means it succeeded.
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  // The order matters: the hub must run before client() is called, because the client is made with
  // the hub's CA certificate file. An ASSERT that fails here keeps the test body from running, so
  // tests may use hub and http without checking them.
  void SetUp() override {
    ASSERT_TRUE(signer.ok());
    hub = startHub(TestHub::Scheme::kHttps);
    ASSERT_TRUE(hub);
    http = client(milliseconds(10000));
    ASSERT_TRUE(http);
    // Both directories belong to this test alone, so files and failure records from one test
    // cannot influence another.
    f.env.set("TMPDIR", tmp.path());
    f.env.set("KORVA_AGENT_STATE_DIR", state.path());
    cfg.AgentKey = "HOST-4C4C4544";
    cfg.SecretToken = "s3cret";
    cfg.Version = "1.0.0";
    cfg.UpdatePublicKey = base64Text(signer.publicKey());
    // 100000 filler bytes and 13 more make 100013. DownloadStaysWithinItsBounds needs the file to
    // be larger than its limits of 50000 and 60000 bytes, so keep it well above those.
    content = std::string(100000, 'x') + "the new agent";
    digest = sha256Hex(content);
    hub->setDefault(kFilePath, replyWithStatus(200, content));
  }

  // A failed start is recorded as a test failure and gives null. EXPECT lets the helper return a
  // value, which ASSERT cannot do in a non-void function, so callers assert the pointer
  // themselves.
  std::unique_ptr<TestHub> startHub(TestHub::Scheme scheme) {
    Result<std::unique_ptr<TestHub>> started = TestHub::start({scheme, std::nullopt});
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  // Needs a running hub, since it reads the hub's certificate path. Returns null after recording a
  // failure, like startHub.
  std::shared_ptr<HTTPClient> client(milliseconds timeout) {
    httpClientOptions options;
    options.AllowIPTargets = true;  // the test hub, and so its redirects, are on 127.0.0.1
    Result<std::shared_ptr<HTTPClient>> made = newHTTPClient(timeout, hub->caCertFile(), options);
    EXPECT_TRUE(made) << made.error().message();
    return made ? *made : nullptr;
  }

  // An announcement of version 1.0.262 at path, signed for the content. The
  // URL names the hub's host, as a hub names its own: an IP host is refused.
  ReportResponse announce(const std::string& path = kFilePath) const {
    ReportResponse resp;
    resp.Update.Available = true;
    resp.Update.InstallNow = true;
    resp.Update.LatestVersion = "1.0.262";
    resp.Update.DownloadURL = hub->url(path, "localhost");
    resp.Update.SHA256 = digest;
    // The signature covers the hex text of the digest, not the file's bytes. A test that replaces
    // SHA256 afterwards therefore keeps a signature for the old digest unless it signs again.
    resp.Update.Signature = base64Text(signer.sign(digest));
    return resp;
  }

  // Passes the fixture's current cfg and hooks, so both have to be set before the call. A null
  // `with` selects the fixture's client with its limit of 10 s.
  prepareOutcome prepare(const ReportResponse& resp, const std::optional<preparedUpdate>& cached = std::nullopt,
                         HTTPClient* with = nullptr) {
    return prepareUpdate(f.os, with ? *with : *http, hub->url(kStatusPath), cfg, cfg.Version, resp, cached, hooks);
  }

  // Spelled out here instead of asking updateDownloadsDir, so that the tests compare against an
  // expectation of their own.
  std::string downloadsDir() const { return tmp.path() + "/skarvo-tessel-updates"; }
  // The announced version, a dash and the last segment of kFilePath. While a download runs, its
  // data is in the same name with ".part" added.
  std::string destination() const { return downloadsDir() + "/1.0.262-agent-linux"; }

  // The reports the hub got, each as "state", then " progress" and
  // " error=..." when present.
  std::vector<std::string> reports() const {
    // A body with state "downloading" and progress 0 becomes "downloading 0"; a failure without
    // progress becomes "failed error=...". Tests can then compare whole sequences of reports as
    // plain strings.
    std::vector<std::string> out;
    for (const testing::HubRequest& r : hub->requests(kStatusPath)) {
      Result<OrderedJson> body = parseJSON(r.Body, JsonDocument::kWhole);
      if (!body) {
        // Kept as an entry of its own, so a malformed report shows up in the comparison instead of
        // vanishing from the list.
        out.push_back("undecodable: " + r.Body);
        continue;
      }
      std::string line = (*body)["state"].get<std::string>();
      if (body->contains("progress_percent")) line += " " + std::to_string((*body)["progress_percent"].get<int>());
      if (body->contains("error")) line += " error=" + (*body)["error"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  // Counts requests that reached the path, whatever came of them. For a redirected download, pass
  // the path the redirect leads to if that is the one of interest.
  size_t downloads(const std::string& path = kFilePath) const { return hub->requests(path).size(); }

  // A record of another version, to show that failures hand `cached` back.
  const preparedUpdate older{"1.0.100", "/nowhere/1.0.100-agent-linux", std::string(64, 'a'),
                             std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};

  ScopedTempDir tmp;
  ScopedTempDir state;
  FakeOs f;
  UpdateSigner signer;
  std::unique_ptr<TestHub> hub;
  std::shared_ptr<HTTPClient> http;
  Config cfg;
  // Empty unless a test fills it in: space replaces the free space figures, stopping tells that
  // the agent is ending, monotonic replaces the clock that measures download speed.
  prepareHooks hooks;
  std::string content;
  std::string digest;
};

void expectSame(const std::optional<preparedUpdate>& got, const preparedUpdate& want) {
  // Guards the dereferences below. ASSERT leaves only this helper, so the calling test goes on
  // after a failure here.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->version, want.version);
  EXPECT_EQ(got->filePath, want.filePath);
  EXPECT_EQ(got->checksum, want.checksum);
  EXPECT_EQ(got->preparedAt, want.preparedAt);
}

// The whole road: announced values trimmed, an upper-case digest matching,
// the file reached through a redirect but named after the announced URL, a
// private directory made with its missing parents, every log line and the
// three reports.
TEST_F(PrepareTest, SuccessThroughARedirect) {
  // Neither of the two levels exists, so preparing has to create both and the downloads directory
  // below them.
  const std::string tmpdir = tmp.path() + "/missing/parent";
  f.env.set("TMPDIR", tmpdir);
  // The redirect ends in a different last segment, "7f3a". The expected file name further down
  // still ends in "agent-linux", which shows that the announced URL names the file.
  hub->setDefault("/releases/agent-linux", HubReply::redirect(302, hub->url("/blobs/7f3a", "localhost")));
  hub->setDefault("/blobs/7f3a", replyWithStatus(200, content));
  ReportResponse resp = announce("/releases/agent-linux");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  resp.Update.LatestVersion = " 1.0.262\n";
  resp.Update.DownloadURL = " " + resp.Update.DownloadURL + " ";
  resp.Update.SHA256 = " " + upper + " ";
  resp.Update.Signature = "\t" + resp.Update.Signature + "\n";

  // The cached record is for version 1.0.100, so it cannot satisfy this announcement and the
  // download has to take place.
  prepareOutcome got = prepare(resp, older);

  ASSERT_FALSE(got.Err) << got.Err.message();
  const std::string dir = tmpdir + "/skarvo-tessel-updates";
  const std::string file = dir + "/1.0.262-agent-linux";
  ASSERT_TRUE(got.Prepared.has_value());
  EXPECT_EQ(got.Prepared->version, "1.0.262");
  EXPECT_EQ(got.Prepared->filePath, file);
  EXPECT_EQ(got.Prepared->checksum, digest);
  EXPECT_EQ(got.Prepared->preparedAt, f.clock.now());
  EXPECT_EQ(readWholeFile(file), content);
  EXPECT_FALSE(pathExists(file + ".part"));

  struct stat st;
  // lstat looks at the entry itself, so a symbolic link would not pass for a directory. The mask
  // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so an extra bit fails
  // the comparison as well.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((tmp.path() + "/missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // ElementsAre pins the number and the order of the lines, so a new log line in the success path
  // has to be added here and in the tag count below.
  EXPECT_THAT(logMessages(f.os),
              ElementsAre("=== prepareUpdate START === current=1.0.0 target=1.0.262", "downloadURL=[redacted-url]",
                          "expectedChecksum=" + digest, "signaturePresent=true publicKeyPresent=true",
                          "downloading to " + file, "download OK", "actualChecksum=" + digest, "signature OK",
                          "=== prepareUpdate SUCCESS === ready at " + file));
  // logMessages gives the bare messages, so the raw file is searched for the tag that goes before
  // them. Nine tags match the nine messages above: each line carries one.
  const std::string raw = readWholeFile(updateLogPath(f.os));
  size_t tagged = 0;
  for (size_t at = raw.find("] [prepare] [pid="); at != std::string::npos; at = raw.find("] [prepare] [pid=", at + 1)) {
    ++tagged;
  }
  EXPECT_EQ(tagged, 9u);
  EXPECT_THAT(reports(), ElementsAre("downloading 0", "verifying 100", "succeeded 100"));

  // The download is a plain GET: the bearer token goes to the hub's
  // endpoints only, never to wherever the file lives.
  std::vector<testing::HubRequest> gets = hub->requests("/blobs/7f3a");
  // Looks at the target of the redirect, the last hop, where a forwarded header would show up.
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].Method, "GET");
  EXPECT_FALSE(gets[0].header("Authorization").has_value());
  std::vector<testing::HubRequest> posts = hub->requests(kStatusPath);
  ASSERT_FALSE(posts.empty());
  EXPECT_EQ(posts[0].header("Authorization").value_or(""), "Bearer s3cret");
  // Comparing the whole body pins the field names, their alphabetical order and the absence of
  // further fields. There is no "error" field while nothing has failed.
  EXPECT_EQ(posts[0].Body, R"({"agent_key":"HOST-4C4C4544","attempt":1,"current_version":"1.0.0","progress_percent":0,)"
                           R"("reported_at":"2025-03-01T12:00:00Z","rollback_available":false,"state":"downloading",)"
                           R"("target_version":"1.0.262"})");
}

// The same version and digest with its file still there is not fetched,
// hashed or reported again; once the file is gone it is.
TEST_F(PrepareTest, CacheHitNeedsTheFile) {
  // Fills the cache: the record returned here is the one handed back in below.
  prepareOutcome first = prepare(announce());
  ASSERT_FALSE(first.Err) << first.Err.message();
  ASSERT_EQ(downloads(), 1u);
  const size_t reportsBefore = reports().size();

  ReportResponse upper = announce();
  // The record holds the digest in lower case, so a hit here shows that the comparison with the
  // announcement ignores case.
  for (char& c : upper.Update.SHA256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Moves the clock so that a newly made record would differ in preparedAt. expectSame then tells
  // a real hit from a second preparation with the same result.
  f.clock.advance(milliseconds(60000));
  prepareOutcome hit = prepare(upper, first.Prepared);
  ASSERT_FALSE(hit.Err) << hit.Err.message();
  expectSame(hit.Prepared, *first.Prepared);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(reports().size(), reportsBefore);
  EXPECT_EQ(logMessages(f.os).back(), "cache hit: " + destination());

  // The record stays the same and only the file goes, so the second download can only be due to
  // the missing file.
  ASSERT_EQ(::unlink(destination().c_str()), 0);
  prepareOutcome again = prepare(announce(), first.Prepared);
  ASSERT_FALSE(again.Err) << again.Err.message();
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(readWholeFile(destination()), content);
  EXPECT_EQ(again.Prepared->preparedAt, f.clock.now());
}

// Refusals of the announcement itself: no download, no report, the cached
// record back, one log line naming the refusal.
TEST_F(PrepareTest, AnnouncementRefusals) {
  // Each change starts from a valid announcement and configuration and spoils one condition. The
  // expected error goes back to the caller; the expected log line may say more, but shows http and
  // https URLs redacted.
  struct Case {
    const char* name;
    std::function<void(ReportResponse&, Config&)> change;
    std::string wantErr;
    std::string wantLog;
    // When true, the cached record has the announced version and digest and its file exists. That
    // would be a cache hit, so a refusal shows that the URL is judged before the cache is
    // consulted.
    bool cacheMatches = false;
  } cases[] = {
      {"version blank", [](ReportResponse& r, Config&) { r.Update.LatestVersion = " \n"; }, "latest version missing",
       "FAIL: latest version missing"},
      {"URL blank", [](ReportResponse& r, Config&) { r.Update.DownloadURL = "  "; }, "download URL missing",
       "FAIL: download URL missing"},
      {"digest blank", [](ReportResponse& r, Config&) { r.Update.SHA256 = ""; }, "sha256 missing",
       "FAIL: sha256 missing"},
      {"key but no signature", [](ReportResponse& r, Config&) { r.Update.Signature = " "; }, "signature missing",
       "FAIL: signature missing (DB record has no signature \u2014 run agent:discover-versions on production)"},
      {"no key and unsigned updates not allowed",
       [](ReportResponse& r, Config& c) {
         // A key of blanks counts as no key. AllowUnsignedUpdates is left as it was, which is what
         // separates this case from BootstrapModeOnlyWhenAllowed.
         c.UpdatePublicKey = " ";
         r.Update.Signature = "";
       },
       "update public key missing", "FAIL: update public key missing"},
      {"http URL without the flag",
       [](ReportResponse& r, Config&) { r.Update.DownloadURL = "http://127.0.0.1:1/dl/agent-linux"; },
       "download URL must use https unless KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true",
       "FAIL: download URL not https: [redacted-url]"},
      {"http URL refused even when cached",
       [](ReportResponse& r, Config&) { r.Update.DownloadURL = "http://127.0.0.1:1/dl/agent-linux"; },
       "download URL must use https unless KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true",
       "FAIL: download URL not https: [redacted-url]", true},
      {"IP host without the flag", [&](ReportResponse& r, Config&) { r.Update.DownloadURL = hub->url(kFilePath); },
       "download URL host \"127.0.0.1\" is an IP host (use a DNS name or set KORVA_ALLOW_IP_TARGETS=true)",
       "FAIL: download URL on an IP host: [redacted-url]"},
      {"IP host refused even when cached",
       [&](ReportResponse& r, Config&) { r.Update.DownloadURL = hub->url(kFilePath); },
       "download URL host \"127.0.0.1\" is an IP host (use a DNS name or set KORVA_ALLOW_IP_TARGETS=true)",
       "FAIL: download URL on an IP host: [redacted-url]", true},
      {"IPv6 literal", [](ReportResponse& r, Config&) { r.Update.DownloadURL = "https://[::1]:8443/dl/agent-linux"; },
       "download URL host \"::1\" is an IP host (use a DNS name or set KORVA_ALLOW_IP_TARGETS=true)",
       "FAIL: download URL on an IP host: [redacted-url]"},
      {"IPv4 address as one number",
       [](ReportResponse& r, Config&) { r.Update.DownloadURL = "https://2130706433/dl/agent-linux"; },
       "download URL host \"2130706433\" is an IP host (use a DNS name or set KORVA_ALLOW_IP_TARGETS=true)",
       "FAIL: download URL on an IP host: [redacted-url]"},
      {"ftp URL with the flag",
       [](ReportResponse& r, Config& c) {
         // The flag admits http only, so another scheme is still refused, with the same error as
         // an http URL gets without the flag.
         c.AllowHTTPUpdateDownloads = true;
         r.Update.DownloadURL = "ftp://127.0.0.1/dl/agent-linux";
       },
       "download URL must use https unless KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS=true",
       "FAIL: download URL not https: ftp://127.0.0.1/dl/agent-linux"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state directory for each case means a fresh log, so the last line read below must
    // come from this case.
    ScopedTempDir logDir;
    f.env.set("KORVA_AGENT_STATE_DIR", logDir.path());
    ReportResponse resp = announce();
    // change() edits the fixture's own cfg, so it is put back right after the call. Doing that
    // before the first ASSERT keeps the restore independent of the outcome.
    Config saved = cfg;
    c.change(resp, cfg);
    // The file holds just "x", which does not match the digest. That does not matter, because a
    // cache hit checks only that the file is there.
    preparedUpdate cached = c.cacheMatches ? preparedUpdate{"1.0.262", tmp.write("cached", "x"), digest, {}} : older;
    prepareOutcome got = prepare(resp, cached);
    cfg = saved;
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.message(), c.wantErr);
    expectSame(got.Prepared, cached);
    EXPECT_EQ(logMessages(f.os).back(), c.wantLog);
  }
  // Checked once for all cases: a refusal comes before any request and even before the downloads
  // directory is made.
  EXPECT_EQ(downloads(), 0u);
  EXPECT_THAT(reports(), IsEmpty());
  EXPECT_FALSE(pathExists(downloadsDir()));
}

// Nothing announced: one log line, the cached record back, nothing else.
TEST_F(PrepareTest, NothingAnnounced) {
  ReportResponse resp = announce();
  resp.Update.Available = false;
  prepareOutcome got = prepare(resp, older);
  EXPECT_FALSE(got.Err);
  expectSame(got.Prepared, older);
  // Without a cached record there is nothing to hand back, so the result stays empty. This second
  // call also accounts for the second log line below.
  EXPECT_FALSE(prepare(resp).Prepared.has_value());
  EXPECT_THAT(logMessages(f.os), ElementsAre("no update available from server (current=1.0.0)",
                                             "no update available from server (current=1.0.0)"));
  // Without a path, requests() covers the whole hub, so this excludes reports as well as
  // downloads.
  EXPECT_EQ(hub->requests().size(), 0u);
}

// Unsigned updates only with the operator's consent; the digest still counts.
TEST_F(PrepareTest, BootstrapModeOnlyWhenAllowed) {
  // Both settings are needed: with the key blank but unsigned updates not allowed,
  // AnnouncementRefusals expects an error.
  cfg.UpdatePublicKey = "";
  cfg.AllowUnsignedUpdates = true;
  ReportResponse resp = announce();
  resp.Update.Signature = "";
  prepareOutcome got = prepare(resp);
  ASSERT_FALSE(got.Err) << got.Err.message();
  EXPECT_EQ(readWholeFile(destination()), content);
  std::vector<std::string> lines = logMessages(f.os);
  EXPECT_THAT(lines, ::testing::Contains("signaturePresent=false publicKeyPresent=false"));
  EXPECT_THAT(lines, ::testing::Contains("WARN: no embedded public key \u2014 skipping signature "
                                         "verification, checksum-only mode (one-time bootstrap)"));
  EXPECT_THAT(lines, ::testing::Contains("signature verification skipped (no embedded key \u2014 bootstrap mode)"));
  EXPECT_THAT(reports(), ElementsAre("downloading 0", "verifying 100", "succeeded 100"));

  // Same version and URL, so the second run aims at the file the first one left. No cached record
  // is passed, so it downloads again, and the mismatch must leave nothing at that name, not even
  // the earlier good file.
  resp.Update.SHA256 = sha256Hex("something else");
  got = prepare(resp);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.message(), "digest mismatch: expected " + sha256Hex("something else"));
  EXPECT_FALSE(pathExists(destination()));
}

// A file that fails its checks is deleted; the hub hears why.
TEST_F(PrepareTest, VerificationFailuresDeleteTheFile) {
  // A well-formed digest that belongs to different content, so the cases below fail on the
  // comparison and not on the format.
  const std::string other = sha256Hex("another build");
  // In the first case the signature no longer fits the announced digest either, yet the expected
  // error is the digest mismatch: the digest is compared before the signature is verified. The
  // other cases keep the right digest to get as far as the signature.
  struct Case {
    const char* name;
    std::function<void(ReportResponse&, Config&)> change;
    std::string wantErr;
    std::string wantLog;
  } cases[] = {
      {"digest mismatch", [&](ReportResponse& r, Config&) { r.Update.SHA256 = other; },
       // The hub does not hear what the file held.
       "digest mismatch: expected " + other, "FAIL: digest mismatch: expected " + other + " got " + digest},
      {"signature for another digest",
       [&](ReportResponse& r, Config&) { r.Update.Signature = base64Text(signer.sign(other)); },
       "signature verification failed", "FAIL: signature verification: signature verification failed"},
      {"configured key undecodable", [](ReportResponse&, Config& c) { c.UpdatePublicKey = "not-a-key"; },
       "public key must be base64 or hex encoded",
       "FAIL: signature verification: public key must be base64 or hex encoded"},

      {"signed by none of the keys",
       [](ReportResponse&, Config& c) {
         // Two freshly generated keys, neither of them the fixture's. Both decode properly, so the
         // failure is one of verification and not of parsing.
         c.UpdatePublicKey = base64Text(UpdateSigner().publicKey()) + "," + base64Text(UpdateSigner().publicKey());
       },
       "signature verification failed", "FAIL: signature verification: signature verification failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hub keeps the requests of earlier cases, so the count marks where this case's reports
    // begin.
    const size_t reportsBefore = reports().size();
    ReportResponse resp = announce();
    Config saved = cfg;
    c.change(resp, cfg);
    prepareOutcome got = prepare(resp, older);
    cfg = saved;
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.message(), c.wantErr);
    expectSame(got.Prepared, older);
    EXPECT_FALSE(pathExists(destination()));
    EXPECT_FALSE(pathExists(destination() + ".part"));
    EXPECT_EQ(logMessages(f.os).back(), c.wantLog);
    // The digest is now on record as failed. The record is deleted on the next line, because
    // several cases share a digest and the check must not pass on what an earlier case left.
    EXPECT_TRUE(heldBackUpdate(f.os, resp.Update.SHA256));
    ::unlink((state.path() + "/skarvo-tessel.failed-updates").c_str());
    std::vector<std::string> got_reports = reports();
    // Verification starts only after a complete download, hence "verifying 100" before the
    // failure.
    EXPECT_THAT(std::vector<std::string>(got_reports.begin() + static_cast<long>(reportsBefore), got_reports.end()),
                ElementsAre("downloading 0", "verifying 100", "failed error=" + c.wantErr));
  }
}

// With several keys the log names the one that verified by its
// fingerprint, so that an operator changing keys sees which one signs; with
// one key the line is "signature OK" as ever (SuccessThroughARedirect).
TEST_F(PrepareTest, AKeyListNamesTheKeyThatVerified) {
  // The matching key comes second and after a space, so the test covers trimming within the list
  // and going on past a key that does not verify.
  cfg.UpdatePublicKey = base64Text(UpdateSigner().publicKey()) + ", " + base64Text(signer.publicKey());
  prepareOutcome got = prepare(announce());
  ASSERT_FALSE(got.Err) << got.Err.message();
  // The fingerprint is the first 8 hex digits of the SHA-256 of the raw public key, and "(2 of 2)"
  // is the key's position in the list, counted from one.
  EXPECT_THAT(logMessages(f.os), ::testing::Contains("signature OK with key " +
                                                     sha256Hex(signer.publicKey()).substr(0, 8) + " (2 of 2)"));
}

// Downloads that do not complete leave neither the file nor its part file,
// and their error reaches the log and the hub.
TEST_F(PrepareTest, DownloadFailures) {
  HubReply truncated = replyWithStatus(200, std::string(1000, 'y'));
  // Promises 5000 bytes, delivers 1000 and closes. The status is 200, so only the missing 4000
  // bytes tell that the download failed.
  truncated.Headers = {{"Content-Length", "5000"}, {"Connection", "close"}};
  HubReply slow = replyWithStatus(200, std::string(4000, 'z'));
  // The pause of 5 s is far longer than the 700 ms of the quick client below, so that client gives
  // up while the body is still incomplete.
  slow.PauseMidBody = milliseconds(5000);
  std::shared_ptr<HTTPClient> quick = client(milliseconds(700));
  ASSERT_TRUE(quick);
  const std::string url = hub->url(kFilePath, "localhost");
  struct Case {
    const char* name;
    HubReply reply;
    // Null means the fixture's client; only the timeout case brings its own, so the other cases do
    // not depend on a tight limit.
    HTTPClient* with;
    ::testing::Matcher<std::string> wantErr;
  } cases[] = {
      {"404", replyWithStatus(404, "<html>gone</html>"), nullptr,
       ::testing::Eq("unexpected HTTP status 404 Not Found")},
      {"own reason phrase", replyWithReason(503, "Back Soon", ""), nullptr,
       ::testing::Eq("unexpected HTTP status 503 Back Soon")},
      {"truncated body", truncated, nullptr, ::testing::StartsWith("Get \"" + url + "\": ")},
      {"slower than the client's limit", slow, quick.get(),
       ::testing::AllOf(::testing::StartsWith("Get \"" + url + "\": "), HasSubstr("timed out"))},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reportsBefore = reports().size();
    hub->enqueue(kFilePath, c.reply);
    prepareOutcome got = prepare(announce(), older, c.with);
    ASSERT_TRUE(got.Err);
    EXPECT_THAT(got.Err.message(), c.wantErr);
    expectSame(got.Prepared, older);
    EXPECT_FALSE(pathExists(destination()));
    EXPECT_FALSE(pathExists(destination() + ".part"));
    // The expected line goes through the same redaction as the log, so the test does not have to
    // repeat how a URL or an error is masked.
    EXPECT_EQ(logMessages(f.os).back(), sanitizeSensitiveText("FAIL: download from " + url + ": " + got.Err.message()));
    // Not fetched again at the next heartbeat.
    EXPECT_TRUE(heldBackUpdate(f.os, digest));
    ::unlink((state.path() + "/skarvo-tessel.failed-updates").c_str());
    std::vector<std::string> all = reports();
    // There is no "verifying" entry: a download that fails never reaches the digest check.
    EXPECT_THAT(std::vector<std::string>(all.begin() + static_cast<long>(reportsBefore), all.end()),
                ElementsAre("downloading 0", "failed error=" + got.Err.message()));
  }
}

// The IP-host rule of hub URLs holds for the download too, in the
// announcement and in every redirect, whatever the client itself would
// follow; the operator's flag allows both.
TEST_F(PrepareTest, IPHostsOnlyWithTheFlag) {
  // Without a host name, url() uses the hub's address, 127.0.0.1. The same file is thus reachable
  // by address here and by name through "localhost" elsewhere.
  const std::string ipURL = hub->url(kFilePath);
  hub->setDefault("/releases/agent-linux", HubReply::redirect(302, ipURL));
  const std::string redirecting = hub->url("/releases/agent-linux", "localhost");
  // The error names the target of the redirect, not the announced URL, so the reader sees which
  // hop was refused.
  const std::string refusedHop = "Get \"" + ipURL +
                                 "\": redirect to IP host \"127.0.0.1\" not allowed (use DNS domain or set "
                                 "KORVA_ALLOW_IP_TARGETS=true)";
  struct Case {
    const char* name;
    std::string url;
    bool allowIP;
    std::string wantErr;  // empty: prepared
    std::vector<std::string> wantReports;
  } cases[] = {
      {"redirect to an IP host", redirecting, false, refusedHop, {"downloading 0", "failed error=" + refusedHop}},
      {"announced IP host allowed", ipURL, true, "", {"downloading 0", "verifying 100", "succeeded 100"}},
      {"redirect to an IP host allowed", redirecting, true, "", {"downloading 0", "verifying 100", "succeeded 100"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reportsBefore = reports().size();
    const size_t fetchedBefore = downloads();
    // The fixture's client was made with IP targets allowed, so a refusal here has to come from
    // the check that follows cfg.
    cfg.AllowIPTargets = c.allowIP;
    ReportResponse resp = announce();
    resp.Update.DownloadURL = c.url;
    prepareOutcome got = prepare(resp, older);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(got.Err) << got.Err.message();
      EXPECT_EQ(downloads(), fetchedBefore + 1);
    } else {
      ASSERT_TRUE(got.Err);
      EXPECT_EQ(got.Err.message(), c.wantErr);
      // The redirect leads to kFilePath, so an unchanged count shows that the hop was refused
      // before a request was sent to it.
      EXPECT_EQ(downloads(), fetchedBefore);
    }
    std::vector<std::string> all = reports();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(reportsBefore), all.end()), c.wantReports);
    ::unlink(destination().c_str());
  }
}

// The hub chooses what the body holds and how long it is: the download stops
// at the configured bound and before the reserve of its file system, whether
// the reply declares its length or not, and never writes past either; what
// it wrote is removed and the hub hears why. A file that fits exactly is
// taken.
TEST_F(PrepareTest, DownloadStaysWithinItsBounds) {
  // With 1 GiB the reserve is a tenth, 107374182 bytes, which is below the cap of 512 MiB.
  const uint64_t kFileSystem = uint64_t{1} << 30;
  const uint64_t reserve = reservedBytes(kFileSystem);
  const int64_t size = static_cast<int64_t>(content.size());
  // The same content twice: once with its length announced up front, so that it can be refused
  // before a byte is written, and once in chunks of 4096 without a length, so that the limit is
  // met only while writing.
  const HubReply declared = replyWithStatus(200, content);
  const HubReply undeclared = testing::chunkedReply(content, 4096);
  const std::string noSpace = "not enough free space in " + downloadsDir();
  struct Case {
    const char* name;
    HubReply reply;
    // Goes into cfg.UpdateMaxBytes. A file of exactly this size is accepted; with size - 1 =
    // 100012 the 100013 bytes are refused.
    int64_t maxBytes;
    // The free bytes the file system shows, given what the part file holds.
    std::function<Result<fileSystemSpace>(uint64_t part)> space;
    std::string wantErr;  // empty: prepared
    // When it fails: the most the part file may have held, more than 0; -1:
    // it is never made.
    int64_t writtenAtMost;
  };
  auto freeing = [&](uint64_t room) {
    // A file system with room bytes above the reserve before the download,
    // and less by each byte it writes.
    return [=](uint64_t part) -> Result<fileSystemSpace> {
      // With room 60000 and 4096 bytes written, 55904 bytes are left above the reserve. min()
      // stops the subtraction at the reserve, since the unsigned value would otherwise wrap round
      // to a huge amount of free space.
      return fileSystemSpace{kFileSystem, reserve + room - std::min(room, part)};
    };
  };
  // The limits are set one at a time: cases about the maximum size have ample room, and cases
  // about free space have a maximum the file just fits. That way the expected error can only come
  // from the limit meant.
  Case cases[] = {
      {"declared length at the bound", declared, size, freeing(content.size()), "", -1},
      {"undeclared length at the bound", undeclared, size, freeing(content.size()), "", -1},
      {"declared length past the bound", declared, size - 1, freeing(1 << 30),
       "update larger than " + std::to_string(size - 1) + " bytes", -1},
      {"undeclared length past the bound", undeclared, 50000, freeing(1 << 30), "update larger than 50000 bytes",
       50000},
      {"declared length past the free space", declared, size, freeing(content.size() - 1), noSpace, -1},
      {"free space runs out during the transfer", undeclared, size, freeing(60000), noSpace, 60000},
      {"already in the reserve", undeclared, size,
       [&](uint64_t) -> Result<fileSystemSpace> {
         // One byte less than the reserve, so there is no room even for the first byte and the
         // part file must not appear.
         return fileSystemSpace{kFileSystem, reserve - 1};
       },
       noSpace, -1},
      {"file system unreadable", undeclared, size,
       [&](uint64_t) -> Result<fileSystemSpace> { return newError("statvfs " + downloadsDir() + ": I/O error"); },
       "statvfs " + downloadsDir() + ": I/O error", -1},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(destination().c_str());
    const size_t reportsBefore = reports().size();
    hub->enqueue(kFilePath, c.reply);
    cfg.UpdateMaxBytes = c.maxBytes;
    // -1 means that no part file was ever seen, which differs from 0, a file that was made but is
    // still empty.
    int64_t mostWritten = -1;
    // Besides answering with the case's figures, the hook watches the download: each time it is
    // asked, it notes the largest size the part file has had. It refers to variables of this loop
    // round, so it is set anew for every case.
    hooks.space = [&](const std::string& path) -> Result<fileSystemSpace> {
      EXPECT_EQ(path, downloadsDir());
      struct stat st;
      uint64_t part = 0;
      // A stat that fails means there is no part file yet; part stays 0 and mostWritten is left
      // alone.
      if (::stat((destination() + ".part").c_str(), &st) == 0) {
        part = static_cast<uint64_t>(st.st_size);
        mostWritten = std::max(mostWritten, static_cast<int64_t>(part));
      }
      return c.space(part);
    };
    prepareOutcome got = prepare(announce(), older);
    std::vector<std::string> all = reports();
    std::vector<std::string> sent(all.begin() + static_cast<long>(reportsBefore), all.end());
    // Holds for both outcomes: on success the data is under its final name, on failure it is
    // removed.
    EXPECT_FALSE(pathExists(destination() + ".part"));
    if (c.wantErr.empty()) {
      ASSERT_FALSE(got.Err) << got.Err.message();
      EXPECT_EQ(readWholeFile(destination()), content);
      EXPECT_THAT(sent, ElementsAre("downloading 0", "verifying 100", "succeeded 100"));
      continue;
    }
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.message(), c.wantErr);
    expectSame(got.Prepared, older);
    EXPECT_FALSE(pathExists(destination()));
    EXPECT_TRUE(heldBackUpdate(f.os, digest));
    ::unlink((state.path() + "/skarvo-tessel.failed-updates").c_str());
    if (c.writtenAtMost < 0) {
      EXPECT_EQ(mostWritten, -1) << "nothing may be written";
    } else {
      // More than 0 proves that the transfer had begun and was stopped midway, rather than refused
      // at the start.
      EXPECT_GT(mostWritten, 0);
      EXPECT_LE(mostWritten, c.writtenAtMost);
    }
    EXPECT_THAT(sent, ElementsAre("downloading 0", "failed error=" + c.wantErr));
    EXPECT_EQ(logMessages(f.os).back(),
              sanitizeSensitiveText("FAIL: download from " + announce().Update.DownloadURL + ": " + c.wantErr));
  }
}

// A stopping agent does not wait out a download that the hub stalls: it ends
// at once, leaves no part file, and the hub hears nothing more of it (the
// exit report tells it why the agent went).
TEST_F(PrepareTest, StoppingEndsTheDownloadAtOnce) {
  // The pause is far longer than the client's 10 s, so the download cannot finish by itself during
  // the test.
  hub->setDefault(kFilePath, testing::pausedBodyReply(milliseconds(60000), content));
  // Atomic because the stopper thread sets it while the hook reads it during the download.
  std::atomic<bool> stopping{false};
  hooks.stopping = [&stopping] { return stopping.load(); };
  std::thread stopper([&] {
    // Waiting for the request makes the stop fall into a running download, not before it.
    hub->waitForRequests(kFilePath, 1, milliseconds(10000));
    std::this_thread::sleep_for(milliseconds(300));  // half the body is on disk
    stopping = true;
  });
  const auto start = std::chrono::steady_clock::now();
  prepareOutcome got = prepare(announce(), older);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, because an ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  stopper.join();

  ASSERT_TRUE(got.Err);
  // The error is checked by identity as well as by text, so callers can tell a stop from a failed
  // download without comparing messages.
  EXPECT_TRUE(is(got.Err, errDownloadStopped)) << got.Err.message();
  EXPECT_EQ(got.Err.message(), "download stopped: the agent is stopping");
  EXPECT_LT(took, std::chrono::seconds(5)) << "the client's own limit is 10 s";
  expectSame(got.Prepared, older);
  EXPECT_FALSE(pathExists(destination()));
  EXPECT_FALSE(pathExists(destination() + ".part"));
  // Neither "failed" nor anything else follows the first report, unlike in DownloadFailures.
  EXPECT_THAT(reports(), ElementsAre("downloading 0"));
  EXPECT_EQ(logMessages(f.os).back(), sanitizeSensitiveText("FAIL: download from " + announce().Update.DownloadURL +
                                                            ": download stopped: the agent is stopping"));
  EXPECT_FALSE(heldBackUpdate(f.os, digest)) << "no fault of the file";
}

// A download that trickles is abandoned once a stretch of a minute brings
// less than the floor, long before the client's own limit; the file is held
// back like any other failed download. The floor's clock jumps 30 s at each
// look.
TEST_F(PrepareTest, TrickledDownloadIsAbandoned) {
  hub->setDefault(kFilePath, testing::pausedBodyReply(milliseconds(60000), content));
  auto now = std::chrono::steady_clock::time_point();
  // Two looks after the first one, a full minute has passed on this clock, though hardly any real
  // time has. The floor for that minute is 1024 * 60 = 61440 bytes, and half of the 100013 bytes,
  // about 50006, stays below it.
  hooks.monotonic = [&now] { return now += std::chrono::seconds(30); };
  prepareOutcome got = prepare(announce(), older);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.message(), "download slower than 1024 bytes/s for 60 s");
  EXPECT_FALSE(pathExists(destination() + ".part"));
  EXPECT_THAT(reports(), ElementsAre("downloading 0", "failed error=download slower than 1024 bytes/s for 60 s"));
  EXPECT_TRUE(heldBackUpdate(f.os, digest));
}

// An http download is taken only with the flag, whatever the scheme's case.
TEST_F(PrepareTest, HttpDownloadWithTheFlag) {
  // A second hub without TLS serves only the file. The reports still go to the fixture's https
  // hub, since prepare() takes the status URL from there.
  std::unique_ptr<TestHub> plain = startHub(TestHub::Scheme::kHttp);
  ASSERT_TRUE(plain);
  plain->setDefault(kFilePath, replyWithStatus(200, content));
  ReportResponse resp = announce();
  // The scheme is in capitals to show that it is compared without regard to case. The host is a
  // name, so the rule on IP hosts does not come into play.
  resp.Update.DownloadURL = "HTTP://localhost:" + std::to_string(plain->port()) + kFilePath;
  cfg.AllowHTTPUpdateDownloads = true;
  prepareOutcome got = prepare(resp);
  ASSERT_FALSE(got.Err) << got.Err.message();
  EXPECT_EQ(readWholeFile(destination()), content);
  EXPECT_EQ(plain->requests(kFilePath).size(), 1u);
}

// A downloads directory that someone else could change, or took first in a
// shared TMPDIR, is passed by: the download goes to a private directory of
// our own beside it, found again by its owner the next time, and what was
// planted is left as it is.
TEST_F(PrepareTest, HostileDownloadsDirectoryPassedBy) {
  // Only root may give a directory to another user with chown, so without it the cases on
  // ownership could not be set up.
  ASSERT_EQ(::geteuid(), 0u) << "the fixture hands a directory to another user";
  const std::string dir = downloadsDir();
  // Only the beginning of the name is fixed; the rest is chosen when the directory is made, so the
  // test compares the prefix.
  const std::string ours = tmp.path() + "/skarvo-tessel-updates-0.";
  ScopedTempDir elsewhere;
  struct Case {
    const char* name;
    // Puts the obstacle at the usual downloads path. The modes are set with a separate chmod,
    // because the mode given to mkdir is reduced by the umask and 0777 could come out as 0755.
    std::function<void()> plant;
  } cases[] = {
      {"mode 777",
       [&] {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0777);
       }},
      {"group-writable",
       [&] {
         ::mkdir(dir.c_str(), 0700);
         ::chmod(dir.c_str(), 0770);
       }},
      {"owned by another user",
       [&] {
         ::mkdir(dir.c_str(), 0700);
         EXPECT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
       }},
      {"a symbolic link to a private directory", [&] { ::symlink(elsewhere.path().c_str(), dir.c_str()); }},
      {"a file", [&] { tmp.write("skarvo-tessel-updates", "x"); }},
      {"a name like ours, owned by another user",
       [&] {
         ::mkdir(dir.c_str(), 0700);
         // Here both the usual name and a name with our prefix are taken by another user. The
         // search for an earlier directory must therefore look at the owner and not just at the
         // name.
         EXPECT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
         ::mkdir((ours + "AAAAAA").c_str(), 0700);
         EXPECT_EQ(::chown((ours + "AAAAAA").c_str(), 4321, 4321), 0);
       }},
  };
  // Empty during the first case, which makes the private directory; the later cases must come back
  // to the same one.
  std::string usedBefore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case planted. remove_all does not follow a symbolic link, so it
    // deletes the link and not the directory behind it, and the error code form does not throw.
    std::filesystem::remove_all(dir, ec);
    c.plant();
    prepareOutcome got = prepare(announce(), older);
    ASSERT_FALSE(got.Err) << got.Err.message();
    ASSERT_TRUE(got.Prepared);
    const std::string used = dirOf(got.Prepared->filePath);
    EXPECT_TRUE(used.starts_with(ours)) << used;
    EXPECT_NE(used, ours + "AAAAAA");
    struct stat st;
    ASSERT_EQ(::lstat(used.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Found again: one directory of ours for every case.
    if (!usedBefore.empty()) {
      EXPECT_EQ(used, usedBefore);
    }
    usedBefore = used;
    EXPECT_EQ(readWholeFile(used + "/1.0.262-agent-linux"), content);
    // Only the file goes. The directory stays, since the next case has to find it again.
    std::filesystem::remove(used + "/1.0.262-agent-linux");
  }
  // The target of the planted link was private and ours, and still nothing was written through the
  // link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // At this point dir is what the last case planted, the directory of the other user, and it is
  // still empty.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

// The part file is never written through a link planted at its name.
TEST_F(PrepareTest, PartFileIsNotFollowed) {
  ASSERT_FALSE(prepare(announce()).Err);  // makes the directory
  // The first run also left the finished file. It is removed so that the last check can tell
  // whether the second run made one.
  ASSERT_EQ(::unlink(destination().c_str()), 0);
  const std::string victim = tmp.write("victim", "keep me");
  ASSERT_EQ(::symlink(victim.c_str(), (destination() + ".part").c_str()), 0);
  prepareOutcome got = prepare(announce());
  ASSERT_TRUE(got.Err);
  // This is the system's text for ELOOP, which open gives when the last part of the path is a link
  // and following it is not allowed.
  EXPECT_EQ(got.Err.message(), "open " + destination() + ".part: Too many levels of symbolic links");
  EXPECT_EQ(readWholeFile(victim), "keep me");
  EXPECT_FALSE(pathExists(destination()));
}

// The name is the version, a dash and the last non-empty path segment of the URL, after trimming,
// dropping the query and decoding percent escapes. Without a usable segment it falls back to a
// fixed form around the version. Decoding comes before splitting: "a%2Fb" becomes "a/b" and gives
// "b", so an encoded slash cannot get into the name. A slash in the version turns into a dash, as
// in "1.2-rc1-agent".
TEST(UpdateFileName, FromVersionAndURL) {
  struct Case {
    const char* version;
    const char* url;
    const char* want;
  } cases[] = {
      {"1.0.262", "https://hub.example/dl/agent-linux", "1.0.262-agent-linux"},
      {"1.0.262", " https://hub.example/dl/agent-linux?sig=a/b#frag ", "1.0.262-agent-linux"},
      {"1.0.262", "https://hub.example", "skarvoagent-1.0.262.bin"},
      {"1.0.262", "https://hub.example/", "skarvoagent-1.0.262.bin"},
      {"1.0.262", "https://hub.example///", "skarvoagent-1.0.262.bin"},
      {"1.0.262", "https://hub.example/dl/", "1.0.262-dl"},
      {"1.0.262", "https://hub.example/dl//", "1.0.262-dl"},
      {"1.0.262", "https://hub.example/dl/%20agent%20", "1.0.262-agent"},
      {"1.0.262", "https://hub.example/dl/a%2Fb", "1.0.262-b"},
      {"1.0.262", "https://hub.example/dl/%2E", "skarvoagent-1.0.262.bin"},
      {"1.0.262", "https://hub.example/dl/%zz", "skarvoagent-1.0.262.bin"},  // does not parse
      {"1.2/rc1", "https://hub.example/dl/agent", "1.2-rc1-agent"},
      {"1.2/rc1", "https://hub.example", "skarvoagent-1.2-rc1.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(updateFileName(c.version, c.url), c.want) << c.version << " " << c.url;
  }
  // A NUL ends a name for the system: "..\0" would be the parent directory.
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string, where a plain literal would end at it. The NUL
  // becomes a dash: "..-", the joining dash and the decoded ".." make "..--..". In the next line
  // the NUL and the slash each become one, giving "1.0--x".
  EXPECT_EQ(updateFileName("..\0"s, "https://hub.example/dl/%2E%2E"), "..--..");
  EXPECT_EQ(updateFileName("1.0\0/x"s, "https://hub.example/dl/a%00b"), "1.0--x-a-b");
}

// Without TMPDIR the directory lies under /tmp. A trailing slash in TMPDIR is not doubled in the
// result.
TEST(UpdateDownloadsDir, UnderTheTemporaryDirectory) {
  testing::FakeEnv env;
  EXPECT_EQ(updateDownloadsDir(env), "/tmp/skarvo-tessel-updates");
  env.set("TMPDIR", "/var/tmp/");
  EXPECT_EQ(updateDownloadsDir(env), "/var/tmp/skarvo-tessel-updates");
}

// The reserve is a tenth of the size in whole bytes until it reaches the cap. 5 GiB is the point
// where the two meet, as 5120 MiB / 10 = 512 MiB; 1 TiB would give over 100 GiB and is capped.
TEST(ReservedBytes, ATenthAtMost512MiB) {
  struct Case {
    uint64_t size;
    uint64_t want;
  } cases[] = {
      {0, 0},
      {1000, 100},
      {uint64_t{1} << 30, (uint64_t{1} << 30) / 10},
      {uint64_t{5} << 30, kMaxReservedBytes},
      {uint64_t{1} << 40, kMaxReservedBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(reservedBytes(c.size), c.want) << c.size;
  EXPECT_EQ(kMaxReservedBytes, uint64_t{512} << 20);
}

// The figures depend on the machine, so only their relation is checked. The error for a missing
// path names the call, the path and the system's reason.
TEST(FileSystemSpaceOf, TellsSizeAndFreeBytes) {
  ScopedTempDir dir;
  Result<fileSystemSpace> space = fileSystemSpaceOf(dir.path());
  ASSERT_TRUE(space) << space.error().message();
  EXPECT_GT(space->size, 0u);
  EXPECT_LE(space->free, space->size);
  Result<fileSystemSpace> missing = fileSystemSpaceOf(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "statvfs " + dir.file("missing") + ": No such file or directory");
}

TEST(FileSHA256Hex, StreamsTheWholeFile) {
  ScopedTempDir dir;
  const std::string big(200001, 'a');  // several read buffers and a partial one
  EXPECT_EQ(fileSHA256Hex(dir.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // sha256Hex works on the string in memory, so equal results show that reading in pieces loses or
  // repeats nothing.
  EXPECT_EQ(fileSHA256Hex(dir.write("big", big)).value(), sha256Hex(big));
  Result<std::string> missing = fileSHA256Hex(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing") + ": No such file or directory");
}

// The addresses a download connects to, judged where it connects whatever
// name, encoding or redirect leads there. A hub off the loopback address is
// needed for that, so the test runs itself again inside network and mount
// namespaces of its own (nothing outside them changes): there the hub has an
// address of its own, a "local service" listens on 127.0.0.1, a stand-in
// for the cloud's metadata service on 169.254.169.254, and a private hosts
// file names them.
constexpr const char* kInNamespaceVariable = "TESSEL_TEST_IN_NAMESPACE";

// The outer half: it prepares a hosts file, starts this same binary in new network and mount
// namespaces and judges it by its exit code and output. The checks themselves are in InNamespace.
TEST(DownloadAddresses, JudgedWhereTheDownloadConnects) {
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/sbin/ip", X_OK) != 0) {
    GTEST_SKIP() << "needs root, unshare and ip to make a network namespace";
  }
  ScopedTempDir dir;
  // localhost has an IPv4 and an IPv6 entry, so a download by that name has two addresses to try.
  // The .test names lead to one address each and let the inner test reach an address without
  // writing it in the URL.
  const std::string hosts = dir.write("hosts",
                                      "127.0.0.1 localhost\n::1 localhost\n10.253.0.1 hub.test\n"
                                      "127.0.0.1 svc.test\n169.254.169.254 meta.test\n");
  char self[4096] = {};
  // readlink does not add a terminating NUL. The buffer is zeroed and one byte is held back from
  // the call, so the path always ends properly.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // A dummy interface where the kernel has them; the loopback interface
  // carries the addresses otherwise (they are no loopback addresses all the
  // same).
  const std::string script =
      "set -e; ip link set lo up; dev=lo;"
      " if ip link add tessel0 type dummy 2>/dev/null; then ip link set tessel0 up; dev=tessel0; fi;"
      " ip addr add 10.253.0.1/24 dev $dev; ip addr add 169.254.169.254/16 dev $dev;"
      " mount --bind " + hosts + " /etc/hosts;"
      " exec \"$0\" --gtest_filter=DownloadAddresses.InNamespace";
  // The argument after the script becomes $0 in the shell, which is how the script's exec finds
  // the test binary. Private propagation keeps the bind mount over /etc/hosts inside the
  // namespace. The variable tells the inner test that it may run.
  testing::ChildProcess child({"/usr/bin/unshare", "--net", "--mount", "--propagation", "private", "/bin/sh", "-c",
                               script, self},
                              {std::string(kInNamespaceVariable) + "=1"}, {.InheritEnv = true, .MergeStderr = true});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.waitForExit(milliseconds(60000)), 0) << child.out();
  // The exit code alone is not enough: it is 0 as well when the inner test is skipped or the
  // filter matches nothing. The line asks for one test that really passed.
  EXPECT_THAT(child.out(), HasSubstr("[  PASSED  ] 1 test")) << child.out();
}

// The inner half, which needs the addresses and host names set up by the outer test. In an
// ordinary run of the binary the variable is not set and the test is skipped, since the hubs could
// not listen on those addresses.
TEST(DownloadAddresses, InNamespace) {
  if (std::getenv(kInNamespaceVariable) == nullptr) GTEST_SKIP() << "runs only inside JudgedWhereTheDownloadConnects";
  // The fixture's SetUpTestSuite does not run for this test, and it is in a process of its own, so
  // HTTP has to be initialised here.
  ASSERT_FALSE(initHTTP());
  auto plainHub = [](const char* address) {
    Result<std::unique_ptr<TestHub>> started = TestHub::start({TestHub::Scheme::kHttp, std::nullopt, address});
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  };
  std::unique_ptr<TestHub> hub = plainHub("10.253.0.1"), local = plainHub("127.0.0.1"),
                           metadata = plainHub("169.254.169.254");
  ASSERT_TRUE(hub && local && metadata);
  UpdateSigner signer;
  const std::string content = "the new agent", secret = "the local service's secret";
  hub->setDefault(kFilePath, replyWithStatus(200, content));
  local->setDefault("/secret", replyWithStatus(200, secret));
  metadata->setDefault("/latest", replyWithStatus(200, secret));
  // Pairs a host name with the server's port, so the URL shows a name while the hosts file decides
  // which address it leads to.
  auto at = [](const std::unique_ptr<TestHub>& server, const char* name, const char* path) {
    return "http://" + std::string(name) + ":" + std::to_string(server->port()) + path;
  };
  hub->setDefault("/to-local", HubReply::redirect(302, at(local, "svc.test", "/secret")));

  const std::string loopback = "connection to 127.0.0.1 refused: a loopback address (set KORVA_ALLOW_IP_TARGETS=true)";
  const std::string linkLocal =
      "connection to 169.254.169.254 refused: a link-local address (set KORVA_ALLOW_IP_TARGETS=true)";
  // wantErr is looked for within the message, so a case may give just the part that is certain.
  // wantReached names the one server that may see a request for the file; empty means that none
  // may.
  struct Case {
    const char* name;
    std::string url;
    bool allowIP;
    std::string wantErr;  // empty: prepared
    std::string wantReached;
  } cases[] = {
      {"a name for loopback", at(local, "svc.test", "/secret"), false,
       "Get \"" + at(local, "svc.test", "/secret") + "\": " + loopback, ""},
      // 127.0.0.1 and ::1 both: the error names the last address tried.
      {"localhost", at(local, "localhost", "/secret"), false, "refused: a loopback address", ""},
      {"localhost percent-encoded", at(local, "%6c%6fcalhost", "/secret"), false, "refused: a loopback address", ""},
      {"a redirect to a name for loopback", at(hub, "hub.test", "/to-local"), false,
       "Get \"" + at(local, "svc.test", "/secret") + "\": " + loopback, ""},
      {"link-local", at(metadata, "meta.test", "/latest"), false,
       "Get \"" + at(metadata, "meta.test", "/latest") + "\": " + linkLocal, ""},
      {"a private address", at(hub, "hub.test", kFilePath), false, "", "hub"},
      {"loopback with the flag: the hub hears no digest of it", at(local, "svc.test", "/secret"), true,
       "digest mismatch: expected " + sha256Hex(content), "local"},
      {"link-local with the flag", at(metadata, "meta.test", "/latest"), true,
       "digest mismatch: expected " + sha256Hex(content), "metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTempDir tmp, state;
    FakeOs f;
    f.env.set("TMPDIR", tmp.path());
    f.env.set("KORVA_AGENT_STATE_DIR", state.path());
    Config cfg;
    cfg.Version = "1.0.0";
    cfg.UpdatePublicKey = base64Text(signer.publicKey());
    // The three servers speak plain http. Without this flag each case would be refused for its
    // scheme before an address was looked at.
    cfg.AllowHTTPUpdateDownloads = true;
    cfg.AllowIPTargets = c.allowIP;
    // Unlike the fixture's client, this one takes its options from cfg, so the check at connection
    // time follows the case's allowIP.
    Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(milliseconds(10000), "", httpClientOptionsFor(cfg));
    ASSERT_TRUE(client);
    ReportResponse resp;
    resp.Update.Available = resp.Update.InstallNow = true;
    resp.Update.LatestVersion = "1.0.262";
    resp.Update.DownloadURL = c.url;
    resp.Update.SHA256 = sha256Hex(content);
    resp.Update.Signature = base64Text(signer.sign(sha256Hex(content)));
    const size_t reportsBefore = hub->requests(kStatusPath).size();
    // On the hub only requests for the file are counted, because the hub also receives the reports
    // and serves the redirect. On the other two servers any request at all counts.
    const size_t before[] = {hub->requests(kFilePath).size(), local->requests().size(), metadata->requests().size()};
    prepareOutcome got = prepareUpdate(f.os, **client, at(hub, "hub.test", kStatusPath), cfg, cfg.Version, resp,
                                       std::nullopt);
    const bool reached[] = {hub->requests(kFilePath).size() > before[0], local->requests().size() > before[1],
                            metadata->requests().size() > before[2]};
    EXPECT_EQ(reached[0], c.wantReached == "hub");
    EXPECT_EQ(reached[1], c.wantReached == "local");
    EXPECT_EQ(reached[2], c.wantReached == "metadata");
    if (c.wantErr.empty()) {
      EXPECT_FALSE(got.Err) << got.Err.message();
      continue;
    }
    ASSERT_TRUE(got.Err);
    EXPECT_THAT(got.Err.message(), HasSubstr(c.wantErr));
    std::vector<testing::HubRequest> sent = hub->requests(kStatusPath);
    ASSERT_GT(sent.size(), reportsBefore);
    Result<OrderedJson> last = parseJSON(sent.back().Body, JsonDocument::kWhole);
    ASSERT_TRUE(last);
    // The hub is told exactly the error the caller gets, so whatever that message contains also
    // leaves the machine.
    EXPECT_EQ((*last)["error"].get<std::string>(), got.Err.message());
    for (size_t i = reportsBefore; i < sent.size(); ++i) {
      // With the flag set, the local service's reply is downloaded and hashed. The reports may
      // name the expected digest but not the computed one, which would tell the hub something
      // about the content.
      EXPECT_THAT(sent[i].Body, ::testing::Not(HasSubstr(sha256Hex(secret))));
    }
  }
}

}  // namespace
}  // namespace tessel
