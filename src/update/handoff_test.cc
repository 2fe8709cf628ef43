#include "update/handoff.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file_digest.h"
#include "base/format.h"
#include "base/json.h"
#include "support/fake_os.h"
#include "support/hub_client_test.h"
#include "support/log_messages.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "update/staging.h"

namespace tessel {
namespace {

using testing::HubReply;
using testing::pathExists;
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
    // "1.2/rc1" (a version that names a directory) cannot be ordered; the
    // operator allows it.
    cfg.AllowUpdateDowngrade = true;
    cfg.AgentKey = "HOST-1";
    const std::string download = writeDownload();
    Result<std::string> digest = fileSHA256Hex(download);
    ASSERT_TRUE(digest) << digest.error().message();
    prepared = {"1.2/rc1", download, *digest, {}};
    // The staged file answers the version word as a good build does.
    commandRun answers;
    answers.Status = 0;
    answers.Output = "skarvo-tessel 1.2/rc1 (source: build ldflags)\n";
    f.processes.onRun(staged(), answers);
  }

  // The verified download, written (again: a launch that starts the helper
  // removes it).
  std::string writeDownload() const { return tmp.write("tmp/skarvo-tessel-updates/1.2-rc1-agent", "new agent"); }

  std::string helperCopy() const { return tmp.file("tmp/skarvo-tessel-helper/1.2-rc1/skarvo-tessel-swap.bin"); }
  std::string staged() const { return exe + ".staged"; }

  bool logHas(const std::string& message) const {
    for (const std::string& line : testing::logMessages(f.os)) {
      if (line == message) return true;
    }
    return false;
  }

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

// A helpers directory that others could change, or took first, is passed by
// for one of our own beside it; a version directory inside ours that others
// could change is refused with the reason, and the handoff then starts the
// target itself and says so in the log.
TEST_F(HandoffTest, UnsafeHelpersDirectoryFallsBackToTarget) {
  const std::string ours = tmp.file("tmp/skarvo-tessel-helper-" + std::to_string(::geteuid()) + ".");
  struct Case {
    std::function<void()> plant;
    std::string why;  // empty: passed by
  } cases[] = {
      {[&] { std::filesystem::create_directory_symlink(tmp.file("elsewhere"), tmp.file("tmp/skarvo-tessel-helper")); },
       ""},
      {[&] {
         std::filesystem::create_directory(tmp.file("tmp/skarvo-tessel-helper"));
         std::filesystem::permissions(tmp.file("tmp/skarvo-tessel-helper"), std::filesystem::perms(0777));
       },
       ""},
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
    writeDownload();
    const size_t before = starts().size();
    ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
    ASSERT_EQ(starts().size(), before + 1);
    EXPECT_FALSE(std::filesystem::exists(tmp.file("elsewhere/1.2-rc1")));
    if (c.why.empty()) {
      EXPECT_EQ(starts().back().rfind(ours, 0), 0u) << starts().back();
      continue;
    }
    EXPECT_EQ(starts().back().rfind(exe + " ", 0), 0u) << starts().back();
    std::vector<std::string> log = testing::logMessages(f.os);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[3].rfind("createUpdateHelperExecutable failed: not a private directory ", 0), 0u) << log[3];
    EXPECT_NE(log[3].find(": " + c.why + " (falling back to current executable)"), std::string::npos) << log[3];
  }
  // An unusable TMPDIR (a file) falls back the same way.
  writeDownload();
  f.env.set("TMPDIR", tmp.write("not-a-dir", ""));
  ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
  EXPECT_EQ(starts().back().rfind(exe + " ", 0), 0u) << starts().back();
}

