#include "update/helper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "hub/http_client.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/scoped_setenv.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "update/failed_updates.h"
#include "update/staging.h"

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
    // The probation has tests of its own.
    fake.env.set("KORVA_AGENT_UPDATE_PROBATION_SECONDS", "0");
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

  // A fresh hub and state directory for one case of a table, whose own fake
  // is configured like f.
  void beginCase(FakeOs& fake) {
    expectReadableLog();
    Result<std::unique_ptr<testing::TestHub>> fresh = testing::TestHub::start();
    ASSERT_TRUE(fresh) << fresh.error().message();
    hub = std::move(*fresh);
    configure(fake);
    std::filesystem::remove_all(tmp.file("state"));
  }

  void TearDown() override { expectReadableLog(); }
  // Every line the helper wrote: its masked key and the log's redaction
  // never run into each other.
  void expectReadableLog() {
    EXPECT_THAT(testing::garbledRedactions(testing::readWholeFile(updateLogPath(f.os))), ::testing::IsEmpty());
  }

  testing::ScopedTempDir tmp;
  FakeOs f;
  std::unique_ptr<testing::TestHub> hub;
};

// What a new agent records of its first heartbeat.
heartbeatRecord heard(int status = 200, const std::string& reason = "") {
  heartbeatRecord record;
  record.Kind = status < 300 ? heartbeatRecord::Outcome::kDelivered : heartbeatRecord::Outcome::kAnswered;
  record.Status = status;
  record.Reason = reason;
  return record;
}
heartbeatRecord notDelivered(const std::string& why) {
  heartbeatRecord record;
  record.Kind = heartbeatRecord::Outcome::kNotDelivered;
  record.Error = why;
  return record;
}

// The start mark a healthy new agent leaves (by default: the hub answered
// its heartbeat): our fake starts nothing, so the test writes it for the
// pid the fake gives the first start.
void writeMark(const Os& os, int pid, const std::string& version = "2.0.0", const heartbeatRecord& beat = heard()) {
  testing::FakeHost host;
  host.processId = pid;
  Os as{os.env, host, os.clock, os.files, os.processes};
  ASSERT_FALSE(writeStartMark(as, version, beat));
}

// The success path, call by call: the old file gets a second name, the
// staged one replaces it in one rename, the directory is flushed; the new
// agent is watched for the whole window before "succeeded".
TEST_F(HelperTest, SuccessSequence) {
  writeMark(f.os, 31000);
  EXPECT_EQ(run(args()), 0);
  EXPECT_EQ(f.journal.lines(), (Strings{"stat /tmp/s", "remove /opt/t.bak.part", "link /opt/t /opt/t.bak.part",
                                        "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t", "syncdir /opt",
                                        "start /opt/t /w [-d]"}));
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "restarting", "succeeded"}));
  std::vector<milliseconds> sleeps = f.clock.sleeps();
  ASSERT_FALSE(sleeps.empty());
  EXPECT_EQ(sleeps.front(), milliseconds(3000));
  milliseconds watched{0};
  for (size_t i = 1; i < sleeps.size(); ++i) watched += sleeps[i];
  EXPECT_GE(watched, std::chrono::seconds(30));
  EXPECT_LT(watched, std::chrono::seconds(31));
  std::string argsText =
      "[--target /opt/t --source /tmp/s --current-version 1.0.0 --target-version 2.0.0 "
      "--status-endpoint [redacted-url] --working-dir /w --restart-args-json [\"-d\"]]";
  Strings log = testing::logMessages(f.os, "helper");  // the start's own lines are "spawn"
  EXPECT_EQ(log, (Strings{"=== runUpdateHelper START (args=" + argsText + ") ===",
                          "parsed config: target=t source=s current=1.0.0 target-version=2.0.0 "
                          "statusEndpoint=[redacted-url] workingDir=w",
                          "loadConfig OK: hubURL=[redacted] agent key HOS...544", "backupPath=/opt/t.bak",
                          "waiting 3s for parent to fully exit before rename attempt", "about to link target -> backup",
                          "link target -> backup OK", "renaming staged file over target", "new executable in place",
                          "starting replacement process", "replacement process started OK; watching it for 30 s",
                          "the hub answered the new version's heartbeat with 200",
                          "health watch OK: pid 31000 runs the new version", "=== runUpdateHelper SUCCESS ==="}));
}

// A file system that refuses links gets a copy as the backup, with the
// target's bits; an old backup is replaced only by a whole one.
TEST_F(HelperTest, BackupIsACopyWhereLinksAreRefused) {
  writeMark(f.os, 31000);
  f.files.touchNothing(04750);
  f.files.failOn(FileOp::kLink, "/opt/t", EPERM);
  EXPECT_EQ(run(args()), 0);
  Strings calls = f.journal.lines();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ((Strings{calls[2], calls[3], calls[4]}),
            (Strings{"link /opt/t /opt/t.bak.part", "stat /opt/t", "copy /opt/t /opt/t.bak 0750"}));
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "restarting", "succeeded"}));
  // The log says what was made.
  Strings log = testing::logMessages(f.os, "helper");
  EXPECT_NE(std::find(log.begin(), log.end(), "link refused; copied target -> backup"), log.end());
  EXPECT_EQ(std::find(log.begin(), log.end(), "link target -> backup OK"), log.end());
}

