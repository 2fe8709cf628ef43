// The self-update end to end: the real agent, run from a copy in a scratch
// directory, updated by the real helper to skarvo-tessel-next (or a payload
// of the test's) from the test hub, watched for the rig's short health
// window (and, in the health table, a short probation), and kept, rolled
// back or left for the service manager for real.
// The built executable is never run from its own place here and never
// replaced.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/os.h"
#include "support/child_process.h"
#include "support/self_update_rig.h"
#include "support/systemctl_stand_in.h"
#include "support/temp_dir.h"
#include "update/failed_updates.h"  // kFailedUpdatesFileName
#include "update/helper.h"          // kUnitShowProperties

namespace tessel {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::fileBytes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::pathExists;
using testing::readWholeFile;
using testing::SeenRequest;
using testing::SelfUpdateRig;
using testing::SystemctlStandIn;

constexpr auto kWindow = std::chrono::seconds(SelfUpdateRig::kHealthSeconds);

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) names.push_back(entry.path().filename());
  return names;
}

// Everything but directories below dir, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory()) names.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  return names;
}

// Whether process pid is gone or a zombie.
bool processEnded(pid_t pid) {
  std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

std::string cmdlineOf(pid_t pid) {
  std::string text = readWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// The first report in the given state (a helper's when fromHelper), if any.
std::optional<SeenRequest> reportIn(const std::vector<SeenRequest>& reports, const std::string& state,
                                    bool fromHelper) {
  for (const SeenRequest& r : reports) {
    if (r.State == state && r.Rollback == fromHelper) return r;
  }
  return std::nullopt;
}

class SelfUpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()) << rig.error(); }

  // The agent's output so far, for failure messages.
  std::string outputs() { return rig.agent().out() + rig.agent().err() + "\nlog:\n" + readWholeFile(rig.logPath()); }

  // A heartbeat of version that reached the hub after the moment.
  bool heartbeatAfter(const std::string& version, std::chrono::steady_clock::time_point after) {
    return rig.waitFor(
        [&](const SeenRequest& r) { return r.Path == "/api/report" && r.Version == version && r.At > after; }, 20s);
  }

  SelfUpdateRig rig;
  const std::string oldBytes = fileBytes(TESSEL_AGENT_EXE);
  const std::string newBytes = fileBytes(TESSEL_NEXT_AGENT_EXE);
};

// Announced with install now: downloaded, verified, staged, handed off; the
// helper swaps the file and starts the new version with the old arguments,
// which reports its start and heartbeats; "succeeded" comes only once the
// health window has passed. The old file stays at ".bak"; the download, the
// staged file and the helper's copy are gone.
TEST_F(SelfUpdateEndToEnd, SucceedsInExecModeAfterTheHealthWindow) {
  rig.startAgent({"--restart-arg-e2e"});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  EXPECT_THAT(rig.agent().out(),
              HasSubstr(" | status reported: checking | prepared: ready | updater handoff started\n"));
  // The handoff ends the agent before any metrics document or exit report.
  EXPECT_TRUE(rig.agent().out().ends_with(" | updater handoff started\n")) << outputs();

  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 2u) << outputs();  // the helper, then the new agent
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 0) << "helper status";

  std::vector<SeenRequest> reports = rig.reports();
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "succeeded"));
  for (const SeenRequest& r : reports) EXPECT_EQ(r.Version, rig.oldVersion()) << r.State;
  std::optional<SeenRequest> restarting = reportIn(reports, "restarting", true);
  std::optional<SeenRequest> succeeded = reportIn(reports, "succeeded", true);
  ASSERT_TRUE(restarting && succeeded);
  EXPECT_GE(succeeded->At - restarting->At, kWindow) << "succeeded before the health window ended";
  // The new agent came up within the window, before the verdict.
  EXPECT_TRUE(rig.waitFor(
      [&](const SeenRequest& r) {
        return r.Path == "/api/report/startup" && r.Version == rig.newVersion() && r.At < succeeded->At;
      },
      1s));

  EXPECT_EQ(fileBytes(rig.target()), newBytes);
  EXPECT_EQ(fileBytes(rig.backup()), oldBytes);
  struct stat st;
  ASSERT_EQ(::stat(rig.target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_THAT(filesIn(rig.dir().file("bin")), ::testing::UnorderedElementsAre("skarvo-tessel", "skarvo-tessel.bak"));
  EXPECT_THAT(filesBelow(rig.tmpDir()), IsEmpty()) << "no download and no helper copy left";

  std::vector<pid_t> marked = rig.markedProcesses();
  ASSERT_EQ(marked, std::vector<pid_t>{started[1]});
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(marked[0]) + "/exe"), rig.target());
  EXPECT_EQ(cmdlineOf(marked[0]), rig.target() + " --restart-arg-e2e ");
  // Stopped like any agent: it reports its exit at the new version.
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
  EXPECT_TRUE(rig.waitFor([&](const SeenRequest& r) { return r.Path == "/api/report/exit"; }, 5s));
}

// Reads the target path every millisecond on a thread of its own: open,
// fstat, the first and last 4 KiB. Each read must find a complete file:
// the old one (the inode the target had at the start) or the new one
// (any other inode), each with its own size and bytes at both ends.
class TargetWatcher {
 public:
  TargetWatcher(std::string path, const std::string& oldBytes, const std::string& newBytes)
      : path_(std::move(path)), old_(expectedOf(oldBytes)), new_(expectedOf(newBytes)) {
    struct stat st;
    oldInode_ = ::stat(path_.c_str(), &st) == 0 ? st.st_ino : 0;
    thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }

  struct Tally {
    long Reads = 0, Old = 0, New = 0, Bad = 0;
    std::chrono::microseconds SwapGap{0};  // from the last read of the old file to the first of the new
    std::vector<std::string> Faults;       // the first few
  };
  Tally stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    return tally_;
  }

 private:
  static constexpr size_t kEnd = 4096;
  struct Expected {
    off_t Size;
    std::string Head, Tail;
  };
  static Expected expectedOf(const std::string& bytes) {
    return {static_cast<off_t>(bytes.size()), bytes.substr(0, kEnd), bytes.substr(bytes.size() - kEnd)};
  }

  // Empty when the read found a complete file; which in *isOld.
  std::string readOnce(bool* isOld) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open: " + std::string(std::strerror(errno));
    std::string fault;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      fault = "fstat: " + std::string(std::strerror(errno));
    } else {
      *isOld = st.st_ino == oldInode_;
      const Expected& want = *isOld ? old_ : new_;
      std::string head(kEnd, '\0'), tail(kEnd, '\0');
      if (st.st_size != want.Size) {
        fault = "size " + std::to_string(st.st_size) + " instead of " + std::to_string(want.Size);
      } else if (::pread(fd, head.data(), kEnd, 0) != static_cast<ssize_t>(kEnd) || head != want.Head ||
                 ::pread(fd, tail.data(), kEnd, st.st_size - kEnd) != static_cast<ssize_t>(kEnd) || tail != want.Tail) {
        fault = "other bytes than the executable's";
      }
      if (!fault.empty()) fault += *isOld ? " (the old inode)" : " (a new inode)";
    }
    ::close(fd);
    return fault;
  }

  void watch(std::stop_token stop) {
    std::chrono::steady_clock::time_point lastOld{};
    while (!stop.stop_requested()) {
      bool isOld = false;
      std::string fault = readOnce(&isOld);
      const auto now = std::chrono::steady_clock::now();
      ++tally_.Reads;
      if (!fault.empty()) {
        if (++tally_.Bad <= 5) tally_.Faults.push_back(fault);
      } else if (isOld) {
        ++tally_.Old;
        lastOld = now;
      } else if (++tally_.New == 1 && tally_.Old > 0) {
        tally_.SwapGap = std::chrono::duration_cast<std::chrono::microseconds>(now - lastOld);
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  const std::string path_;
  const Expected old_, new_;
  ino_t oldInode_ = 0;
  Tally tally_;  // the watching thread's alone until stop() joins it
  std::jthread thread_;
};

// However the helper times its steps, whoever runs the target path during
// the update finds a whole executable there, never nothing.
TEST_F(SelfUpdateEndToEnd, TargetIsNeverMissingOrPartialAcrossTheSwap) {
  TargetWatcher watcher(rig.target(), oldBytes, newBytes);
  rig.startAgent({});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  const bool done = rig.waitForHelperReport("succeeded", 60s);
  TargetWatcher::Tally tally = watcher.stop();
  ASSERT_TRUE(done) << outputs();

  std::cout << "[ watcher  ] " << tally.Reads << " reads of the target: " << tally.Old << " found the old file, "
            << tally.New << " the new one, " << tally.Bad << " neither; " << tally.SwapGap.count() / 1000.0
            << " ms from the last old read to the first new one\n";
  EXPECT_THAT(tally.Faults, IsEmpty());
  EXPECT_GT(tally.Old, 0);
  EXPECT_GT(tally.New, 0);
  EXPECT_EQ(fileBytes(rig.target()), newBytes);
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

// The staged file vanishes during the helper's pause: nothing is swapped,
// the old agent is started again from the untouched target and heartbeats,
// and the hub hears "failed".
TEST_F(SelfUpdateEndToEnd, StagedFileGoneBeforeTheSwapRestartsTheOldAgent) {
  rig.startAgent({});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  // The helper waits 3 s before it touches the files; the download is gone
  // already, the helper works from the staged file.
  EXPECT_THAT(filesIn(rig.downloadsDir()), IsEmpty());
  ASSERT_TRUE(std::filesystem::remove(rig.staged())) << outputs();

  ASSERT_TRUE(rig.waitForHelperReport("failed", 30s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 2u) << outputs();  // the helper, then the old agent
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 1) << "helper status";
  EXPECT_THAT(rig.reportStates(),
              ElementsAre("checking", "downloading", "verifying", "succeeded", "installing", "installing", "failed"));
  SeenRequest last = rig.reports().back();
  EXPECT_EQ(last.Error, "stat " + rig.staged() + ": No such file or directory");
  EXPECT_TRUE(last.Rollback);

  EXPECT_EQ(fileBytes(rig.target()), oldBytes);
  EXPECT_TRUE(heartbeatAfter(rig.oldVersion(), last.At)) << outputs();
  EXPECT_TRUE(
      rig.waitFor([&](const SeenRequest& r) { return r.Path == "/api/report/startup" && r.At > last.At; }, 10s));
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
  ASSERT_TRUE(rig.waitForHelperReport("failed", 30s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 1u) << outputs();  // only the helper
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 1) << "helper status";
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "failed"));
  EXPECT_THAT(rig.reports().back().Error, HasSubstr("; rollback restart failed: "));
  EXPECT_EQ(fileBytes(rig.target()), oldBytes);
  EXPECT_FALSE(pathExists(rig.backup()));
  EXPECT_THAT(rig.markedProcesses(), IsEmpty());
}

// The hub does not answer the "installing" report: no helper, the agent
// goes on; the next announcement installs from the prepared file.
TEST_F(SelfUpdateEndToEnd, UnansweredInstallingReportIsTriedAgain) {
  rig.setRefuseInstalling(true);
  rig.startAgent({});
  ASSERT_TRUE(rig.agent().waitForOutput(" | install failed: ", 60s)) << outputs();
  rig.setRefuseInstalling(false);
  EXPECT_TRUE(rig.startedPids().empty());
  EXPECT_FALSE(pathExists(rig.backup()));
  EXPECT_FALSE(pathExists(rig.staged()));
  // The next heartbeat comes after the 10-second interval.
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  EXPECT_THAT(rig.agent().out(), HasSubstr(" | prepared-cache: ready | updater handoff started\n"));
  EXPECT_EQ(rig.hub().requests(SelfUpdateRig::kFilePath).size(), 1u);
  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << outputs();
  EXPECT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 10s)) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(rig.startedPids()[0], 10s), 0) << "helper status";
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

