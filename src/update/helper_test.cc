#include "update/helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "hub/http_client.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/scoped_setenv.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using testing::FakeFiles;
using testing::FakeOs;
using testing::FileOp;
using Strings = std::vector<std::string>;

constexpr const char* kStatusPath = "/api/report/update-status";

// The text of the fakes' failure of `what` with err.
std::string failText(const std::string& what, int err) { return errnoError(what, err).message(); }

// Reports the hub got, "state error=..." each; every one must offer rollback.
Strings reportsOf(const testing::TestHub& hub) {
  Strings out;
  for (const testing::HubRequest& r : hub.requests(kStatusPath)) {
    Result<OrderedJson> body = parseJSON(r.Body, JsonDocument::kWhole);
    std::string line = (*body)["state"].get<std::string>();
    if (body->contains("error")) line += " error=" + (*body)["error"].get<std::string>();
    EXPECT_TRUE((*body)["rollback_available"].get<bool>()) << r.Body;
    EXPECT_EQ((*body)["current_version"], "1.0.0");
    EXPECT_EQ((*body)["target_version"], "2.0.0");
    out.push_back(line);
  }
  return out;
}

class HelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  void SetUp() override {
    Result<std::unique_ptr<testing::TestHub>> started = testing::TestHub::start();
    ASSERT_TRUE(started) << started.error().message();
    hub = std::move(*started);
    configure(f);
  }

  // Points fake at the hub and the state folder; its file calls touch nothing
  // (the paths are made up).
  void configure(FakeOs& fake) {
    fake.files.touchNothing();
    fake.env.set("KORVA_HUB_URL", "https://hub.test");
    fake.env.set("KORVA_AGENT_KEY", "HOST-4C4C4544");
    fake.env.set("KORVA_AGENT_CA_CERT_FILE", hub->caCertFile());
    fake.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  }

  Strings args() const {
    return {"--target",
            "/opt/t",
            "--source",
            "/tmp/s",
            "--current-version",
            "1.0.0",
            "--target-version",
            "2.0.0",
            "--status-endpoint",
            hub->url(kStatusPath),
            "--working-dir",
            "/w",
            "--restart-args-json",
            R"(["-d"])"};
  }
  int run(const Strings& a) { return runUpdateHelper(f.os, BuildSettings{}, a); }

  testing::ScopedTempDir tmp;
  FakeOs f;
  std::unique_ptr<testing::TestHub> hub;
};

// The retries: at once, then 300, 350, ... 750, 750 ms apart, giving up on
// the first failure seen after 120 s; an old backup is removed first.
TEST_F(HelperTest, MoveRetryScheduleAndDeadline) {
  const std::string busy = failText("rename /t to /t.bak", ETXTBSY);
  f.files.failOn(FileOp::kRename, "/t", ETXTBSY, FakeFiles::kAlways);
  Error err = moveCurrentExecutableToBackup(f.clock, f.files, "/t", "/t.bak", std::chrono::seconds(120));
  EXPECT_EQ(err.message(), "timed out moving current executable to backup: " + busy);
  std::vector<milliseconds> sleeps = f.clock.sleeps();
  ASSERT_GT(sleeps.size(), 12u);
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i], milliseconds(std::min<int>(300 + 50 * static_cast<int>(i), 750))) << i;
  }
  milliseconds total{0};
  for (milliseconds s : sleeps) total += s;
  EXPECT_GT(total, std::chrono::seconds(120));
  EXPECT_LE(total - sleeps.back(), std::chrono::seconds(120));
  Strings calls = f.journal.lines();
  EXPECT_EQ(calls.front(), "remove /t.bak");
  EXPECT_EQ(calls.size(), sleeps.size() + 2);  // the removal, then one rename more than sleeps

  // Released after three tries: no further wait.
  FakeOs released;
  released.files.touchNothing();
  released.files.failOn(FileOp::kRename, "/t", ETXTBSY, 3);
  released.files.failOn(FileOp::kRemove, "/t.bak", ENOENT);
  EXPECT_FALSE(
      moveCurrentExecutableToBackup(released.clock, released.files, "/t", "/t.bak", std::chrono::seconds(120)));
  EXPECT_EQ(released.clock.sleeps(),
            (std::vector<milliseconds>{milliseconds(300), milliseconds(350), milliseconds(400)}));
}