// What the watch sees of the new agent decides: each unhealthy sight puts
// the old file back (one rename), restarts it and reports "rolled_back" with
// why; an agent we started ourselves is stopped first with its process
// group (what it started may run on after it ended).
TEST_F(HelperTest, HealthWatchOutcomesInExecMode) {
  const std::string restore = "rename /opt/t.bak /opt/t";
  struct Case {
    const char* name;
    std::function<void(FakeOs&)> script;
    std::string report;
  } cases[] = {
      {"exits 1", [](FakeOs& o) { o.processes.end(31000, 1); },
       "rolled_back error=the new version exited with status 1 within 30 s"},
      {"killed", [](FakeOs& o) { o.processes.end(31000, -1, 11); },
       "rolled_back error=the new version was killed by signal 11 within 30 s"},
      {"no start mark", [](FakeOs&) {}, "rolled_back error=the new version wrote no start mark within 30 s"},
      {"a mark of another process", [&](FakeOs& o) { writeMark(o.os, 4711); },
       "rolled_back error=the new version wrote no start mark within 30 s"},
      {"the hub refuses its heartbeat",
       [&](FakeOs& o) { writeMark(o.os, 31000, "2.0.0", heard(400, "400 Bad Request")); },
       "rolled_back error=the hub answered the new version's first heartbeat with 400 Bad Request"},
      {"no heartbeat ended within the window", [&](FakeOs& o) { writeMark(o.os, 31000, "2.0.0", heartbeatRecord{}); },
       "rolled_back error=the new version sent no heartbeat within 30 s"},
      {"its heartbeat did not reach the hub that answered us",
       [&](FakeOs& o) {
         o.env.set("KORVA_HUB_URL", hub->url("/api/report"));
         o.env.set("KORVA_ALLOW_IP_TARGETS", "true");
         writeMark(o.os, 31000, "2.0.0", notDelivered("connection refused"));
       },
       "rolled_back error=the new version's heartbeat did not reach the hub, which answered the update helper: "
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    c.script(fake);
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), 1);
    Strings calls = fake.journal.lines();
    auto at = std::find(calls.begin(), calls.end(), restore);
    ASSERT_NE(at, calls.end());
    EXPECT_EQ(Strings(at, calls.end()), (Strings{restore, "syncdir /opt", "start /opt/t /w [-d]"}));
    EXPECT_NE(std::find(calls.begin(), calls.end(), "signal -31000 15"), calls.end());
    EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "restarting", c.report}));
    // The old agent, started again, holds this version back.
    EXPECT_TRUE(heldBackUpdate(fake.os, ""));
  }
}

// Healthy means heard by the hub, or the hub away for the helper too: a
// heartbeat the hub could not get counts against the new version only when
// the hub that it heartbeats to answered the helper. A version that records
// no heartbeats is judged on running.
TEST_F(HelperTest, HealthWatchCountsWhatTheHubHeard) {
  struct Case {
    const char* name;
    std::function<void(FakeOs&)> script;
    Strings reports;
  } cases[] = {
      {"answered 2xx",
       [&](FakeOs& o) { writeMark(o.os, 31000, "2.0.0", heard(202)); },
       {"installing", "restarting", "succeeded"}},
      {"hub down for both",
       [&](FakeOs& o) {
         o.env.set("KORVA_HUB_URL", hub->url("/api/report"));
         o.env.set("KORVA_ALLOW_IP_TARGETS", "true");
         writeMark(o.os, 31000, "2.0.0", notDelivered("connection refused"));
         hub->stop();
       },
       {}},
      {"the helper reported to another hub than the new version's",
       [&](FakeOs& o) { writeMark(o.os, 31000, "2.0.0", notDelivered("connection refused")); },
       {"installing", "restarting", "succeeded"}},
      {"a version that records no heartbeats",
       [&](FakeOs&) { tmp.write("state/skarvo-tessel.started", R"({"pid":31000,"version":"2.0.0"})"); },
       {"installing", "restarting", "succeeded"}},
      {"an outcome this version does not know is no heartbeat",
       [&](FakeOs&) {
         tmp.write("state/skarvo-tessel.started",
                   R"({"pid":31000,"version":"2.0.0","heartbeat":{"outcome":"great","status":200}})");
       },
       {"installing", "restarting", "rolled_back error=the new version sent no heartbeat within 30 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    c.script(fake);
    const bool healthy = c.reports.empty() || c.reports.back() == "succeeded";
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), healthy ? 0 : 1);
    EXPECT_EQ(reportsOf(*hub), c.reports);
    Strings calls = fake.journal.lines();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "rename /opt/t.bak /opt/t") == calls.end(), healthy);
    EXPECT_EQ(heldBackUpdate(fake.os, "").has_value(), !healthy);
  }
}