// TMPDIR on a file system mounted noexec (in a mount namespace of the
// agent's own): the helper copy there cannot run, so the agent starts the
// helper from its own executable, says so in its log, and the update goes
// through.
TEST_F(SelfUpdateEndToEnd, NoexecTmpdirStartsTheHelperFromTheTarget) {
  const std::vector<std::string> launcher = {
      "/usr/bin/unshare",
      "--mount",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      R"(mount -t tmpfs -o noexec,nosuid,mode=0700 tessel-noexec "$0" && cp /bin/true "$0/" && )"
      R"(! "$0/true" 2>/dev/null && rm "$0/true" && exec "$@")",
      rig.tmpDir()};
  {
    std::vector<std::string> probe = launcher;
    probe.push_back("/bin/true");
    testing::ChildProcess run(probe, {"PATH=/usr/bin:/bin"}, {.MergeStderr = true});
    if (int status = run.waitForExit(15s); status != 0) {
      GTEST_SKIP() << "cannot mount a noexec tmpfs in a private mount namespace here (status " << status
                   << "): " << run.out();
    }
  }
  rig.startAgent({}, {}, launcher);
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << outputs();
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "succeeded"));
  const std::string log = readWholeFile(rig.logPath());
  EXPECT_THAT(log, HasSubstr("helper copy cannot be started (start " + rig.tmpDir() + "/skarvo-tessel-helper/" +
                             rig.newVersion() +
                             "/skarvo-tessel-swap: Permission denied); starting the helper from the current "
                             "executable"));
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 2u) << log;
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 0) << "helper status";
  EXPECT_EQ(fileBytes(rig.target()), newBytes);
  EXPECT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 10s)) << outputs();
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

// Restart mode systemd against a stand-in systemctl (support/
// systemctl_stand_in.h) for a unit with Restart=always whose main process
// is the agent the test starts.
class SelfUpdateUnderSystemd : public SelfUpdateEndToEnd {
 protected:
  void startAgent(std::vector<std::string> extraEnv = {}) {
    extraEnv.insert(extraEnv.begin(),
                    {"KORVA_AGENT_RESTART_MODE=systemd", "KORVA_AGENT_SERVICE_NAME=skarvo-tessel.service",
                     "PATH=" + standIn.dir() + ":/usr/bin:/bin"});
    rig.startAgent({}, extraEnv);
    standIn.setMainPid(rig.agent().pid());
  }
  std::vector<std::string> restarts() const {
    std::vector<std::string> calls = standIn.calls();
    std::erase_if(calls, [](const std::string& c) { return !c.starts_with("restart"); });
    return calls;
  }

  SystemctlStandIn standIn{rig.dir().file("systemd"), rig.target()};
};

// The unit restarted by name comes up with a new main process running the
// new version; "succeeded" follows the window.
TEST_F(SelfUpdateUnderSystemd, SucceedsOnceTheUnitsNewMainProcessLasts) {
  startAgent();
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(rig.startedPids().at(0), 10s), 0) << "helper status";
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "succeeded"));
  std::vector<SeenRequest> reports = rig.reports();
  std::optional<SeenRequest> restarting = reportIn(reports, "restarting", true);
  std::optional<SeenRequest> succeeded = reportIn(reports, "succeeded", true);
  ASSERT_TRUE(restarting && succeeded);
  EXPECT_GE(succeeded->At - restarting->At, kWindow) << "succeeded before the health window ended";
  EXPECT_THAT(restarts(), ElementsAre("restart skarvo-tessel.service"));
  EXPECT_THAT(standIn.calls(),
              Contains(std::string("show --property=") + kUnitShowProperties + " skarvo-tessel.service"));
  EXPECT_EQ(fileBytes(rig.target()), newBytes);
  EXPECT_EQ(fileBytes(rig.backup()), oldBytes);

  EXPECT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 10s)) << outputs();
  EXPECT_EQ(rig.markedProcesses(), std::vector<pid_t>{standIn.mainPid()});
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

// A person stops the service while the helper pauses (answering the
// helper's first report stands for that moment): nothing is swapped,
// nothing restarted, and the service stays stopped.
TEST_F(SelfUpdateUnderSystemd, StopBeforeTheSwapLeavesTheOldFileAndTheServiceStopped) {
  rig.setReportHook([this](const SeenRequest& r) {
    if (!r.Rollback || r.State != "installing") return;
    // The agent that handed off ends by itself first.
    const pid_t first = standIn.mainPid();
    for (int i = 0; i < 500 && !processEnded(first); ++i) std::this_thread::sleep_for(10ms);
    standIn.stop();
  });
  startAgent();
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHelperReport("failed", 30s)) << outputs();
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 1u) << outputs();  // only the helper
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 1) << "helper status";
  EXPECT_THAT(rig.reportStates(),
              ElementsAre("checking", "downloading", "verifying", "succeeded", "installing", "installing", "failed"));
  EXPECT_EQ(rig.reports().back().Error, "the service was stopped during the update");

  EXPECT_EQ(fileBytes(rig.target()), oldBytes);
  EXPECT_FALSE(pathExists(rig.backup()));
  EXPECT_FALSE(pathExists(rig.staged()));
  EXPECT_THAT(restarts(), IsEmpty());
  EXPECT_THAT(rig.markedProcesses(), IsEmpty());
}