// The success path, line by line.
TEST_F(HelperTest, SuccessSequence) {
  EXPECT_EQ(run(args()), 0);
  EXPECT_EQ(f.journal.lines(),
            (Strings{"remove /opt/t.bak", "rename /opt/t /opt/t.bak", "stat /opt/t.bak", "stat /tmp/s",
                     "copy /tmp/s /opt/t 0755", "start /opt/t /w [-d]", "remove /tmp/s"}));
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "restarting", "succeeded"}));
  EXPECT_EQ(f.clock.sleeps(), (std::vector<milliseconds>{milliseconds(3000)}));
  std::string argsText =
      "[--target /opt/t --source /tmp/s --current-version 1.0.0 --target-version 2.0.0 "
      "--status-endpoint [redacted-url] --working-dir /w --restart-args-json [\"-d\"]]";
  Strings log = testing::logMessages(f.os, "helper");  // the start's own lines are "spawn"
  EXPECT_EQ(log, (Strings{"=== runUpdateHelper START (args=" + argsText + ") ===",
                          "parsed config: target=t source=s current=1.0.0 target-version=2.0.0 "
                          "statusEndpoint=[redacted-url] workingDir=w",
                          "loadConfig OK: hubURL=[redacted] [redacted] agentKey=[redacted] HOS...544",
                          "backupPath=/opt/t.bak", "waiting 3s for parent to fully exit before rename attempt",
                          "about to rename target -> backup (this will block until parent releases the lock, up to "
                          "120s)",
                          "rename target -> backup OK", "copying source -> target", "copy source -> target OK",
                          "starting replacement process", "replacement process started OK",
                          "=== runUpdateHelper SUCCESS ==="}));
}

// A set-id bit on the old executable is not carried over to the new one.
TEST_F(HelperTest, NewExecutableNeverGetsSetIdBits) {
  f.files.touchNothing(04755);
  EXPECT_EQ(run(args()), 0);
  Strings calls = f.journal.lines();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "copy /tmp/s /opt/t 0755"), calls.end());
}

