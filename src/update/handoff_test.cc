#include "update/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "support/fake_os.h"
#include "support/hub_client_test.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using testing::HubReply;
using testing::readWholeFile;

constexpr const char* kStatusPath = "/api/report/update-status";

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class HandoffTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  void SetUp() override {
    f.env.set("TMPDIR", tmp.file("tmp"));
    f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
    std::filesystem::create_directory(tmp.file("tmp"));
    exe = tmp.write("opt/release-1.2/agent.bin", "old agent");
    std::filesystem::permissions(exe, std::filesystem::perms(0750));
    f.host.executable = exe;
    Result<testing::HubAndClient> started = testing::startHubWithClient(std::chrono::seconds(10));
    ASSERT_TRUE(started) << started.error().message();
    hub = std::move(started->hub);
    client = started->client;
    cfg.Version = "1.0.0";
    cfg.AgentKey = "HOST-1";
    prepared = {"1.2/rc1", tmp.write("tmp/skarvo-tessel-updates/1.2-rc1-agent", "new agent"), std::string(64, 'a'), {}};
  }

  std::string helperCopy() const { return tmp.file("tmp/skarvo-tessel-helper/1.2-rc1/skarvo-tessel-swap.bin"); }

  // "PROGRAM DIR [ARGS]" per start asked for.
  std::vector<std::string> starts() const {
    std::vector<std::string> out;
    for (const testing::ProcessStart& p : f.processes.starts()) {
      out.push_back(p.program + " " + p.workingDir + " " + listText(p.args));
    }
    return out;
  }

  // "state progress error=... rollback" per report.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const testing::HubRequest& r : hub->requests(kStatusPath)) {
      Result<OrderedJson> body = parseJSON(r.Body, JsonDocument::kWhole);
      std::string line = (*body)["state"].get<std::string>();
      if (body->contains("progress_percent")) line += " " + std::to_string((*body)["progress_percent"].get<int>());
      if (body->contains("error")) line += " error=" + (*body)["error"].get<std::string>();
      line += (*body)["rollback_available"].get<bool>() ? " rollback" : "";
      line += " " + (*body)["current_version"].get<std::string>() + "->" + (*body)["target_version"].get<std::string>();
      out.push_back(line);
    }
    return out;
  }

  testing::ScopedTempDir tmp;
  testing::FakeOs f;  // the real file system; starts recorded, not made
  std::unique_ptr<testing::TestHub> hub;
  std::shared_ptr<HTTPClient> client;
  Config cfg;
  preparedUpdate prepared;
  std::string exe;
};

TEST(RestartArgsTest, Selection) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "null"},
      {{" ", "", "--APPLY-update-helper", " --apply-update-helper\t"}, "[]"},
      {{" -d ", "--apply-update-helper", "x", "--apply-update-helper=1"}, R"([" -d ","x","--apply-update-helper=1"])"},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<std::string>> got = selectRestartArgs(c.args);
    EXPECT_EQ(*encodeJSON(got ? Json(*got) : Json(nullptr)), c.want) << listText(c.args);
  }
}

// The copy lands in TMPDIR/skarvo-tessel-helper/VERSION ("/" made "-") as
// skarvo-tessel-swap plus the target's extension, with the target's mode,
// in directories only we can change; an earlier copy is replaced.
TEST_F(HandoffTest, HelperCopyNamesAndModes) {
  tmp.write("tmp/skarvo-tessel-helper/1.2-rc1/skarvo-tessel-swap.bin", "an earlier copy");
  std::filesystem::permissions(tmp.file("tmp/skarvo-tessel-helper"), std::filesystem::perms(0700));
  std::filesystem::permissions(tmp.file("tmp/skarvo-tessel-helper/1.2-rc1"), std::filesystem::perms(0700));
  Result<std::string> copy = createUpdateHelperExecutable(f.env, f.files, exe, "1.2/rc1");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, helperCopy());
  EXPECT_EQ(readWholeFile(*copy), "old agent");
  EXPECT_EQ(modeOf(*copy), 0750u);

  const std::string plain = tmp.write("opt/release-1.2/agent", "x");
  copy = createUpdateHelperExecutable(f.env, f.files, plain, "2.0");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, tmp.file("tmp/skarvo-tessel-helper/2.0/skarvo-tessel-swap"));
  EXPECT_EQ(modeOf(tmp.file("tmp/skarvo-tessel-helper/2.0")), 0700u);

  // TMPDIR is taken untrimmed.
  f.env.set("TMPDIR", tmp.file("tmp") + " ");
  copy = createUpdateHelperExecutable(f.env, f.files, plain, "2.0");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, tmp.file("tmp /skarvo-tessel-helper/2.0/skarvo-tessel-swap"));
  f.env.unset("TMPDIR");
  EXPECT_EQ(updateHelpersDir(f.env), "/tmp/skarvo-tessel-helper");
}