// A person stops the service while the helper watches the new version (a
// longer window here, so that the stop surely falls within it): the old file
// goes back and the service stays stopped.
TEST_F(SelfUpdateUnderSystemd, StopDuringTheWatchPutsTheOldFileBackWithoutARestart) {
  startAgent({"KORVA_AGENT_UPDATE_HEALTH_SECONDS=20"});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 30s)) << outputs();
  ASSERT_TRUE(standIn.stop());

  ASSERT_TRUE(rig.waitForHelperReport("rolled_back", 10s)) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(rig.startedPids().at(0), 10s), 1) << "helper status";
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "rolled_back"));
  EXPECT_EQ(rig.reports().back().Error, "the service was stopped during the update");
  EXPECT_EQ(fileBytes(rig.target()), oldBytes);
  EXPECT_FALSE(pathExists(rig.backup()));
  EXPECT_THAT(restarts(), ElementsAre("restart skarvo-tessel.service"));
  EXPECT_THAT(rig.markedProcesses(), IsEmpty());
}

// The new version's health, judged by what the hub hears of it and watched
// on through the probation after "succeeded": signed builds of the test's
// announced by the hub, installed by the real helper, in exec mode and
// under the systemctl stand-in with a unit that restarts its program by
// itself (Restart=always, one second apart). Each row checks the reports
// the hub saw, the file at the target, which agent runs at the end and the
// back-off record; it prints how long the old version took to heartbeat
// again after the fault.
enum class Mode { kExec, kSystemd };
enum class Build {
  kNext,        // the real agent at the new version
  kDiesAtOnce,  // answers --version (leaving a child that holds the output open), then exits 1 at once, leaving a child
  kDiesLater,   // the real agent, killed once the test says so; started again after that, it exits 1 at once
  kDiesTwice,   // as kDiesLater, but it exits 1 only once more and then runs
  kHangs,       // writes a start mark with its heartbeat pending, then waits for ever
};
enum class HubFault {
  kNone,
  kRefusesNewVersion,  // "400 Bad Request" to each heartbeat of the new version
  kDropsNewVersion,    // each heartbeat of the new version dropped unanswered, the helper answered
  kDown,               // from the helper's pause on, every request is dropped unanswered
};
enum class Ending {
  kNone,               // the update runs its course
  kKilledAfterWindow,  // the new version (kDiesLater, kDiesTwice) dies once it has been counted healthy
  kStoppedByPerson,    // SIGTERM to the new agent, or a stop of the unit, after "succeeded"
};
enum class Runs { kOld, kNew, kNothing };

struct HealthCase {
  const char* Name;
  Mode Restart;
  Build Payload;
  HubFault Hub;
  Ending End;
  int ProbationSeconds;
  // What the hub hears from the helper after its "restarting".
  std::vector<std::string> Verdicts;
  // Words of the last report's error; none when it must have none.
  std::vector<std::string> ReasonWords;
  bool NewAtTarget;
  Runs AtEnd;
  bool HeldBack;  // the back-off record holds the new file's digest afterwards
  // systemd: the unit fails once its program ended more often than this
  // (0: never).
  int UnitStartLimit = 0;
};

void PrintTo(const HealthCase& c, std::ostream* os) { *os << c.Name; }

// The health window of every row: long enough for a loaded machine to start
// the new agent and get its first heartbeat through.
constexpr int kRowWindowSeconds = 5;
// Between two looks of the probation watcher.
constexpr auto kProbationPoll = 5s;

class SelfUpdateHealth : public SelfUpdateEndToEnd, public ::testing::WithParamInterface<HealthCase> {
 protected:
  // Marked processes that run the executable at the target: the agents (the
  // helper runs from its copy, a unit's supervisor is a shell).
  std::vector<pid_t> agentsAtTarget() {
    std::vector<pid_t> agents;
    for (pid_t pid : rig.markedProcesses()) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == rig.target()) {
        agents.push_back(pid);
      }
    }
    return agents;
  }

  // The payload's file for the build (empty: skarvo-tessel-next as it is).
  std::string payloadFor(Build build) {
    std::string name, script;
    switch (build) {
      case Build::kNext:
        return "";
      case Build::kDiesAtOnce:
        name = "skarvo-tessel-exits";
        script = R"sh(#!/bin/sh
if [ "$1" = --version ]; then
  sleep 300 &
  echo $! > '@PREFLIGHT_CHILD@'
  echo '@VERSION_LINE@'
  exit 0
fi
sleep 300 > /dev/null &
echo $! > '@AGENT_CHILD@'
date +%s.%N >> '@STAMPS@'
exit 1
)sh";
        break;
      case Build::kDiesLater:
      case Build::kDiesTwice: {
        // The agent proper runs from a copy, as everything the update runs.
        std::error_code ec;
        std::filesystem::create_directories(rig.dir().file("payload"), ec);
        std::filesystem::copy_file(TESSEL_NEXT_AGENT_EXE, nextCopy(), ec);
        EXPECT_FALSE(ec) << ec.message();
        ::chmod(nextCopy().c_str(), 0755);
        // $$ is the agent itself once the shell has made way for it.
        name = "skarvo-tessel-dies-later";
        script = R"sh(#!/bin/sh
[ "$1" = --version ] && exec '@NEXT@' "$@"
if [ ! -e '@TRIGGER@' ]; then
  (
    while [ ! -e '@TRIGGER@' ]; do sleep 0.2; done
    kill -KILL $$
  ) < /dev/null > /dev/null 2>&1 &
elif [ "$(cat '@EXITS@' 2> /dev/null | wc -l)" -lt @MAX_EXITS@ ]; then
  echo >> '@EXITS@'
  exit 1
fi
exec '@NEXT@' "$@"
)sh";
        break;
      }
      case Build::kHangs:
        name = "skarvo-tessel-hangs";
        script = R"sh(#!/bin/sh