// After "succeeded" the helper stays for the probation, looking every 5 s:
// in exec mode the new version's first end other than a stop (exit status
// 0) takes it back ("rolled_back", held back, its group ended, the old one
// started); a stop ends the probation quietly; without a fault the helper
// leaves at its end.
TEST_F(HelperTest, ProbationInExecMode) {
  struct Case {
    const char* name;
    int endStatus;  // -1: runs on
    int endSignal;
    int status;
    std::string lastReport;
    std::string probation = "600";
  } cases[] = {
      {"runs through the probation", -1, 0, 0, "succeeded"},
      {"crashes after the window", 1, 0, 1,
       "rolled_back error=the new version ended within 10 min: exited with status 1"},
      {"killed after the window", 0, 9, 1, "rolled_back error=the new version ended within 90 s: killed by signal 9",
       "90"},
      {"stopped by a person", 0, 0, 0, "succeeded"},
      {"no probation", 1, 0, 0, "succeeded", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    fake.env.set("KORVA_AGENT_UPDATE_PROBATION_SECONDS", c.probation);
    writeMark(fake.os, 31000);
    // The new version ends a minute after its start, long after the window.
    const auto endsAt = fake.clock.monotonic() + std::chrono::seconds(3 + 60);
    if (c.endStatus >= 0) {
      fake.processes.endWhen(
          31000, [&fake, endsAt] { return fake.clock.monotonic() >= endsAt; }, c.endStatus, c.endSignal);
    }
    const auto began = fake.clock.monotonic();
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), c.status);
    Strings reports{"installing", "restarting", "succeeded"};
    if (c.lastReport != reports.back()) reports.push_back(c.lastReport);
    EXPECT_EQ(reportsOf(*hub), reports);
    const Strings calls = fake.journal.lines();
    const bool rolledBack = c.status != 0;
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "rename /opt/t.bak /opt/t") != calls.end(), rolledBack);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start /opt/t /w [-d]"), rolledBack ? 2 : 1);
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "signal -31000 15") != calls.end(), rolledBack);
    EXPECT_EQ(heldBackUpdate(fake.os, "").has_value(), rolledBack);
    // It looks no faster than every 5 s, and leaves when the probation ends.
    const std::vector<milliseconds> sleeps = fake.clock.sleeps();
    const auto spent = fake.clock.monotonic() - began;
    if (c.probation == "600" && c.endStatus < 0) {
      EXPECT_GE(spent, std::chrono::seconds(3 + 30 + 600));
      EXPECT_LT(spent, std::chrono::seconds(3 + 30 + 601));
      EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), milliseconds(5000)), 120);
    }
    if (c.endStatus >= 0 && c.probation != "0") {
      EXPECT_LT(spent, std::chrono::seconds(3 + 60 + 6 + 6));  // seen within a look, plus the group's grace
    }
  }
}

// systemd's view of the unit, as the stand-in answers "systemctl show";
// more: further lines (NRestarts=, ExecMainStartTimestampMonotonic=, ...).
commandRun unitShows(const std::string& active, int mainPid, const std::string& sub = "running",
                     const std::string& more = "") {
  commandRun out;
  out.Status = 0;
  out.Output = "MainPID=" + std::to_string(mainPid) + "\nRestart=always\nActiveState=" + active + "\nSubState=" + sub +
               "\n" + more;
  return out;
}
// The unit's restart count and its main process's start, as systemd 252
// gives them.
std::string counted(int restarts, int started, int exitCode = 0, int exitStatus = 0) {
  return "NRestarts=" + std::to_string(restarts) + "\nExecMainStartTimestampMonotonic=" + std::to_string(started) +
         "\nExecMainCode=" + std::to_string(exitCode) + "\nExecMainStatus=" + std::to_string(exitStatus) + "\n";
}

