// The self-update end to end: the real agent, run from a copy in a scratch
// directory, updated by the real helper to skarvo-tessel-next from the test
// hub, and restarted (or rolled back) for real. The built executable is never
// run from its own place here and never replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/self_update_rig.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::pathExists;
using testing::readWholeFile;
using testing::SelfUpdateRig;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  return names;
}

std::string cmdlineOf(pid_t pid) {
  std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

class SelfUpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()) << rig.error(); }

  // The agent's output so far, for failure messages.
  std::string outputs() { return rig.agent().out() + rig.agent().err() + "\nlog:\n" + readWholeFile(rig.logPath()); }

  SelfUpdateRig rig;
  const std::string oldBytes = readWholeFile(TESSEL_AGENT_EXE);
};

// Announced with install now: downloaded, verified, handed off; the helper
// swaps the file and starts the new version with the old arguments, which
// reports its start and heartbeats; the old file stays at ".bak".
TEST_F(SelfUpdateEndToEnd, SucceedsInExecMode) {
  rig.startAgent({"--restart-arg-e2e"});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  EXPECT_THAT(rig.agent().out(),
              HasSubstr(" | status reported: checking | prepared: ready | updater handoff started\n"));
  // The handoff ends the agent before any metrics document or exit report.
  EXPECT_TRUE(rig.agent().out().ends_with(" | updater handoff started\n")) << outputs();

  ASSERT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 30s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 2u) << outputs();  // the helper, then the new agent
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 0) << "helper status";

  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "succeeded"));
  for (const testing::SeenRequest& r : rig.reports()) EXPECT_EQ(r.Version, rig.oldVersion()) << r.State;
  EXPECT_TRUE(rig.waitFor(
      [&](const testing::SeenRequest& r) { return r.Path == "/api/report/startup" && r.Version == rig.newVersion(); },
      10s));

  EXPECT_EQ(readWholeFile(rig.target()), readWholeFile(TESSEL_NEXT_AGENT_EXE));
  EXPECT_EQ(readWholeFile(rig.target() + ".bak"), oldBytes);
  struct stat st;
  ASSERT_EQ(::stat(rig.target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(filesIn(rig.downloadsDir()), ::testing::IsEmpty());

  std::vector<pid_t> marked = rig.markedProcesses();
  ASSERT_EQ(marked, std::vector<pid_t>{started[1]});
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(marked[0]) + "/exe"), rig.target());
  EXPECT_EQ(cmdlineOf(marked[0]), rig.target() + " --restart-arg-e2e ");
  // Stopped like any agent: it reports its exit at the new version.
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
  EXPECT_TRUE(rig.waitFor([&](const testing::SeenRequest& r) { return r.Path == "/api/report/exit"; }, 5s));
}

// A failure after the move (the download vanished during the helper's
// pause): the old file goes back, the old agent is started again and
// heartbeats, and the hub hears "rolled_back".
TEST_F(SelfUpdateEndToEnd, FailureAfterTheMoveRollsBack) {
  rig.startAgent({});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  // The helper waits 3 s before it touches the files.
  std::vector<std::string> downloads = filesIn(rig.downloadsDir());
  ASSERT_EQ(downloads.size(), 1u);
  std::filesystem::remove(rig.downloadsDir() + "/" + downloads[0]);

  ASSERT_TRUE(rig.waitForReport("rolled_back", 30s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 2u) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 1) << "helper status";
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "rolled_back"));
  testing::SeenRequest last = rig.reports().back();
  EXPECT_EQ(last.Error, "stat " + rig.downloadsDir() + "/" + downloads[0] + ": No such file or directory");
  EXPECT_TRUE(last.Rollback);

  EXPECT_EQ(readWholeFile(rig.target()), oldBytes);
  EXPECT_FALSE(pathExists(rig.target() + ".bak"));
  // The old agent runs again, from the restored file: a second start, and
  // heartbeats after the rollback.
  ASSERT_TRUE(rig.waitFor(
      [&](const testing::SeenRequest& r) {
        return r.Path == "/api/report" && r.Version == rig.oldVersion() && r.At > last.At;
      },
      10s));
  EXPECT_TRUE(rig.waitFor(
      [&](const testing::SeenRequest& r) { return r.Path == "/api/report/startup" && r.At > last.At; }, 10s));
  EXPECT_EQ(rig.markedProcesses(), std::vector<pid_t>{started[1]});
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

// A restart that cannot start (systemd mode, no systemctl anywhere on PATH):
// the swap is undone, the old agent's restart fails the same way, and the
// helper reports "failed" with both errors and ends with status 1. The old
// file is back in place for the service manager to start.
TEST_F(SelfUpdateEndToEnd, RestartFailureEndsFailedWithTheOldFileBack) {
  rig.startAgent({}, {"KORVA_AGENT_RESTART_MODE=systemd", "KORVA_AGENT_SERVICE_NAME=skarvo-tessel.service",
                      "PATH=" + rig.dir().file("nopath")});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForReport("failed", 30s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 1u) << outputs();  // only the helper
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 1) << "helper status";
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "failed"));
  EXPECT_THAT(rig.reports().back().Error, HasSubstr("; rollback restart failed: "));
  EXPECT_EQ(readWholeFile(rig.target()), oldBytes);
  EXPECT_FALSE(pathExists(rig.target() + ".bak"));
  EXPECT_THAT(rig.markedProcesses(), ::testing::IsEmpty());
}

// The hub does not answer the "installing" report: no helper, the agent
// goes on; the next announcement installs from the prepared file.
TEST_F(SelfUpdateEndToEnd, UnansweredInstallingReportIsTriedAgain) {
  rig.setRefuseInstalling(true);
  rig.startAgent({});
  ASSERT_TRUE(rig.agent().waitForOutput(" | install failed: ", 60s)) << outputs();
  rig.setRefuseInstalling(false);
  EXPECT_TRUE(rig.startedPids().empty());
  EXPECT_FALSE(pathExists(rig.target() + ".bak"));
  // The next heartbeat comes after the 10-second interval.
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  EXPECT_THAT(rig.agent().out(), HasSubstr(" | prepared-cache: ready | updater handoff started\n"));
  EXPECT_EQ(rig.hub().requests(SelfUpdateRig::kFilePath).size(), 1u);
  ASSERT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 30s)) << outputs();
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

}  // namespace
}  // namespace tessel