// The helper gets exactly its 15 arguments, the target with links resolved
// and the staged file as its source; the log starts afresh with the handoff
// and every line is the parent's, or the start's own ("spawn").
TEST_F(HandoffTest, LaunchArgumentsAndLog) {
  std::filesystem::create_symlink(exe, tmp.file("agent-link"));
  f.host.executable = tmp.file("agent-link");
  updateLog(f.os, "parent", "installPreparedUpdate called; written before the handoff");
  ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
  std::optional<std::vector<std::string>> restart = currentRestartArgs();
  const std::string restartJSON = *encodeJSON(restart ? Json(*restart) : Json(nullptr));
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(f.processes.starts()[0].args,
            (std::vector<std::string>{"--apply-update-helper", "--target", exe, "--source", staged(),
                                      "--current-version", "1.0.0", "--target-version", "1.2/rc1", "--status-endpoint",
                                      hub->url(kStatusPath), "--working-dir", std::filesystem::current_path().string(),
                                      "--restart-args-json", restartJSON}));
  EXPECT_EQ(starts()[0].rfind(helperCopy() + " " + std::filesystem::current_path().string() + " ", 0), 0u);
  EXPECT_EQ(
      testing::logMessages(f.os, "parent"),
      (std::vector<std::string>{"=== launchUpdateHelper START === target version=1.2/rc1 "
                                "prepared.file=1.2-rc1-agent",
                                "currentExecutable=agent-link", "staged agent.bin.staged (it reports version 1.2/rc1)",
                                "about to spawn helper: skarvo-tessel-swap.bin",
                                "helper spawned; parent will now exit and release file locks"}));
  std::string raw = readWholeFile(updateLogPath(f.os));
  EXPECT_EQ(raw.find("installPreparedUpdate called"), std::string::npos);
  for (size_t at = 0; (at = raw.find("\n[", at)) != std::string::npos; ++at) {
    const std::string tag = raw.substr(raw.find("] [", at) + 3, 7);
    EXPECT_TRUE(tag == "parent]" || tag == "spawn] ") << tag;
  }
  EXPECT_EQ(testing::logMessages(f.os, "spawn").size(), 17u);  // the program line, 15 arguments, the pid

  // The staged file was tried once, on its own, before the helper started;
  // with no PATH of ours it gets the usual system one.
  std::vector<testing::FakeProcesses::Run> runs = f.processes.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, staged());
  EXPECT_EQ(runs[0].args, std::vector<std::string>{"--version"});
  EXPECT_TRUE(runs[0].ownEnvironment);
  EXPECT_EQ(runs[0].environment, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  std::vector<std::string> journal = f.journal.lines();
  auto at = [&](const std::string& prefix) {
    return std::find_if(journal.begin(), journal.end(), [&](const std::string& l) { return l.starts_with(prefix); }) -
           journal.begin();
  };
  EXPECT_LT(at("copy " + prepared.filePath + " " + staged()), at("run " + staged()));
  EXPECT_LT(at("run " + staged()), at("start "));
  EXPECT_LT(at("start "), static_cast<long>(journal.size()));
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

  // Neither the helper copy nor, after it, the target can be started.
  writeDownload();
  f.processes.failOn("", EACCES, 2);
  err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
  const std::string denied = "start " + exe + ": Permission denied";
  EXPECT_EQ(err.message(), denied);
  EXPECT_FALSE(is(err, errUpdateHandoffStarted));
  EXPECT_EQ(reports(), (std::vector<std::string>{"installing 100 1.0.0->1.2/rc1", "installing 100 1.0.0->1.2/rc1",
                                                 "failed error=" + denied + " 1.0.0->1.2/rc1"}));
  EXPECT_EQ(testing::logMessages(f.os).back(), "startDetachedProcess FAILED: " + err.message());

  // A 500 still counts as delivered; no answer at all stops the handoff.
  hub->setDefault(kStatusPath, HubReply::json("", 500));
  EXPECT_TRUE(is(installPreparedUpdate(f.os, *client, endpoint, cfg, prepared), errUpdateHandoffStarted));
  const size_t before = starts().size();
  const size_t runsBefore = f.processes.runs().size();
  writeDownload();
  hub->stop();
  err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
  EXPECT_TRUE(err);
  EXPECT_FALSE(is(err, errUpdateHandoffStarted));
  EXPECT_EQ(starts().size(), before);
  EXPECT_EQ(f.processes.runs().size(), runsBefore);
}

