/*
 * Runs loadOrMakeCertificates against a temporary state directory and judges the result both by
 * the files on disk and by a real HTTPS request. The trust check starts a HubServer with the set
 * under test and posts to it through an HTTP client that is given only a CA file, so certificate,
 * key and authority must all fit. The tests cover reuse of a good set, replacement of a bad one,
 * and refusal of an unsuitable directory. The fixture calls initHTTP once before the first test.
 */
#include "devhub/certificates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "devhub/http_server.h"
#include "hub/http_client.h"
#include "support/temp_dir.h"

namespace tessel::devhub {
namespace {

using tessel::testing::readWholeFile;
using tessel::testing::ScopedTempDir;
using ::testing::HasSubstr;

// Whether an agent trusting caFile reaches a hub serving certs.
bool agentTrusts(const HubCertificates& certs, const std::string& caFile) {
  HubServer::Options options;
  options.tls = {certs.ServerCert, certs.ServerKey};
  options.handler = [](const HubRequest&) { return HubReply::json("{}"); };
  Result<std::unique_ptr<HubServer>> server = HubServer::start(std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  if (!server) return false;
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(std::chrono::seconds(10), caFile);
  EXPECT_TRUE(client) << client.error().message();
  if (!client) return false;
  // Connects by name rather than by address, so the server certificate must also cover localhost.
  // The port comes from the running server.
  std::string url = "https://localhost:" + std::to_string((*server)->port()) + "/api/report";
  Result<HTTPResponse> reply = postJSON(**client, url, Json::object(), "");
  // A failed handshake gives false here instead of a test failure, which leaves the verdict to the
  // caller.
  return reply && reply->StatusCode == 200;
}

// Keeps the permission bits together with setuid, setgid and sticky. When stat fails, the zeroed
// struct gives 0, which matches neither 0700 nor 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class CertificatesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }
  ScopedTempDir dir_;
  // Declared after dir_ because its initializer uses dir_, and members are initialised in
  // declaration order.
  std::string state_ = dir_.file("state/devhub");
};

// An agent's CA file must stay good across hub restarts, so the second start
// reuses the set; only the owner can read the key.
TEST_F(CertificatesTest, ASetIsMadeOnceAndReusedAcrossRestarts) {
  Result<StoredCertificates> first = loadOrMakeCertificates(state_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Made);
  EXPECT_EQ(first->CACertFile, state_ + "/ca.pem");
  EXPECT_EQ(readWholeFile(first->CACertFile), first->Certificates.CACert);
  EXPECT_EQ(modeOf(state_), 0700u);
  EXPECT_EQ(modeOf(state_ + "/server.key"), 0600u);
  EXPECT_TRUE(agentTrusts(first->Certificates, first->CACertFile));

  Result<StoredCertificates> second = loadOrMakeCertificates(state_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Made);
  EXPECT_EQ(second->Certificates.CACert, first->Certificates.CACert);
  EXPECT_EQ(second->Certificates.ServerKey, first->Certificates.ServerKey);
  // Trust is tested with the CA file path from the first start, as an agent configured back then
  // would hold it.
  EXPECT_TRUE(agentTrusts(second->Certificates, first->CACertFile));
  EXPECT_FALSE(std::filesystem::exists(state_ + "/ca.pem.part"));
}

// A set that no longer belongs together, or runs out, is replaced whole, and
// the new CA file works.
TEST_F(CertificatesTest, ASetThatDoesNotFitIsReplaced) {
  // 48 hours passes the one-day minimum, so files from this set are rejected only because they do
  // not match the others. The next set has one hour left and is too short.
  Result<HubCertificates> other = makeHubCertificates("Other CA", std::chrono::hours(48));
  Result<HubCertificates> expiring = makeHubCertificates("Expiring CA", std::chrono::hours(1));
  ASSERT_TRUE(other && expiring);
  auto write = [this](const std::string& name, const std::string& text) {
    std::filesystem::remove(state_ + "/" + name);
    std::ofstream(state_ + "/" + name) << text;
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
  } cases[] = {
      {"key missing", [&] { std::filesystem::remove(state_ + "/server.key"); }},
      {"key of another set", [&] { write("server.key", other->ServerKey); }},
      {"authority of another set", [&] { write("ca.pem", other->CACert); }},
      {"not PEM", [&] { write("server.pem", "hello"); }},
      {"expires within a day",
       [&] {
         // All three files come from one set and fit together, so the remaining hour is the only
         // ground for replacement.
         write("ca.pem", expiring->CACert);
         write("server.pem", expiring->ServerCert);
         write("server.key", expiring->ServerKey);
       }},
  };
  for (const Case& c : cases) {
    // Each round starts from a complete set, so one kind of damage is tested at a time.
    ASSERT_TRUE(loadOrMakeCertificates(state_)) << c.name;
    c.damage();
    Result<StoredCertificates> stored = loadOrMakeCertificates(state_);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error().message();
    EXPECT_TRUE(stored->Made) << c.name;
    EXPECT_EQ(readWholeFile(stored->CACertFile), stored->Certificates.CACert) << c.name;
    EXPECT_TRUE(agentTrusts(stored->Certificates, stored->CACertFile)) << c.name;
  }
}

// Whoever can write to the state directory could swap the authority that
// agents trust; such a directory is refused and nothing is written into it.
TEST_F(CertificatesTest, AStateDirectoryOthersCanWriteIsRefused) {
  std::filesystem::create_directories(state_);
  struct Case {
    std::string dir;
    mode_t mode;
    std::string error;
  } cases[] = {
      {state_, 0777, "writable by others"},
      {state_, 0770, "writable by others"},
      {"relative/dir", 0700, "not an absolute path"},
  };
  for (const Case& c : cases) {
    ::chmod(state_.c_str(), c.mode);
    // The chmod above works on state_ even for the relative path. That case uses 0700, so its
    // refusal must come from the path and not from the mode.
    Result<StoredCertificates> stored = loadOrMakeCertificates(c.dir);
    ASSERT_FALSE(stored) << c.dir;
    EXPECT_THAT(stored.error().message(), HasSubstr(c.error)) << c.dir;
    EXPECT_FALSE(std::filesystem::exists(state_ + "/ca.pem")) << c.dir;
  }
  ::chmod(state_.c_str(), 0700);
  std::ofstream(dir_.file("file")) << "x";
  Result<StoredCertificates> onFile = loadOrMakeCertificates(dir_.file("file"));
  ASSERT_FALSE(onFile);
  EXPECT_THAT(onFile.error().message(), HasSubstr("not a directory"));
}

}  // namespace
}  // namespace tessel::devhub