if [ "$1" = --version ]; then
  echo '@VERSION_LINE@'
  exit 0
fi
mark="$KORVA_AGENT_STATE_DIR/skarvo-tessel.started"
printf '{"heartbeat":{"outcome":"pending"},"pid":%s,"version":"@VERSION@"}\n' $$ > "$mark.part"
mv "$mark.part" "$mark"
date +%s.%N >> '@STAMPS@'
exec sleep 600
)sh";
        break;
    }
    const std::pair<const char*, std::string> fills[] = {
        {"@VERSION_LINE@", "skarvo-tessel " + SelfUpdateRig::newVersion() + " (source: build ldflags)"},
        {"@VERSION@", SelfUpdateRig::newVersion()},
        {"@PREFLIGHT_CHILD@", preflightChild()},
        {"@AGENT_CHILD@", agentChild()},
        {"@STAMPS@", stamps()},
        {"@TRIGGER@", trigger()},
        {"@NEXT@", nextCopy()},
        {"@EXITS@", rig.dir().file("payload/exits")},
        {"@MAX_EXITS@", build == Build::kDiesTwice ? "1" : "1000000"}};
    for (const auto& [from, to] : fills) {
      for (size_t at = script.find(from); at != std::string::npos; at = script.find(from, at + to.size())) {
        script.replace(at, std::strlen(from), to);
      }
    }
    return rig.dir().write("payload/" + name, script);
  }
  std::string preflightChild() const { return rig.dir().file("payload/preflight-child"); }
  std::string agentChild() const { return rig.dir().file("payload/agent-child"); }
  // Each run of a scripted build that fails notes the wall-clock time of its fault here.
  std::string stamps() const { return rig.dir().file("payload/stamps"); }
  // Made by the test: a kDiesLater build dies.
  std::string trigger() const { return rig.dir().file("payload/die-now"); }
  std::string nextCopy() const { return rig.dir().file("payload/skarvo-tessel-next"); }

  // The first fault a scripted build noted, on the steady clock.
  std::optional<std::chrono::steady_clock::time_point> firstStamp() const {
    const double wall = std::atof(fileBytes(stamps()).c_str());
    if (wall <= 0) return std::nullopt;
    const auto sinceStamp = std::chrono::system_clock::now().time_since_epoch() - std::chrono::duration<double>(wall);
    return std::chrono::steady_clock::now() -
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(sinceStamp);
  }

  SystemctlStandIn standIn{rig.dir().file("systemd"), rig.target()};
};

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