// A staged file that does not answer the version word as an agent does never
// reaches a helper: the install fails with why, the staged copy goes, and the
// download stays for another try. The run gets our PATH and nothing else.
TEST_F(HandoffTest, PreflightFailuresStopTheHandoff) {
  f.env.set("PATH", "/opt/tools/bin:/usr/bin");
  f.env.set("KORVA_AGENT_TOKEN", "secret");
  auto ended = [](int status, int signal, bool timedOut, std::string output) {
    commandRun run;
    run.Status = status;
    run.Signal = signal;
    run.TimedOut = timedOut;
    run.Output = std::move(output);
    return Result<commandRun>(run);
  };
  struct Case {
    const char* name;
    Result<commandRun> outcome;
    std::string why;
  } cases[] = {
      {"cannot start", errnoError("start " + staged(), ENOEXEC), "start " + staged() + ": Exec format error"},
      {"time limit", ended(-1, 9, true, "skarvo-tessel 1.2/rc1 (source: build ldflags)\n"),
       "no answer to --version within 10 s"},
      {"killed", ended(-1, 11, false, ""), "killed by signal 11"},
      {"non-zero exit", ended(2, 0, false, "skarvo-tessel 1.2/rc1 (source: build ldflags)\n"),
       "--version exited with status 2"},
      {"no version", ended(0, 0, false, "usage: agent [options]\n"), "--version printed no version"},
  };
  const std::string endpoint = hub->url(kStatusPath);
  for (const Case& c : cases) {
    f.processes.onRun(staged(), [&c](const std::vector<std::string>&) { return c.outcome; });
    const size_t runsBefore = f.processes.runs().size();
    const size_t reportsBefore = reports().size();
    Error err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
    const std::string want = "the new executable does not start: " + c.why;
    EXPECT_EQ(err.message(), want) << c.name;
    EXPECT_TRUE(starts().empty()) << c.name;
    EXPECT_FALSE(pathExists(staged())) << c.name;
    EXPECT_EQ(readWholeFile(prepared.filePath), "new agent") << c.name;
    EXPECT_EQ(readWholeFile(exe), "old agent") << c.name;
    std::vector<testing::FakeProcesses::Run> runs = f.processes.runs();
    ASSERT_EQ(runs.size(), runsBefore + 1) << c.name;
    EXPECT_EQ(runs.back().args, std::vector<std::string>{"--version"}) << c.name;
    EXPECT_TRUE(runs.back().ownEnvironment) << c.name;
    EXPECT_EQ(runs.back().environment, std::vector<std::string>{"PATH=/opt/tools/bin:/usr/bin"}) << c.name;
    std::vector<std::string> sent = reports();
    ASSERT_EQ(sent.size(), reportsBefore + 2) << c.name;
    EXPECT_EQ(sent.back(), "failed error=" + want + " 1.0.0->1.2/rc1") << c.name;
    EXPECT_EQ(testing::logMessages(f.os).back(), "stageUpdate FAILED: " + want) << c.name;
  }
}

// What is staged is checked again: a copy whose bytes are not the verified
// ones is removed before anything runs it.
TEST_F(HandoffTest, StagedCopyMustMatchTheVerifiedDigest) {
  // The download changed after its check.
  tmp.write("tmp/skarvo-tessel-updates/1.2-rc1-agent", "new agenT");
  Error err = launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "staged copy " + staged() + " does not match the verified digest");
  EXPECT_FALSE(pathExists(staged()));
  EXPECT_TRUE(f.processes.runs().empty());
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(pathExists(prepared.filePath));
}

// When the staged copy cannot be made beside the target, the install fails
// before anything is run or started, and says why.
TEST_F(HandoffTest, StagingFailureStopsTheHandoff) {
  const std::string dir = tmp.file("opt/release-1.2");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::function<void()> undo;
    std::string why;
    bool needsPermissions;  // root may write anywhere
  } cases[] = {
      {"a directory at the temporary name", [&] { std::filesystem::create_directories(staged() + ".part/x"); },
       [&] { std::filesystem::remove_all(staged() + ".part"); }, "create " + staged() + ".part: Is a directory", false},
      {"read-only directory", [&] { std::filesystem::permissions(dir, std::filesystem::perms(0555)); },
       [&] { std::filesystem::permissions(dir, std::filesystem::perms(0755)); },
       "create " + staged() + ".part: Permission denied", true},
  };
  const std::string endpoint = hub->url(kStatusPath);
  for (const Case& c : cases) {
    if (c.needsPermissions && ::geteuid() == 0) continue;  // permissions do not bind root
    c.plant();
    Error err = installPreparedUpdate(f.os, *client, endpoint, cfg, prepared);
    c.undo();
    EXPECT_EQ(err.message(), c.why) << c.name;
    EXPECT_TRUE(starts().empty()) << c.name;
    EXPECT_TRUE(f.processes.runs().empty()) << c.name;
    EXPECT_FALSE(pathExists(staged())) << c.name;
    EXPECT_TRUE(pathExists(prepared.filePath)) << c.name;
    ASSERT_FALSE(reports().empty()) << c.name;
    EXPECT_EQ(reports().back(), "failed error=" + c.why + " 1.0.0->1.2/rc1") << c.name;
  }
}