// A helpers directory that others could change is refused with the reason;
// the handoff then starts the target itself and says so in the log.
TEST_F(HandoffTest, UnsafeHelpersDirectoryFallsBackToTarget) {
  struct Case {
    std::function<void()> plant;
    std::string why;
  } cases[] = {
      {[&] { std::filesystem::create_directory_symlink(tmp.file("elsewhere"), tmp.file("tmp/skarvo-tessel-helper")); },
       "is a symbolic link"},
      {[&] {
         std::filesystem::create_directory(tmp.file("tmp/skarvo-tessel-helper"));
         std::filesystem::permissions(tmp.file("tmp/skarvo-tessel-helper"), std::filesystem::perms(0777));
       },
       "writable by others"},
      {[&] {
         std::filesystem::create_directories(tmp.file("tmp/skarvo-tessel-helper/1.2-rc1"));
         std::filesystem::permissions(tmp.file("tmp/skarvo-tessel-helper"), std::filesystem::perms(0700));
         std::filesystem::permissions(tmp.file("tmp/skarvo-tessel-helper/1.2-rc1"), std::filesystem::perms(0770));
       },
       "writable by its group"},
  };
  std::filesystem::create_directory(tmp.file("elsewhere"));
  for (const Case& c : cases) {
    std::filesystem::remove_all(tmp.file("tmp/skarvo-tessel-helper"));
    c.plant();
    const size_t before = starts().size();
    ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
    ASSERT_EQ(starts().size(), before + 1);
    EXPECT_EQ(starts().back().rfind(exe + " ", 0), 0u) << starts().back();
    std::vector<std::string> log = testing::logMessages(f.os);
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[2].rfind("createUpdateHelperExecutable failed: not a private directory ", 0), 0u) << log[2];
    EXPECT_NE(log[2].find(": " + c.why + " (falling back to current executable)"), std::string::npos) << log[2];
    EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/1.2-rc1")));
  }
  // An unusable TMPDIR (a file) falls back the same way.
  f.env.set("TMPDIR", tmp.write("not-a-dir", ""));
  ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
  EXPECT_EQ(starts().back().rfind(exe + " ", 0), 0u) << starts().back();
}

// The helper gets exactly its 15 arguments, the target with links resolved;
// the log starts afresh with the handoff and every line is the parent's, or
// the start's own ("spawn").
TEST_F(HandoffTest, LaunchArgumentsAndLog) {
  std::filesystem::create_symlink(exe, tmp.file("agent-link"));
  f.host.executable = tmp.file("agent-link");
  updateLog(f.os, "parent", "installPreparedUpdate called; written before the handoff");
  ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
  std::optional<std::vector<std::string>> restart = currentRestartArgs();
  const std::string restartJSON = *encodeJSON(restart ? Json(*restart) : Json(nullptr));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(f.processes.starts()[0].args,
            (std::vector<std::string>{"--apply-update-helper", "--target", exe, "--source", prepared.filePath,
                                      "--current-version", "1.0.0", "--target-version", "1.2/rc1", "--status-endpoint",
                                      hub->url(kStatusPath), "--working-dir", std::filesystem::current_path().string(),
                                      "--restart-args-json", restartJSON}));
  EXPECT_EQ(starts()[0].rfind(helperCopy() + " " + std::filesystem::current_path().string() + " ", 0), 0u);
  EXPECT_EQ(testing::logMessages(f.os, "parent"),
            (std::vector<std::string>{"=== launchUpdateHelper START === target version=1.2/rc1 "
                                      "prepared.file=1.2-rc1-agent",
                                      "currentExecutable=agent-link", "about to spawn helper: skarvo-tessel-swap.bin",
                                      "helper spawned; parent will now exit and release file locks"}));
  std::string raw = readWholeFile(updateLogPath(f.os));
  EXPECT_EQ(raw.find("installPreparedUpdate called"), std::string::npos);
  for (size_t at = 0; (at = raw.find("\n[", at)) != std::string::npos; ++at) {
    const std::string tag = raw.substr(raw.find("] [", at) + 3, 7);
    EXPECT_TRUE(tag == "parent]" || tag == "spawn] ") << tag;
  }
  EXPECT_EQ(testing::logMessages(f.os, "spawn").size(), 17u);  // the program line, 15 arguments, the pid
}

// The handoff ends in the sentinel when the helper runs, sends nothing more
// when "installing" is lost, and reports the launch error when the helper
// cannot start.
TEST_F(HandoffTest, InstallOutcomes) {
  const std::string endpoint = hub->url(kStatusPath);
  Error err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
  EXPECT_TRUE(is(wrap("update step", err), errUpdateHandoffStarted)) << err.message();
  EXPECT_EQ(err.message(), "update handoff started");
  EXPECT_EQ(reports(), (std::vector<std::string>{"installing 100 1.0.0->1.2/rc1"}));

  f.processes.failOn("", EACCES);
  err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
  const std::string denied = "start " + helperCopy() + ": Permission denied";
  EXPECT_EQ(err.message(), denied);
  EXPECT_FALSE(is(err, errUpdateHandoffStarted));
  EXPECT_EQ(reports(), (std::vector<std::string>{"installing 100 1.0.0->1.2/rc1", "installing 100 1.0.0->1.2/rc1",
                                                 "failed error=" + denied + " 1.0.0->1.2/rc1"}));
  EXPECT_EQ(testing::logMessages(f.os).back(), "startDetachedProcess FAILED: " + err.message());

  // A 500 still counts as delivered; no answer at all stops the handoff.
  hub->setDefault(kStatusPath, HubReply::json("", 500));
  EXPECT_TRUE(is(installPreparedUpdate(f.os, *client, endpoint, cfg, prepared), errUpdateHandoffStarted));
  const size_t before = starts().size();
  hub->stop();
  err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
  EXPECT_TRUE(err);
  EXPECT_FALSE(is(err, errUpdateHandoffStarted));
  EXPECT_EQ(starts().size(), before);
}

}  // namespace
}  // namespace tessel