// Each failure path: what was done (and so what is left on disk), the
// reports with their joint texts, the status.
TEST_F(HelperTest, FailurePaths) {
  const std::string busy = failText("rename /opt/t to /opt/t.bak", ETXTBSY);
  const std::string moveErr = "timed out moving current executable to backup: " + busy;
  const std::string backupStatErr = failText("stat /opt/t.bak", EACCES);
  const std::string sourceStatErr = failText("stat /tmp/s", EACCES);
  const std::string copyErr = failText("open /tmp/s", ENOSPC);
  const std::string startErr = failText("start /opt/t", ENOEXEC);
  const std::string restoreErr = failText("rename /opt/t.bak to /opt/t", EROFS);
  const std::string start = "start /opt/t /w [-d]";
  const Strings moved = {"remove /opt/t.bak", "rename /opt/t /opt/t.bak"};
  auto plus = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Strings restored = {"remove /opt/t", "stat /opt/t.bak", "rename /opt/t.bak /opt/t"};
  const int kAlways = FakeFiles::kAlways;
  struct Case {
    const char* name;
    std::function<void(FakeOs&)> script;
    Strings calls;
    Strings reports;
    std::string lastLog;
  } cases[] = {
      {"move fails, old agent restarted",
       [&](FakeOs& o) { o.files.failOn(FileOp::kRename, "/opt/t", ETXTBSY, kAlways); },
       {},
       {"installing", "failed error=" + moveErr},
       "restart of original after move-fail OK"},
      {"move fails, restart fails",
       [&](FakeOs& o) {
         o.files.failOn(FileOp::kRename, "/opt/t", ETXTBSY, kAlways);
         o.processes.failOn("/opt/t", ENOEXEC, kAlways);
       },
       {},
       {"installing", "failed error=" + moveErr + "; restart failed: " + startErr},
       "restart of original after move-fail ALSO FAILED: " + startErr},
      {"backup status fails",
       [&](FakeOs& o) { o.files.failOn(FileOp::kStat, "/opt/t.bak", EACCES, 1); },
       plus(plus(moved, {"stat /opt/t.bak"}), plus(restored, {start})),
       {"installing", "rolled_back error=" + backupStatErr},
       "restart after rollback OK"},
      {"source status fails",
       [&](FakeOs& o) { o.files.failOn(FileOp::kStat, "/tmp/s", EACCES, kAlways); },
       plus(plus(moved, {"stat /opt/t.bak", "stat /tmp/s"}), plus(restored, {start})),
       {"installing", "rolled_back error=" + sourceStatErr},
       "restart after rollback OK"},
      {"copy fails, restored",
       [&](FakeOs& o) { o.files.failOn(FileOp::kCopy, "/tmp/s", ENOSPC, kAlways); },
       plus(plus(moved, {"stat /opt/t.bak", "stat /tmp/s", "copy /tmp/s /opt/t 0755"}), plus(restored, {start})),
       {"installing", "rolled_back error=" + copyErr},
       "restart after rollback OK"},
      {"copy fails, restore fails",
       [&](FakeOs& o) {
         o.files.failOn(FileOp::kCopy, "/tmp/s", ENOSPC, kAlways);
         o.files.failOn(FileOp::kRename, "/opt/t.bak", EROFS, kAlways);
       },
       plus(plus(moved, {"stat /opt/t.bak", "stat /tmp/s", "copy /tmp/s /opt/t 0755"}), restored),
       {"installing", "failed error=" + copyErr + "; restore failed: " + restoreErr},
       "restoreBackup ALSO FAILED: " + restoreErr},
      {"start fails, rollback restart OK",
       [&](FakeOs& o) { o.processes.failOn("/opt/t", ENOEXEC, 1); },
       plus(plus(moved, {"stat /opt/t.bak", "stat /tmp/s", "copy /tmp/s /opt/t 0755", start}), plus(restored, {start})),
       {"installing", "restarting", "rolled_back error=" + startErr},
       "restart after rollback OK"},
      {"start fails, rollback restart fails",
       [&](FakeOs& o) { o.processes.failOn("/opt/t", ENOEXEC, kAlways); },
       plus(plus(moved, {"stat /opt/t.bak", "stat /tmp/s", "copy /tmp/s /opt/t 0755", start}), plus(restored, {start})),
       {"installing", "restarting", "failed error=" + startErr + "; rollback restart failed: " + startErr},
       "restart after rollback FAILED: " + startErr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<testing::TestHub>> fresh = testing::TestHub::start();
    ASSERT_TRUE(fresh);
    hub = std::move(*fresh);
    FakeOs fake;
    configure(fake);
    c.script(fake);
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), 1);
    Strings calls = fake.journal.lines();
    if (c.calls.empty()) {
      EXPECT_EQ(calls.back(), start);  // after the move's retries; nothing restored
    } else {
      EXPECT_EQ(calls, c.calls);
    }
    EXPECT_EQ(reportsOf(*hub), c.reports);
    EXPECT_EQ(testing::logMessages(fake.os).back(), c.lastLog);
  }
}

// Failures before the configuration is loaded and the client made end with
// status 1 and no report at all.
TEST_F(HelperTest, EarlyFailuresSendNothing) {
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(testing::logMessages(f.os).back(), "parseUpdateHelperConfig FAILED: target path missing");
  f.env.set("KORVA_HUB_URL", "ftp://hub.test");
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(testing::logMessages(f.os).back().rfind("loadConfig FAILED: invalid KORVA_HUB_URL: ", 0), 0u);
  f.env.set("KORVA_HUB_URL", "https://hub.test");
  f.env.set("KORVA_AGENT_CA_CERT_FILE", tmp.file("missing.pem"));
  EXPECT_EQ(run(args()), 1);
  EXPECT_EQ(testing::logMessages(f.os).back().rfind("newHTTPClient FAILED: ", 0), 0u);
  EXPECT_TRUE(f.journal.lines().empty());
  EXPECT_TRUE(hub->requests().empty());
}