// The staged copy holds the download's bytes under the target's permission
// bits, never a set-user or set-group id; once the helper runs, the download
// is gone.
TEST_F(HandoffTest, StagedFileAndDownloadAfterTheStart) {
  ASSERT_EQ(::chmod(exe.c_str(), 06750), 0);
  ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared));
  EXPECT_EQ(readWholeFile(staged()), "new agent");
  EXPECT_EQ(modeOf(staged()), 0750u);
  EXPECT_EQ(modeOf(helperCopy()), 0750u);
  EXPECT_FALSE(pathExists(staged() + ".part"));
  EXPECT_FALSE(pathExists(prepared.filePath));
  EXPECT_EQ(readWholeFile(exe), "old agent");
  EXPECT_EQ(modeOf(exe), 06750u);
}

// A helper copy that may not be run from TMPDIR (mounted noexec, a policy)
// gives way to the target itself, with the same arguments; the log says why.
TEST_F(HandoffTest, HelperCopyRefusedToRunFallsBackToTarget) {
  for (int refusal : {EACCES, EPERM}) {
    f.processes.failOn(helperCopy(), refusal);
    prepared.filePath = writeDownload();
    const size_t before = starts().size();
    ASSERT_FALSE(launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared)) << refusal;
    std::vector<testing::ProcessStart> all = f.processes.starts();
    ASSERT_EQ(all.size(), before + 2) << refusal;
    EXPECT_EQ(all[before].program, helperCopy());
    EXPECT_EQ(all[before + 1].program, exe);
    EXPECT_EQ(all[before + 1].args, all[before].args);
    EXPECT_EQ(all[before + 1].args[4], staged());
    EXPECT_TRUE(logHas("helper copy cannot be started (start " + helperCopy() + ": " + std::strerror(refusal) +
                       "); starting the helper from the current executable"))
        << refusal;
    EXPECT_FALSE(pathExists(helperCopy())) << refusal;
    EXPECT_TRUE(pathExists(staged())) << refusal;
    EXPECT_FALSE(pathExists(prepared.filePath)) << refusal;
  }
}

// Any other start failure is no reason to try the target: the launch fails,
// nothing will take the staged file, and the download stays.
TEST_F(HandoffTest, OtherStartFailuresDoNotFallBack) {
  f.processes.failOn(helperCopy(), EIO);
  Error err = launchUpdateHelper(f.os, cfg, hub->url(kStatusPath), prepared);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "start " + helperCopy() + ": Input/output error");
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_FALSE(pathExists(staged()));
  EXPECT_TRUE(pathExists(prepared.filePath));
  EXPECT_EQ(testing::logMessages(f.os).back(), "startDetachedProcess FAILED: " + err.message());
}

// While a helper works on the target (it holds the update lock, also in its
// probation), a second handoff neither reports "installing", nor stages over
// its file, nor starts anything.
TEST_F(HandoffTest, HelperAtWorkBlocksAnotherHandoff) {
  tmp.write("opt/release-1.2/agent.bin.staged", "the other helper's file");
  Result<updateLock> lock = lockForUpdate(f.os, exe);
  ASSERT_TRUE(lock) << lock.error().message();
  Error err = installPreparedUpdate(f.os, *client, hub->url(kStatusPath), cfg, prepared);
  ASSERT_TRUE(err);
  EXPECT_TRUE(is(err, errHelperAtWork)) << err.message();
  // That helper reports how its update ends; this one waits without a word.
  EXPECT_EQ(reports(), (std::vector<std::string>{}));
  // Not this file's fault: it is not held back.
  EXPECT_FALSE(pathExists(tmp.file("state/skarvo-tessel.failed-updates")));
  EXPECT_EQ(readWholeFile(staged()), "the other helper's file");
  EXPECT_TRUE(f.processes.runs().empty());
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(pathExists(prepared.filePath));
}

}  // namespace
}  // namespace tessel