// Under systemd the unit must become active with a new main process that
// stays, or that a person restarted; a new version whose unit failed or
// waits for its automatic restart goes back at once; a unit a person stopped
// stays stopped, before the swap and during the watch.
TEST_F(HelperTest, HealthWatchUnderSystemd) {
  const std::string start = "start systemctl /w [restart skarvo-tessel.service]";
  const Strings swapped = {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t"};
  const Strings rolledBack = {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak",
                              "rename /tmp/s /opt/t", "rename /opt/t.bak /opt/t"};
  struct Case {
    const char* name;
    // The answer to the nth "systemctl show" (0: the look before the swap).
    std::function<commandRun(int)> show;
    int markPid;
    int status;
    Strings reports;
    Strings swapCalls;  // the calls that change files, in order
    int maxShows = 0;   // when set: the watch ended after at most this many looks
    std::string markVersion = "2.0.0";
  } cases[] = {
      {"healthy",
       [](int n) { return n == 0 ? unitShows("activating", 0, "auto-restart") : unitShows("active", 777); },
       777,
       0,
       {"installing", "restarting", "succeeded"},
       {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t"}},
      {"the wait for the automatic restart after the handoff is no failure of the new version",
       [](int n) {
         return n < 4 ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                      : unitShows("active", 777, "running", counted(0, 300));
       },
       777,
       0,
       {"installing", "restarting", "succeeded"},
       swapped},
      {"the new version's unit failed: rolled back at once",
       [](int n) {
         return n == 0 ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                       : unitShows("failed", 0, "failed", counted(0, 300, 1, 1));
       },
       0,
       1,
       {"installing", "restarting",
        "rolled_back error=the new version ended (exit status 1) and its unit is failed/failed"},
       rolledBack,
       3},
      {"the new version ended and waits for its automatic restart: rolled back at once",
       [](int n) {
         return n < 2 ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                      : unitShows("activating", 0, "auto-restart", counted(1, 300, 2, 11));
       },
       0,
       1,
       {"installing", "restarting",
        "rolled_back error=the new version ended (signal 11) and its unit is activating/auto-restart"},
       rolledBack,
       4},
      {"a person restarts the new version during the watch",
       [](int n) {
         return n == 0  ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                : n < 4 ? unitShows("active", 777, "running", counted(0, 300))
                : n < 6 ? unitShows("deactivating", 777, "stop-sigterm", counted(0, 300))
                : n < 7 ? unitShows("inactive", 0, "dead", counted(0, 300))
                        : unitShows("active", 779, "running", counted(0, 500));
       },
       779,
       0,
       {"installing", "restarting", "succeeded"},
       swapped},
      {"a person's restart brings up another version",
       [](int n) {
         return n == 0  ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                : n < 4 ? unitShows("active", 777, "running", counted(0, 300))
                        : unitShows("active", 779, "running", counted(0, 500));
       },
       779,
       1,
       {"installing", "restarting", "rolled_back error=the restarted service runs version 1.0.0, not 2.0.0"},
       rolledBack,
       0,
       "1.0.0"},
      {"systemd restarted the new version by itself",
       [](int n) {
         return n == 0  ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                : n < 4 ? unitShows("active", 777, "running", counted(0, 300))
                        : unitShows("active", 779, "running", counted(1, 500));
       },
       779,
       1,
       {"installing", "restarting",
        "rolled_back error=the new version's main process changed (pid 777, then 779) within 30 s"},
       rolledBack},
      {"the old agent that systemd restarted meanwhile is not the new one",
       [](int n) { return n < 5 ? unitShows("active", 500) : unitShows("active", 778); },
       778,
       0,
       {"installing", "restarting", "succeeded"},
       {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t"}},
      {"main process changes, and systemd does not tell its restart count",
       [](int n) {
         return n == 0  ? unitShows("activating", 0, "auto-restart")
                : n < 5 ? unitShows("active", 777)
                        : unitShows("active", 779);
       },
       779,
       1,
       {"installing", "restarting",
        "rolled_back error=the new version's main process changed (pid 777, then 779) within 30 s"},
       {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t",
        "rename /opt/t.bak /opt/t"}},
      {"never active",
       [](int) { return unitShows("activating", 0, "auto-restart"); },
       0,
       1,
       {"installing", "restarting",
        "rolled_back error=the new version is not active (activating/auto-restart) within 30 s"},
       {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t",
        "rename /opt/t.bak /opt/t"}},
      {"stopped before the swap",
       [](int) { return unitShows("inactive", 0, "dead"); },
       0,
       1,
       {"installing", "failed error=the service was stopped during the update"},
       {}},
      {"stopped during the watch",
       [](int n) { return n < 4 ? unitShows("active", 777) : unitShows("inactive", 0, "dead"); },
       777,
       1,
       {"installing", "restarting", "rolled_back error=the service was stopped during the update"},
       {"link /opt/t /opt/t.bak.part", "rename /opt/t.bak.part /opt/t.bak", "rename /tmp/s /opt/t",
        "rename /opt/t.bak /opt/t"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    fake.env.set("KORVA_AGENT_RESTART_MODE", "systemd");
    fake.env.set("KORVA_AGENT_SERVICE_NAME", "skarvo-tessel.service");
    if (c.markPid != 0) writeMark(fake.os, c.markPid, c.markVersion);
    auto shows = std::make_shared<int>(0);
    fake.processes.onRun("systemctl", [&c, shows](const Strings& a) {
      EXPECT_EQ(a, (Strings{"show",
                            "--property=Restart,ActiveState,SubState,MainPID,NRestarts,"
                            "ExecMainStartTimestampMonotonic,ExecMainCode,ExecMainStatus",
                            "skarvo-tessel.service"}));
      return Result<commandRun>(c.show((*shows)++));
    });
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), c.status);
    EXPECT_EQ(reportsOf(*hub), c.reports);
    if (c.maxShows != 0) {
      EXPECT_LE(*shows, c.maxShows);
    }
    Strings swaps, starts;
    for (const std::string& call : fake.journal.lines()) {
      if (call.starts_with("link ") || (call.starts_with("rename ") && !call.ends_with(".part"))) {
        swaps.push_back(call);
      }
      if (call.starts_with("start ")) starts.push_back(call);
    }
    EXPECT_EQ(swaps, c.swapCalls);
    // The unit is restarted for the new version, and again for the old one
    // after a rollback, but never when a person stopped it.
    const bool stopped = std::string(c.name).starts_with("stopped");
    const size_t wantStarts = c.swapCalls.empty() ? 0 : (c.status == 0 || stopped ? 1 : 2);
    EXPECT_EQ(starts, Strings(wantStarts, start));
    // A version that failed is held back; a person's stop is not its fault.
    EXPECT_EQ(heldBackUpdate(fake.os, "").has_value(), c.status != 0 && !stopped);
    if (c.swapCalls.empty()) {
      EXPECT_NE(std::find(fake.journal.lines().begin(), fake.journal.lines().end(), "remove /tmp/s"),
                fake.journal.lines().end());
    }
  }
}

// Under systemd the unit restarts a crashed agent by itself: the probation
// counts systemd's own restarts (a person's start may reset the count) and
// rolls back at the second, or when the unit failed; without the count a
// changed main process counts. A person's stop ends the probation quietly.
TEST_F(HelperTest, ProbationUnderSystemd) {
  using std::chrono::seconds;
  // The unit at e seconds after the helper began: the look before the swap
  // comes at 3 s, the window ends at 33 s.
  using Show = std::function<commandRun(int64_t e)>;
  const Show steady = [](int64_t e) {
    return e < 4 ? unitShows("activating", 0, "auto-restart", counted(0, 100))
                 : unitShows("active", 777, "running", counted(0, 300));
  };
  struct Case {
    const char* name;
    Show show;
    std::string lastReport;  // empty: "succeeded" is the last
  } cases[] = {
      {"runs through the probation", steady, ""},
      {"restarted twice",
       [&](int64_t e) {
         if (e < 100) return steady(e);
         if (e < 115) return unitShows("activating", 0, "auto-restart", counted(1, 300, 1, 1));
         if (e < 200) return unitShows("active", 778, "running", counted(1, 400));
         if (e < 215) return unitShows("activating", 0, "auto-restart", counted(2, 400, 1, 1));
         return unitShows("active", 779, "running", counted(2, 500));
       },
       "rolled_back error=the new version was restarted 2 times within 10 min: exited with status 1"},
      {"a person's restart between two crashes",
       [&](int64_t e) {
         if (e < 100) return steady(e);
         if (e < 115) return unitShows("activating", 0, "auto-restart", counted(1, 300, 1, 1));
         if (e < 200) return unitShows("active", 780, "running", counted(0, 400));
         if (e < 215) return unitShows("activating", 0, "auto-restart", counted(1, 400, 2, 11));
         return unitShows("active", 781, "running", counted(1, 500));
       },
       ""},
      {"restarted twice between the window's last look and the probation's first",
       [&](int64_t e) { return e < 34 ? steady(e) : unitShows("active", 779, "running", counted(2, 500)); },
       "rolled_back error=the new version was restarted 2 times within 10 min"},
      {"the unit failed",
       [&](int64_t e) { return e < 100 ? steady(e) : unitShows("failed", 0, "failed", counted(3, 300, 1, 1)); },
       "rolled_back error=the new version's unit failed within 10 min: exited with status 1"},
      {"no restart count: the main process changed twice",
       [&](int64_t e) {
         if (e < 100) return e < 4 ? unitShows("activating", 0, "auto-restart") : unitShows("active", 777);
         return unitShows("active", e < 200 ? 778 : 779);
       },
       "rolled_back error=the new version was restarted 2 times within 10 min"},
      {"stopped by a person",
       [&](int64_t e) { return e < 100 ? steady(e) : unitShows("inactive", 0, "dead", counted(0, 300)); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    fake.env.set("KORVA_AGENT_RESTART_MODE", "systemd");
    fake.env.set("KORVA_AGENT_SERVICE_NAME", "skarvo-tessel.service");
    fake.env.set("KORVA_AGENT_UPDATE_PROBATION_SECONDS", "600");
    writeMark(fake.os, 777);
    const auto began = fake.clock.monotonic();
    fake.processes.onRun("systemctl", [&](const Strings&) {
      return Result<commandRun>(c.show(std::chrono::duration_cast<seconds>(fake.clock.monotonic() - began).count()));
    });
    const bool rolledBack = !c.lastReport.empty();
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), rolledBack ? 1 : 0);
    Strings reports{"installing", "restarting", "succeeded"};
    if (rolledBack) reports.push_back(c.lastReport);
    EXPECT_EQ(reportsOf(*hub), reports);
    const Strings calls = fake.journal.lines();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "rename /opt/t.bak /opt/t") != calls.end(), rolledBack);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start systemctl /w [restart skarvo-tessel.service]"),
              rolledBack ? 2 : 1);
    EXPECT_EQ(heldBackUpdate(fake.os, "").has_value(), rolledBack);
    const std::vector<milliseconds> sleeps = fake.clock.sleeps();
    EXPECT_LE(std::count(sleeps.begin(), sleeps.end(), milliseconds(5000)), 120);
  }
}

// An agent without privileges asks for its restart by writing the request
// file that a root-owned unit watches; where systemd cannot be asked about
// the unit (no system bus), the start mark tells whether the new agent runs.
TEST_F(HelperTest, RestartThroughRequestFile) {
  struct Case {
    const char* name;
    bool showAnswers;
    int markPid;  // written after the request; 0: none
    int status;
    Strings reports;
  } cases[] = {
      {"systemd answers", true, 777, 0, {"installing", "restarting", "succeeded"}},
      {"no answer, the start mark names a running agent", false, 812, 0, {"installing", "restarting", "succeeded"}},
      {"no answer, no start mark",
       false,
       0,
       1,
       {"installing", "restarting", "rolled_back error=the new version wrote no start mark within 30 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    fake.env.set("KORVA_AGENT_RESTART_MODE", "systemd");
    fake.env.set("KORVA_AGENT_SERVICE_NAME", "skarvo-tessel.service");
    fake.env.set("KORVA_AGENT_RESTART_REQUEST_FILE", "/run/skarvo-tessel/restart-request");
    // The first look is before the swap; the later ones come after the
    // request, by when the new agent has written its mark.
    auto shows = std::make_shared<int>(0);
    FakeOs* on = &fake;
    fake.processes.onRun("systemctl", [&c, shows, on](const Strings&) {
      if ((*shows)++ == 1 && c.markPid != 0) writeMark(on->os, c.markPid);
      if (!c.showAnswers) {
        commandRun refused;
        refused.Status = 1;  // "Failed to connect to bus"
        return Result<commandRun>(refused);
      }
      return Result<commandRun>(*shows == 1 ? unitShows("activating", 0, "auto-restart") : unitShows("active", 777));
    });
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), c.status);
    EXPECT_EQ(reportsOf(*hub), c.reports);
    Strings writes, starts;
    for (const std::string& call : fake.journal.lines()) {
      if (call.starts_with("write ")) writes.push_back(call);
      if (call.starts_with("start ")) starts.push_back(call);
    }
    // Asked once for the new version, and once more after a rollback;
    // systemctl is never asked to restart anything.
    EXPECT_EQ(writes, Strings(c.status == 0 ? 1 : 2, "write /run/skarvo-tessel/restart-request"));
    EXPECT_TRUE(starts.empty()) << listText(starts);
  }
}

// Each failure before the watch: what was done (and so what is left on
// disk), the reports with their joint texts, the status.
TEST_F(HelperTest, FailurePaths) {
  const std::string linkErr = failText("link /opt/t to /opt/t.bak.part", EROFS);
  const std::string backupCopyErr = failText("open /opt/t", EROFS);
  const std::string renameErr = failText("rename /tmp/s to /opt/t", EXDEV);
  const std::string sourceStatErr = failText("stat /tmp/s", ENOENT);
  const std::string startErr = failText("start /opt/t", ENOEXEC);
  const std::string restoreErr = failText("rename /opt/t.bak to /opt/t", EROFS);
  const std::string start = "start /opt/t /w [-d]";
  const Strings linked = {"stat /tmp/s", "remove /opt/t.bak.part", "link /opt/t /opt/t.bak.part",
                          "rename /opt/t.bak.part /opt/t.bak"};
  const Strings swapped = {"stat /tmp/s",
                           "remove /opt/t.bak.part",
                           "link /opt/t /opt/t.bak.part",
                           "rename /opt/t.bak.part /opt/t.bak",
                           "rename /tmp/s /opt/t",
                           "syncdir /opt",
                           start};
  auto plus = [](Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Strings restored = {"stat /opt/t.bak", "rename /opt/t.bak /opt/t", "syncdir /opt"};
  const int kAlways = FakeFiles::kAlways;
  struct Case {
    const char* name;
    std::function<void(FakeOs&)> script;
    Strings calls;
    Strings reports;
    std::string lastLog;
  } cases[] = {
      {"no backup can be made, old agent restarted",
       [&](FakeOs& o) {
         o.files.failOn(FileOp::kLink, "/opt/t", EROFS, kAlways);
         o.files.failOn(FileOp::kCopy, "/opt/t", EROFS, kAlways);
       },
       {"stat /tmp/s", "remove /opt/t.bak.part", "link /opt/t /opt/t.bak.part", "stat /opt/t",
        "copy /opt/t /opt/t.bak 0755", "remove /tmp/s", start},
       {"installing", "failed error=" + backupCopyErr},
       "restart of original after move-fail OK"},
      {"no backup, restart fails too",
       [&](FakeOs& o) {
         o.files.failOn(FileOp::kLink, "/opt/t", EROFS, kAlways);
         o.files.failOn(FileOp::kCopy, "/opt/t", EROFS, kAlways);
         o.processes.failOn("/opt/t", ENOEXEC, kAlways);
       },
       {"stat /tmp/s", "remove /opt/t.bak.part", "link /opt/t /opt/t.bak.part", "stat /opt/t",
        "copy /opt/t /opt/t.bak 0755", "remove /tmp/s", start},
       {"installing", "failed error=" + backupCopyErr + "; restart failed: " + startErr},
       "restart of original after move-fail ALSO FAILED: " + startErr},
      {"staged file missing: no backup made",
       [&](FakeOs& o) { o.files.failOn(FileOp::kStat, "/tmp/s", ENOENT, kAlways); },
       {"stat /tmp/s", start},
       {"installing", "failed error=" + sourceStatErr},
       "restart of original after move-fail OK"},
      {"rename over the target fails",
       [&](FakeOs& o) { o.files.failOn(FileOp::kRename, "/tmp/s", EXDEV, kAlways); },
       plus(linked, {"rename /tmp/s /opt/t", "remove /tmp/s", start}),
       {"installing", "failed error=" + renameErr},
       "restart of original after move-fail OK"},
      {"start fails, rolled back",
       [&](FakeOs& o) { o.processes.failOn("/opt/t", ENOEXEC, 1); },
       plus(plus(swapped, restored), {start}),
       {"installing", "restarting", "rolled_back error=" + startErr},
       "restart after rollback OK"},
      {"start fails, rollback restart fails",
       [&](FakeOs& o) { o.processes.failOn("/opt/t", ENOEXEC, kAlways); },
       plus(plus(swapped, restored), {start}),
       {"installing", "restarting", "failed error=" + startErr + "; rollback restart failed: " + startErr},
       "restart after rollback FAILED: " + startErr},
      {"start fails, restore fails",
       [&](FakeOs& o) {
         o.processes.failOn("/opt/t", ENOEXEC, 1);
         o.files.failOn(FileOp::kRename, "/opt/t.bak", EROFS, kAlways);
       },
       plus(swapped, {"stat /opt/t.bak", "rename /opt/t.bak /opt/t"}),
       {"installing", "restarting", "failed error=" + startErr + "; restore failed: " + restoreErr},
       "restoreBackup ALSO FAILED: " + restoreErr},
      // The agent that started us has exited: in exec mode nothing but us
      // brings it back.
      // The other helper carries the update on and reports how it ends.
      {"update lock held, old agent restarted",
       [&](FakeOs& o) { o.files.holdLocksElsewhere(); },
       {start},
       {},
       "restart of original after lock-fail OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOs fake;
    beginCase(fake);
    c.script(fake);
    EXPECT_EQ(runUpdateHelper(fake.os, BuildSettings{}, args()), 1);
    EXPECT_EQ(fake.journal.lines(), c.calls);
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

// A fake clock that also lets real time pass a little at each sleep, so
// that processes the helper really starts can run while it watches them.
class NudgingClock : public testing::FakeClock {
 public:
  void sleepFor(milliseconds d) override {
    FakeClock::sleepFor(d);
    std::this_thread::sleep_for(milliseconds(2));
  }
};

// The swap for real, on files in a temporary directory, with a stand-in
// "systemctl" first on PATH: "restart" starts a stand-in agent (which writes
// its start mark) and records it as the unit's main process; "show" answers
// like systemd for a Restart=always unit. The settings are those the
// packaged unit gives the agent.
class HelperSwapTest : public HelperTest {
 protected:
  void SetUp() override {
    HelperTest::SetUp();
    f.env.set("KORVA_AGENT_RESTART_MODE", "systemd");
    f.env.set("KORVA_AGENT_SERVICE_NAME", "skarvo-tessel.service");
    std::filesystem::create_directories(tmp.file("state"));
    target = tmp.write("opt/skarvo-tessel", "old agent");
    std::filesystem::permissions(target, std::filesystem::perms(0750));
    tmp.write("opt/skarvo-tessel.bak", "a backup from an earlier update");
    staged = tmp.write("opt/skarvo-tessel.staged", "new agent");
    std::filesystem::permissions(staged, std::filesystem::perms(0750));
    const std::string d = tmp.path();
    std::string systemctl = tmp.write("bin/systemctl",
                                      "#!/bin/sh\n"
                                      "case \"$1\" in\n"
                                      "restart)\n"
                                      "  echo \"$@\" >> '" +
                                          d +
                                          "/systemctl.args'\n"
                                          "  [ -e '" +
                                          d +
                                          "/stopped' ] && exit 0\n"
                                          "  sleep 60 & echo $! > '" +
                                          d +
                                          "/mainpid'\n"
                                          "  printf '{\"pid\":%s,\"version\":\"2.0.0\"}' $! > '" +
                                          d +
                                          "/state/skarvo-tessel.started' ;;\n"
                                          "show)\n"
                                          "  pid=$(cat '" +
                                          d +
                                          "/mainpid' 2>/dev/null || echo 0)\n"
                                          "  echo Restart=always\n"
                                          "  if [ -e '" +
                                          d +
                                          "/stopped' ]; then echo ActiveState=inactive; "
                                          "echo SubState=dead; echo MainPID=0; exit 0; fi\n"
                                          "  if [ \"$pid\" != 0 ] && kill -0 \"$pid\" 2>/dev/null; then "
                                          "echo ActiveState=active; echo SubState=running; "
                                          "else echo ActiveState=activating; echo SubState=auto-restart; fi\n"
                                          "  echo MainPID=$pid ;;\n"
                                          "esac\n");
    std::filesystem::permissions(systemctl, std::filesystem::perms(0755));
  }
  void TearDown() override {
    std::string pid = testing::readWholeFile(tmp.file("mainpid"));
    if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGKILL);
  }

  int swap() {
    testing::ScopedSetenv path("PATH", tmp.file("bin") + ":/usr/bin:/bin");
    Os real{f.env, f.host, clock, realOs().files, realOs().processes};
    return runUpdateHelper(real, BuildSettings{},
                           {"--target", target, "--source", staged, "--current-version", "1.0.0", "--target-version",
                            "2.0.0", "--status-endpoint", hub->url(kStatusPath)});
  }

  mode_t modeOf(const std::string& path) const {
    return static_cast<mode_t>(std::filesystem::status(path).permissions()) & 0777;
  }

  NudgingClock clock;
  std::string target, staged;
};

// Success: the new executable at the target with its bits, the old one in
// ".bak" (the stale backup replaced), nothing staged left, the unit
// restarted once and watched.
TEST_F(HelperSwapTest, SuccessLeavesNewTargetOldBackup) {
  EXPECT_EQ(swap(), 0) << testing::readWholeFile(updateLogPath(f.os));
  EXPECT_EQ(testing::readWholeFile(target), "new agent");
  EXPECT_EQ(modeOf(target), 0750u);
  EXPECT_EQ(testing::readWholeFile(target + ".bak"), "old agent");
  for (const char* gone : {".staged", ".bak.part", ".part"}) EXPECT_FALSE(testing::pathExists(target + gone)) << gone;
  EXPECT_EQ(testing::readWholeFile(tmp.file("systemctl.args")), "restart skarvo-tessel.service\n");
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "restarting", "succeeded"}));
}

// A person's stop during the pause: nothing is swapped or restarted.
TEST_F(HelperSwapTest, ServiceStoppedByAPersonStaysStopped) {
  tmp.write("stopped", "");
  EXPECT_EQ(swap(), 1);
  EXPECT_EQ(testing::readWholeFile(target), "old agent");
  EXPECT_FALSE(testing::pathExists(staged));
  EXPECT_FALSE(testing::pathExists(tmp.file("systemctl.args")));
  EXPECT_EQ(reportsOf(*hub), (Strings{"installing", "failed error=the service was stopped during the update"}));
}

// A second helper for the same target (the agent was restarted while the
// first paused) leaves the update to the first: nothing swapped, started or
// reported.
TEST_F(HelperSwapTest, AnotherHelperAtWorkIsLeftAlone) {
  Os real{f.env, f.host, clock, realOs().files, realOs().processes};
  Result<updateLock> first = lockForUpdate(real, target);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(swap(), 1);
  EXPECT_EQ(testing::readWholeFile(target), "old agent");
  EXPECT_EQ(testing::readWholeFile(staged), "new agent");
  EXPECT_FALSE(testing::pathExists(tmp.file("systemctl.args")));
  EXPECT_TRUE(hub->requests(kStatusPath).empty());
  EXPECT_EQ(testing::logMessages(f.os).back(),
            "lockForUpdate FAILED: another update helper is working on " + target + "; leaving the update to it");
}

// A hub that cannot be reached changes nothing in the swap.
TEST_F(HelperSwapTest, HubDownChangesNothing) {
  hub->stop();
  EXPECT_EQ(swap(), 0);
  EXPECT_EQ(testing::readWholeFile(target), "new agent");
  EXPECT_EQ(testing::readWholeFile(target + ".bak"), "old agent");
  Strings log = testing::logMessages(f.os);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("error (non-fatal): ") != std::string::npos; }),
            2);
  EXPECT_EQ(log.back(), "=== runUpdateHelper SUCCESS ===");
}