TEST_P(SelfUpdateHealth, JudgesTheNewVersionByWhatTheHubHearsAndWatchesItThroughTheProbation) {
  const HealthCase& c = GetParam();
  const bool systemd = c.Restart == Mode::kSystemd;
  // As init would: the leftovers of a stand-in build do not hold up the end of its group.
  rig.reapOrphansOfStartedGroups();
  if (std::string payload = payloadFor(c.Payload); !payload.empty()) rig.setPayload(payload);
  const std::string digest = rig.payloadDigest();
  const std::string record = rig.dir().file(std::string("state/") + kFailedUpdatesFileName);
  const std::string recordBefore = fileBytes(record);
  if (c.Hub == HubFault::kRefusesNewVersion) rig.setNewVersionHeartbeats(SelfUpdateRig::NewVersionHeartbeats::kRefused);
  if (c.Hub == HubFault::kDropsNewVersion) rig.setNewVersionHeartbeats(SelfUpdateRig::NewVersionHeartbeats::kDropped);
  if (c.Hub == HubFault::kDown) {
    rig.setReportHook([this](const SeenRequest& r) {
      if (r.Rollback && r.State == "installing") rig.setHubDown(true);
    });
  }
  std::vector<std::string> env = {"KORVA_AGENT_UPDATE_HEALTH_SECONDS=" + std::to_string(kRowWindowSeconds),
                                  "KORVA_AGENT_UPDATE_PROBATION_SECONDS=" + std::to_string(c.ProbationSeconds)};
  if (systemd) {
    if (c.UnitStartLimit > 0) {
      standIn.superviseRestarts(1s, c.UnitStartLimit);
    } else {
      standIn.superviseRestarts(1s);
    }
    env.insert(env.end(), {"KORVA_AGENT_RESTART_MODE=systemd", "KORVA_AGENT_SERVICE_NAME=skarvo-tessel.service",
                           "PATH=" + standIn.dir() + ":/usr/bin:/bin"});
  }
  rig.startAgent({"--restart-arg-e2e"}, env);
  if (systemd) standIn.setMainPid(rig.agent().pid());
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  const std::vector<pid_t> started = rig.startedPids();
  ASSERT_FALSE(started.empty()) << outputs();
  const pid_t helper = started[0];

  std::optional<std::chrono::steady_clock::time_point> faultAt;
  if (c.End != Ending::kNone) {
    ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << outputs();
    if (c.End == Ending::kKilledAfterWindow) {
      faultAt = std::chrono::steady_clock::now();
      rig.dir().write("payload/die-now", "");
    } else if (systemd) {
      ASSERT_TRUE(standIn.stop());
    } else {
      std::vector<pid_t> agents = agentsAtTarget();
      ASSERT_EQ(agents.size(), 1u) << outputs();
      ASSERT_EQ(::kill(agents[0], SIGTERM), 0);
    }
  }
  ASSERT_TRUE(rig.waitForHelperReport(c.Verdicts.back(), std::chrono::seconds(c.ProbationSeconds) + 40s)) << outputs();
  const bool rolledBack = c.Verdicts.back() == "rolled_back";
  EXPECT_EQ(SelfUpdateRig::waitForChild(helper, std::chrono::seconds(c.ProbationSeconds) + kProbationPoll + 15s),
            rolledBack ? 1 : 0)
      << "helper status\n"
      << readWholeFile(rig.logPath());
  const auto helperGone = std::chrono::steady_clock::now();
  if (c.Hub == HubFault::kDown) rig.setHubDown(false);

  std::vector<std::string> states = {"checking",   "downloading", "verifying", "succeeded",
                                     "installing", "installing",  "restarting"};
  states.insert(states.end(), c.Verdicts.begin(), c.Verdicts.end());
  EXPECT_EQ(rig.reportStates(), states);
  std::vector<SeenRequest> reports = rig.reports();
  ASSERT_FALSE(reports.empty());
  for (const std::string& word : c.ReasonWords) EXPECT_THAT(reports.back().Error, HasSubstr(word));
  if (c.ReasonWords.empty()) {
    EXPECT_EQ(reports.back().Error, "");
  }
  for (const SeenRequest& r : reports) EXPECT_EQ(r.Version, rig.oldVersion()) << r.State;

  if (c.NewAtTarget) {  // only skarvo-tessel-next is kept
    EXPECT_EQ(fileBytes(rig.target()), newBytes);
    EXPECT_EQ(fileBytes(rig.backup()), oldBytes);
  } else {
    EXPECT_EQ(fileBytes(rig.target()), oldBytes);
    EXPECT_FALSE(pathExists(rig.backup()));
  }
  EXPECT_FALSE(pathExists(rig.staged()));

  // Which agent runs: the one process at the target, and the version of its
  // heartbeats once the helper has gone (a hub that was down is back).
  std::optional<SeenRequest> laterHeartbeat;
  if (c.AtEnd != Runs::kNothing) {
    const std::string version = c.AtEnd == Runs::kNew ? rig.newVersion() : rig.oldVersion();
    EXPECT_TRUE(rig.waitFor([&](const SeenRequest& r) { return r.Path == "/api/report" && r.At > helperGone; }, 40s))
        << outputs();
    for (const SeenRequest& r : rig.seen()) {
      if (r.Path == "/api/report" && r.At > helperGone) laterHeartbeat = r;
    }
    ASSERT_TRUE(laterHeartbeat);
    EXPECT_EQ(laterHeartbeat->Version, version);
    std::vector<pid_t> agents = agentsAtTarget();
    ASSERT_EQ(agents.size(), 1u) << outputs();
    // In exec mode the helper started it, with the arguments the old agent had.
    if (!systemd) {
      EXPECT_EQ(cmdlineOf(agents[0]), rig.target() + " --restart-arg-e2e ");
    }
  } else {
    EXPECT_THAT(rig.markedProcesses(), IsEmpty()) << "nothing runs after a person's stop";
  }

  const std::string recordAfter = fileBytes(record);
  if (c.HeldBack) {
    EXPECT_THAT(recordAfter, HasSubstr(digest)) << "the failed file is held back";
  } else {
    EXPECT_EQ(recordAfter, recordBefore) << "the back-off record is untouched";
  }

  if (c.Payload == Build::kDiesAtOnce) {
    // Neither the pre-flight run's child nor (exec mode, where the helper
    // ends the new version's process group) the agent's outlives its run.
    std::vector<std::string> childFiles = {preflightChild()};
    if (!systemd) childFiles.push_back(agentChild());
    for (const std::string& childFile : childFiles) {
      const int child = std::atoi(fileBytes(childFile).c_str());
      ASSERT_GT(child, 0) << childFile;
      EXPECT_FALSE(realOs().processes.status(child).Running) << childFile << " outlived the run that started it";
    }
  }

  // The figures: from the fault to the old version's first heartbeat after
  // it; for a kept update, from the announcement to "succeeded".
  const std::vector<SeenRequest> seen = rig.seen();
  auto first = [&](auto pred) -> std::optional<SeenRequest> {
    for (const SeenRequest& r : seen) {
      if (pred(r)) return r;
    }
    return std::nullopt;
  };
  if (c.Hub == HubFault::kRefusesNewVersion || c.Hub == HubFault::kDropsNewVersion) {
    if (auto refused =
            first([&](const SeenRequest& r) { return r.Path == "/api/report" && r.Version == rig.newVersion(); }))
      faultAt = refused->At;
  } else if (c.Payload == Build::kDiesAtOnce || c.Payload == Build::kHangs) {
    faultAt = firstStamp();
  }
  if (rolledBack && faultAt) {
    if (auto oldAgain = first([&](const SeenRequest& r) {
          return r.Path == "/api/report" && r.Version == rig.oldVersion() && r.At > *faultAt;
        })) {
      std::cout << "[ figure   ] " << c.Name << ": fault to the old version's first heartbeat "
                << secondsBetween(*faultAt, oldAgain->At) << " s\n";
    }
  }
  if (auto announced = first([](const SeenRequest& r) { return r.Path == "/api/report"; })) {
    if (std::optional<SeenRequest> succeeded = reportIn(reports, "succeeded", true)) {
      std::cout << "[ figure   ] " << c.Name << ": announcement to \"succeeded\" "
                << secondsBetween(announced->At, succeeded->At) << " s (window " << kRowWindowSeconds << " s)\n";
    }
  }

  if (systemd) {
    EXPECT_TRUE(standIn.stop());
  }
  rig.stopMarkedProcesses(15s);
}