// The swap for real, on copies in a temporary directory, with a stand-in
// "systemctl" first on PATH that writes down how it was called. The settings
// are those the packaged unit gives the agent, so the restart must name the
// unit itself.
class HelperSwapTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    f.env.set("KORVA_AGENT_RESTART_MODE", "systemd");
    f.env.set("KORVA_AGENT_SERVICE_NAME", "skarvo-tessel.service");
    target = tmp.write("opt/skarvo-tessel", "old agent");
    std::filesystem::permissions(target, std::filesystem::perms(0750));
    tmp.write("opt/skarvo-tessel.bak", "a backup from an earlier update");
    source = tmp.write("dl/2.0.0-agent", "new agent");
    std::filesystem::permissions(source, std::filesystem::perms(0600));
    std::string systemctl =
        tmp.write("bin/systemctl", "#!/bin/sh\necho \"$@\" > '" + tmp.file("systemctl.args") + "'\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms(0755));
  }

  int swap() {
    testing::ScopedSetenv path("PATH", tmp.file("bin") + ":/usr/bin:/bin");
    // The real file system and starts; the fake clock skips the waits.
    Os real{f.env, f.host, f.clock, realOs().files, realOs().processes};
    int status = runUpdateHelper(real, BuildSettings{},
                                 {"--target", target, "--source", source, "--current-version", "1.0.0",
                                  "--target-version", "2.0.0", "--status-endpoint", hub->url(kStatusPath)});
    // The stand-in runs detached; its record shows that it was started.
    for (int i = 0; i < 1000 && !std::filesystem::exists(tmp.file("systemctl.args")); ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return status;
  }

  mode_t modeOf(const std::string& path) const {
    return static_cast<mode_t>(std::filesystem::status(path).permissions()) & 0777;
  }

  std::string target, source;
};

// Success: the new executable at the target with the old one's mode, the
// old one in ".bak" (the stale backup gone), the download removed.
TEST_F(HelperSwapTest, SuccessLeavesNewTargetOldBackupNoDownload) {
  EXPECT_EQ(swap(), 0);
  EXPECT_EQ(testing::readWholeFile(target), "new agent");
  EXPECT_EQ(modeOf(target), 0750u);
  EXPECT_EQ(testing::readWholeFile(target + ".bak"), "old agent");
  EXPECT_FALSE(std::filesystem::exists(source));
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
  EXPECT_EQ(testing::readWholeFile(tmp.file("systemctl.args")), "restart skarvo-tessel.service\n");
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "restarting", "succeeded"}));
}

// A copy that fails puts the old executable back, restarts it and reports
// "rolled_back"; the download stays.
TEST_F(HelperSwapTest, CopyFailureRollsBack) {
  std::filesystem::remove(source);
  std::filesystem::create_directory(source);
  EXPECT_EQ(swap(), 1);
  EXPECT_EQ(testing::readWholeFile(target), "old agent");
  EXPECT_EQ(modeOf(target), 0750u);
  EXPECT_FALSE(std::filesystem::exists(target + ".bak"));
  EXPECT_FALSE(std::filesystem::exists(target + ".part"));
  EXPECT_TRUE(std::filesystem::is_directory(source));
  EXPECT_EQ(testing::readWholeFile(tmp.file("systemctl.args")), "restart skarvo-tessel.service\n");
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "rolled_back error=read " + source + ": Is a directory"}));
}

// A hub that cannot be reached changes nothing in the swap.
TEST_F(HelperSwapTest, HubDownChangesNothing) {
  hub->stop();
  EXPECT_EQ(swap(), 0);
  EXPECT_EQ(testing::readWholeFile(target), "new agent");
  EXPECT_EQ(testing::readWholeFile(target + ".bak"), "old agent");
  EXPECT_FALSE(std::filesystem::exists(source));
  Strings log = testing::logMessages(f.os);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("error (non-fatal): ") != std::string::npos; }),
            2);
  EXPECT_EQ(log.back(), "=== runUpdateHelper SUCCESS ===");
}

}  // namespace
}  // namespace tessel