// The helper killed (SIGKILL) before each of its file steps, on the way to
// success and on the way back after an unhealthy start: the target always
// holds a whole executable, old or new, with its bits, and the next start of
// the agent clears what the update left beside it.
TEST(HelperKillTest, TargetIsWholeWhereverTheHelperDies) {
  ::testing::FLAGS_gtest_death_test_style = "fast";
  testing::ScopedTempDir tmp;
  const std::string oldBytes(100000, 'o'), newBytes(150000, 'n');
  const std::string target = tmp.file("opt/skarvo-tessel");
  auto layOut = [&] {
    std::filesystem::remove_all(tmp.file("opt"));
    std::filesystem::remove_all(tmp.file("state"));
    tmp.write("opt/skarvo-tessel", oldBytes);
    tmp.write("opt/skarvo-tessel.staged", newBytes);
    std::filesystem::permissions(target, std::filesystem::perms(0750));
    std::filesystem::permissions(target + ".staged", std::filesystem::perms(0750));
  };
  const Strings args = {"--target",          target,
                        "--source",          target + ".staged",
                        "--current-version", "1.0.0",
                        "--target-version",  "2.0.0",
                        "--status-endpoint", "https://127.0.0.1:1/api/report/update-status"};
  // File calls: 1-6 the swap; 7-9 the restore after the new agent exited.
  for (bool healthy : {true, false}) {
    for (int step = 1; step <= (healthy ? 7 : 10); ++step) {
      SCOPED_TRACE((healthy ? "healthy, killed before file call " : "rolling back, killed before file call ") +
                   std::to_string(step));
      layOut();
      EXPECT_EXIT(
          {
            FakeOs fake;
            fake.env.set("KORVA_HUB_URL", "https://hub.test");
            fake.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
            fake.env.set("TMPDIR", tmp.file("tmp"));
            if (healthy) writeMark(fake.os, 31000);
            if (!healthy) fake.processes.end(31000, 1);
            fake.files.beforeCall(step, [] { ::raise(SIGKILL); });
            runUpdateHelper(fake.os, BuildSettings{}, args);
            ::raise(SIGKILL);  // past the last file step: killed during the watch or at the end
          },
          ::testing::KilledBySignal(SIGKILL), "");
      const std::string now = testing::readWholeFile(target);
      EXPECT_TRUE(now == oldBytes || now == newBytes) << now.size() << " bytes";
      EXPECT_EQ(static_cast<int>(std::filesystem::status(target).permissions()) & 0777, 0750);
      testing::FakeOs next;
      next.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
      next.env.set("TMPDIR", tmp.file("tmp"));
      removeUpdateLeftovers(next.os, target);
      for (const char* gone : {".staged", ".staged.part", ".bak.part"}) {
        EXPECT_FALSE(testing::pathExists(target + gone)) << gone;
      }
      EXPECT_EQ(testing::readWholeFile(target), now);
    }
  }
}

}  // namespace
}  // namespace tessel