const std::vector<std::string> kKept = {"succeeded"};
const std::vector<std::string> kRolledBackInTheWindow = {"rolled_back"};
const std::vector<std::string> kRolledBackInTheProbation = {"succeeded", "rolled_back"};
const std::string kWithinTheWindow = " within " + std::to_string(kRowWindowSeconds) + " s";

INSTANTIATE_TEST_SUITE_P(
    Builds, SelfUpdateHealth,
    ::testing::Values(HealthCase{"Exec_DiesAtOnce",
                                 Mode::kExec,
                                 Build::kDiesAtOnce,
                                 HubFault::kNone,
                                 Ending::kNone,
                                 6,
                                 kRolledBackInTheWindow,
                                 {"the new version exited with status 1" + kWithinTheWindow},
                                 false,
                                 Runs::kOld,
                                 true},
                      HealthCase{"Exec_DiesAfterTheWindow",
                                 Mode::kExec,
                                 Build::kDiesLater,
                                 HubFault::kNone,
                                 Ending::kKilledAfterWindow,
                                 12,
                                 kRolledBackInTheProbation,
                                 {"the new version ended within 12 s: killed by signal 9"},
                                 false,
                                 Runs::kOld,
                                 true},
                      HealthCase{"Exec_HangsWithoutAHeartbeat",
                                 Mode::kExec,
                                 Build::kHangs,
                                 HubFault::kNone,
                                 Ending::kNone,
                                 6,
                                 kRolledBackInTheWindow,
                                 {"the new version sent no heartbeat" + kWithinTheWindow},
                                 false,
                                 Runs::kOld,
                                 true},
                      HealthCase{"Exec_HubRefusesTheNewVersion",
                                 Mode::kExec,
                                 Build::kNext,
                                 HubFault::kRefusesNewVersion,
                                 Ending::kNone,
                                 6,
                                 kRolledBackInTheWindow,
                                 {"the hub answered the new version's first heartbeat with 400 Bad Request"},
                                 false,
                                 Runs::kOld,
                                 true},
                      HealthCase{
                          "Exec_HubDropsTheNewVersion",
                          Mode::kExec,
                          Build::kNext,
                          HubFault::kDropsNewVersion,
                          Ending::kNone,
                          6,
                          kRolledBackInTheWindow,
                          {"the new version's heartbeat did not reach the hub, which answered the update helper: "},
                          false,
                          Runs::kOld,
                          true},
                      HealthCase{"Exec_HubDownForBoth",
                                 Mode::kExec,
                                 Build::kNext,
                                 HubFault::kDown,
                                 Ending::kNone,
                                 6,
                                 kKept,
                                 {},
                                 true,
                                 Runs::kNew,
                                 false},
                      HealthCase{"Exec_Healthy",
                                 Mode::kExec,
                                 Build::kNext,
                                 HubFault::kNone,
                                 Ending::kNone,
                                 6,
                                 kKept,
                                 {},
                                 true,
                                 Runs::kNew,
                                 false},
                      HealthCase{"Exec_StoppedByAPersonInTheProbation",
                                 Mode::kExec,
                                 Build::kNext,
                                 HubFault::kNone,
                                 Ending::kStoppedByPerson,
                                 12,
                                 kKept,
                                 {},
                                 true,
                                 Runs::kNothing,
                                 false},
                      HealthCase{"Systemd_DiesAtOnce",
                                 Mode::kSystemd,
                                 Build::kDiesAtOnce,
                                 HubFault::kNone,
                                 Ending::kNone,
                                 6,
                                 kRolledBackInTheWindow,
                                 {"the new version ended (exit status 1)", "auto-restart"},
                                 false,
                                 Runs::kOld,
                                 true},
                      HealthCase{"Systemd_RestartedTwiceInTheProbation",
                                 Mode::kSystemd,
                                 Build::kDiesLater,
                                 HubFault::kNone,
                                 Ending::kKilledAfterWindow,
                                 12,
                                 kRolledBackInTheProbation,
                                 {"the new version was restarted ", " times within 12 s: exited with status 1"},
                                 false,
                                 Runs::kOld,
                                 true},
                      // Two restarts before the watcher's first look count as much as later ones.
                      HealthCase{"Systemd_RestartedTwiceEarlyInTheProbation",
                                 Mode::kSystemd,
                                 Build::kDiesTwice,
                                 HubFault::kNone,
                                 Ending::kKilledAfterWindow,
                                 12,
                                 kRolledBackInTheProbation,
                                 {"the new version was restarted 2 times within 12 s: exited with status 1"},
                                 false,
                                 Runs::kOld,
                                 true},
                      HealthCase{"Systemd_UnitFailedInTheProbation",
                                 Mode::kSystemd,
                                 Build::kDiesLater,
                                 HubFault::kNone,
                                 Ending::kKilledAfterWindow,
                                 12,
                                 kRolledBackInTheProbation,
                                 {"the new version's unit failed within 12 s: exited with status 1"},
                                 false,
                                 Runs::kOld,
                                 true,
                                 1},
                      HealthCase{"Systemd_Healthy",
                                 Mode::kSystemd,
                                 Build::kNext,
                                 HubFault::kNone,
                                 Ending::kNone,
                                 6,
                                 kKept,
                                 {},
                                 true,
                                 Runs::kNew,
                                 false},
                      HealthCase{"Systemd_StoppedByAPersonInTheProbation",
                                 Mode::kSystemd,
                                 Build::kNext,
                                 HubFault::kNone,
                                 Ending::kStoppedByPerson,
                                 12,
                                 kKept,
                                 {},
                                 true,
                                 Runs::kNothing,
                                 false}),
    [](const ::testing::TestParamInfo<HealthCase>& c) { return std::string(c.param.Name); });

// With the health window left at its default (the variable unset) and no
// probation: "succeeded" comes no sooner than 30 s after "restarting". It
// prints the time from the announcement to "succeeded". It waits the whole
// window, so it runs only when asked for (TESSEL_E2E_DEFAULT_WINDOW=1).
TEST_F(SelfUpdateEndToEnd, SucceedsAfterTheDefaultHealthWindow) {
  if (const char* asked = std::getenv("TESSEL_E2E_DEFAULT_WINDOW"); asked == nullptr || std::string(asked) != "1") {
    GTEST_SKIP() << "waits the default 30-s window; TESSEL_E2E_DEFAULT_WINDOW=1 runs it";
  }
  rig.startAgent({}, {"KORVA_AGENT_UPDATE_HEALTH_SECONDS", "KORVA_AGENT_UPDATE_PROBATION_SECONDS=0"});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 90s)) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(rig.startedPids().at(0), 10s), 0) << "helper status";
  std::vector<SeenRequest> reports = rig.reports();
  std::optional<SeenRequest> restarting = reportIn(reports, "restarting", true);
  std::optional<SeenRequest> succeeded = reportIn(reports, "succeeded", true);
  ASSERT_TRUE(restarting && succeeded);
  EXPECT_GE(succeeded->At - restarting->At, 30s);
  const std::vector<SeenRequest> seen = rig.seen();
  auto announced = std::find_if(seen.begin(), seen.end(), [](const SeenRequest& r) { return r.Path == "/api/report"; });
  ASSERT_NE(announced, seen.end());
  std::cout << "[ figure   ] default window: announcement to \"succeeded\" "
            << std::chrono::duration<double>(succeeded->At - announced->At).count() << " s, \"restarting\" to it "
            << std::chrono::duration<double>(succeeded->At - restarting->At).count() << " s\n";
  EXPECT_EQ(fileBytes(rig.target()), newBytes);
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
}

// The helper killed at a point of the update (on the report named, before
// the hub answers it): the target holds a whole executable, and the agent
// started again as a service manager would clears what the helper left and
// heartbeats at the version in place.
struct KillPoint {
  const char* Report;  // the helper's report at which it is killed
  bool Swapped;        // whether the new file is in place by then
};

void PrintTo(const KillPoint& point, std::ostream* os) { *os << "at the helper's \"" << point.Report << "\" report"; }

class SelfUpdateHelperKilled : public SelfUpdateEndToEnd, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(SelfUpdateHelperKilled, LeavesAWholeExecutableAndTheNextStartClearsTheRest) {
  const KillPoint point = GetParam();
  // Shared with the hook, which may run until the rig goes.
  auto killed = std::make_shared<std::atomic<pid_t>>(0);
  rig.setReportHook([this, point, killed](const SeenRequest& r) {
    if (!r.Rollback || r.State != point.Report || *killed != 0) return;
    std::vector<pid_t> started = rig.startedPids();
    if (!started.empty() && ::kill(started[0], SIGKILL) == 0) *killed = started[0];
  });
  rig.startAgent({});
  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHelperReport(point.Report, 30s)) << outputs();
  // The hook runs once the report is on record.
  for (int i = 0; i < 1000 && *killed == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(killed->load(), 0) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(*killed, 10s), 128 + SIGKILL);
  EXPECT_THAT(rig.markedProcesses(), IsEmpty());

  const std::string& inPlace = point.Swapped ? newBytes : oldBytes;
  const std::string version = point.Swapped ? rig.newVersion() : rig.oldVersion();
  EXPECT_EQ(fileBytes(rig.target()), inPlace);
  EXPECT_EQ(pathExists(rig.staged()), !point.Swapped);
  EXPECT_EQ(pathExists(rig.backup()), point.Swapped);
  EXPECT_THAT(filesBelow(rig.tmpDir()), Not(IsEmpty())) << "the helper's copy";

  const auto restartedAt = std::chrono::steady_clock::now();
  rig.startAgent({});
  ASSERT_TRUE(heartbeatAfter(version, restartedAt)) << outputs();
  std::vector<std::string> inBin = {"skarvo-tessel"};
  if (point.Swapped) inBin.push_back("skarvo-tessel.bak");
  EXPECT_THAT(filesIn(rig.dir().file("bin")), ::testing::UnorderedElementsAreArray(inBin));
  EXPECT_THAT(filesBelow(rig.tmpDir()), IsEmpty());
  EXPECT_THAT(testing::linesWith(rig.logPath(), "removed update leftover"), Not(IsEmpty()));
  rig.agent().signal(SIGTERM);
  EXPECT_EQ(rig.agent().waitForExit(15s), 0) << outputs();
}

INSTANTIATE_TEST_SUITE_P(AtEachStep, SelfUpdateHelperKilled,
                         ::testing::Values(KillPoint{"installing", false}, KillPoint{"restarting", true}),
                         [](const ::testing::TestParamInfo<KillPoint>& point) {
                           return std::string(point.param.Swapped ? "RightAfterTheSwap" : "DuringThePause");
                         });

}  // namespace
}  // namespace tessel
