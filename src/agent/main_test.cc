/*
 * Tests the process entry at three depths: decideMode() over a table of words, run() with a fake
 * machine and recording roles, and the built executable as a child process with a test hub.
 * runWith() and runExecutable() both give a RunResult, so in-process and child runs are judged
 * alike by status and console text. Two tests in between call the agent's start-up steps directly,
 * for a signal task that cannot start and for the start mark. Much of the console text is compared
 * in full, so a changed message in the program needs the same change here.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "agent/agent_mode.h"
#include "agent/entry_point.h"
#include "base/build_info.h"
#include "runner/agent_runner.h"
#include "support/agent_hub.h"
#include "support/agent_process.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"
#include "support/update_signer.h"
#include "update/staging.h"

namespace tessel {
namespace {

using testing::FakeEnv;
using testing::FakeOs;

// Gives text, so that a failed comparison shows "help" and not a number. There is no default
// branch, which lets a compiler warn when a mode is added; "?" is left for values outside the
// enum.
const char* modeName(ProcessMode m) {
  switch (m) {
    case ProcessMode::kUpdateHelper:
      return "helper";
    case ProcessMode::kVersion:
      return "version";
    case ProcessMode::kHelp:
      return "help";
    case ProcessMode::kCheck:
      return "check";
    case ProcessMode::kAgent:
      return "agent";
  }
  return "?";
}

// The brackets make blanks and argument borders visible in a failure message: {"x", " VERSION "}
// gives "[x][ VERSION ]".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(DecideMode, WordTables) {
  // The near misses matter as much as the hits: "--versions", "-dd" and "checks" show that whole
  // words are compared and not beginnings, and "/help" and "/check" that those two modes have no
  // slash form.
  struct Case {
    std::vector<std::string> args;
    ProcessMode mode;
    bool diagnostics;
  } cases[] = {
      {{}, ProcessMode::kAgent, false},
      {{"--verbose", "-x", "hub.example"}, ProcessMode::kAgent, false},
      {{" --APPLY-Update-Helper\t"}, ProcessMode::kUpdateHelper, false},
      {{"--apply-update-helper", "--version"}, ProcessMode::kUpdateHelper, false},
      {{"x", "--apply-update-helper"}, ProcessMode::kAgent, false},
      {{"-v"}, ProcessMode::kVersion, false},
      {{" VERSION "}, ProcessMode::kVersion, false},
      {{"/version"}, ProcessMode::kVersion, false},
      {{"-d", "--Version"}, ProcessMode::kVersion, false},
      {{"--version", "-d"}, ProcessMode::kVersion, false},
      {{"-D"}, ProcessMode::kAgent, true},
      {{"x", " /Diagnostics "}, ProcessMode::kAgent, true},
      {{"diagnostics", "--apply-update-helper"}, ProcessMode::kAgent, true},
      {{"--versions", "-dd"}, ProcessMode::kAgent, false},
      {{"-h"}, ProcessMode::kHelp, false},
      {{" HELP\t"}, ProcessMode::kHelp, false},
      {{"-d", "--Help", "-v"}, ProcessMode::kHelp, false},
      {{"-V", "help"}, ProcessMode::kVersion, false},
      {{"--apply-update-helper", "--help"}, ProcessMode::kUpdateHelper, false},
      {{"/help", "-help", "h", "--helpme"}, ProcessMode::kAgent, false},
      {{"check"}, ProcessMode::kCheck, false},
      {{" --CHECK ", "-d"}, ProcessMode::kCheck, true},
      {{"check", "--version"}, ProcessMode::kVersion, false},
      {{"/check", "checks"}, ProcessMode::kAgent, false},
  };
  for (const Case& c : cases) {
    commandLine got = decideMode(c.args);
    EXPECT_STREQ(modeName(got.Mode), modeName(c.mode)) << joined(c.args);
    EXPECT_EQ(got.Diagnostics, c.diagnostics) << joined(c.args);
  }
  // The words that mean nothing, as given, to be told; none when the scan
  // ends at a version or help word.
  EXPECT_EQ(decideMode({"stop", "-d", " X ", "check"}).Ignored, (std::vector<std::string>{"stop", " X "}));
  EXPECT_TRUE(decideMode({"stop", "-v"}).Ignored.empty());
  // What follows the helper word belongs to the helper, so it is not judged here and must not be
  // listed as unknown.
  EXPECT_TRUE(decideMode({"--apply-update-helper", "stop"}).Ignored.empty());
}

// What one run gave, in this process or as a child. The optional members are filled by the roles
// of runWith(); after runExecutable() they stay empty, since a child's roles cannot be watched
// from here.
struct RunResult {
  int status;
  std::string out, err;
  // The check role of runWith() fills this as well, so a value here does not tell by itself which
  // of the two ran.
  std::optional<Config> agentConfig;  // what the agent role was given, if it ran
  std::optional<std::vector<std::string>> helperArgs;
  std::optional<ConfigReport> checkReport;  // what the check role was given, if it ran
};

// Calls run() with roles that do no work: each notes its input in r and returns a fixed result.
// Without withRoles all three stay empty, as in a build that lacks them. The roles hold r by
// reference, which is sound because run() calls them before this function returns.
RunResult runWith(std::vector<std::string> argv, FakeOs& fake, bool withRoles, Error agentResult = Error()) {
  RunResult r;
  processRoles roles;
  if (withRoles) {
    roles.Agent = [&](const Config& cfg) {
      r.agentConfig = cfg;
      return agentResult;
    };
    roles.UpdateHelper = [&](const std::vector<std::string>& args) {
      r.helperArgs = args;
      return 0;
    };
    roles.Check = [&](const Config& cfg, const ConfigReport& report) {
      r.agentConfig = cfg;
      r.checkReport = report;
      // run() itself gives only 0 or 1, so a 3 in the result proves that the role's status came
      // through unchanged.
      return 3;
    };
  }
  std::ostringstream out, err;
  r.status = run(argv, fake.os, BuildSettings{}, roles, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// One FakeOs serves all the runs, so a variable set for one run is still there for the next until
// the test changes it.
TEST(Run, HandsEachModeItsInputs) {
  FakeOs fake;
  fake.env.set("KORVA_HUB_URL", "hub.example");
  RunResult r = runWith({"prog", " --apply-update-helper ", " --version ", ""}, fake, true);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.helperArgs);
  // Only the helper word is taken off. The blanks around " --version " and the empty argument must
  // arrive as they were given.
  EXPECT_EQ(*r.helperArgs, (std::vector<std::string>{" --version ", ""}));
  EXPECT_FALSE(r.agentConfig);

  r = runWith({"prog", "--apply-update-helper"}, fake, true);
  ASSERT_TRUE(r.helperArgs);
  EXPECT_TRUE(r.helperArgs->empty());

  r = runWith({"prog"}, fake, true);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.agentConfig);
  EXPECT_TRUE(r.agentConfig->TrayEnabled);
  // Joins both streams to check in one go that a plain start prints nothing. This needs the hub
  // URL set above: without one the loader warns about its placeholder.
  EXPECT_EQ(r.out + r.err, "");

  r = runWith({"prog", "x", "-D"}, fake, true);
  ASSERT_TRUE(r.agentConfig);
  EXPECT_FALSE(r.agentConfig->TrayEnabled);
  // The diagnostics word clears TrayEnabled alone; the other tray settings keep their values.
  EXPECT_TRUE(r.agentConfig->TrayAllowUpdateNow);

  // The check gets the configuration and what the loader noticed, and its
  // status is the process's.
  fake.env.set("KORVA_HEARTBEAT_SECONDS", "x");
  r = runWith({"prog", "check", "stop"}, fake, true);
  EXPECT_EQ(r.status, 3);
  ASSERT_TRUE(r.checkReport);
  // The report holds the warning without the "WARN: " that the console line below puts before it.
  EXPECT_EQ(r.checkReport->Warnings,
            std::vector<std::string>{"KORVA_HEARTBEAT_SECONDS \"x\" is not a whole number — using 10"});
  EXPECT_EQ(r.checkReport->Sources.at("KORVA_HUB_URL"), "environment");
  // The unknown word comes first because run() tells the ignored words before it loads the
  // configuration, and the loader then prints its own warnings.
  EXPECT_EQ(r.err,
            "WARN: ignoring the unknown word \"stop\" (skarvo-tessel --help lists the words)\n"
            "WARN: KORVA_HEARTBEAT_SECONDS \"x\" is not a whole number — using 10\n");
  // Takes the bad value away again, since the next run uses the same environment.
  fake.env.set("KORVA_HEARTBEAT_SECONDS", "");

  r = runWith({"prog"}, fake, true, newError("new HTTP client: bad CA file"));
  EXPECT_EQ(r.status, 1);
  // An error returned by the agent role goes to standard output with status 1, and the message is
  // printed as the role gave it.
  EXPECT_EQ(r.out, "❌ Agent runtime error: new HTTP client: bad CA file\n");
}

TEST(Run, ConfigurationErrorStopsBeforeTheAgentButNotTheVersion) {
  FakeOs fake;
  // A blank value is refused as an empty URL. A variable that is not set at all is a different
  // case: the loader then falls back to a placeholder hub with a warning, and the agent role is
  // reached.
  fake.env.set("KORVA_HUB_URL", "  ");
  RunResult r = runWith({"prog", "-d"}, fake, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Startup configuration error: invalid KORVA_HUB_URL: empty URL\n");
  EXPECT_FALSE(r.agentConfig);

  fake.env.set("KORVA_AGENT_VERSION", "2.1.0");
  // The hub URL is still blank here. The version is printed all the same, because run() answers
  // that mode before it calls loadConfig().
  r = runWith({"prog", "-d", "-V"}, fake, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "skarvo-tessel 2.1.0 (source: env KORVA_AGENT_VERSION)\n");
}

TEST(Run, MissingRolesFailInsteadOfPretending) {
  FakeOs fake;
  // No hub URL is set, so loading succeeds with the placeholder and the run gets as far as the
  // missing agent role. Standard error is not compared, as the placeholder warning goes there.
  RunResult r = runWith({"prog"}, fake, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Agent runtime error: heartbeat cycle is not available in this build\n");

  // The helper's message goes to standard error, unlike the agent's. It comes before any loading,
  // so no configuration warning joins it and the text can be compared in full.
  r = runWith({"prog", "--apply-update-helper", "--pid", "1"}, fake, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "update helper is not available in this build\n");
}

// With no thread to spare for the signal task, std::thread would throw into
// std::terminate (the token still in memory), and an agent running without
// the task could not be stopped by SIGTERM (the signals stay blocked). The
// failure is a start-up error instead, and the cycle never begins.
TEST(AgentMode, SignalTaskThatCannotStartIsAStartupError) {
  FakeOs fake;
  Config cfg;
  cfg.HubURL = "https://localhost:1/api/report";
  std::unique_ptr<agentRunner> runner = newAgentRunner(cfg, fake.os);
  runner->Stop();  // a cycle started by mistake ends at once
  sigset_t stopSignals;
  // An empty set is enough: the starter passed below never runs the task that would wait for these
  // signals.
  sigemptyset(&stopSignals);
  ::testing::internal::CaptureStdout();
  // The lambda takes the place of the thread starter. It drops the task and returns the text for
  // EAGAIN, the error the system gives when it has no thread to spare. runWithOptionalTray() has
  // to hand this back with its own prefix instead of going on to the cycle.
  Error err =
      runWithOptionalTray(*runner, stopSignals, [](std::function<void()>) { return newError(std::strerror(EAGAIN)); });
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "start signal task: Resource temporarily unavailable");
  EXPECT_EQ(printed, "") << "the cycle must not start";
}

// The first thing an agent does: it leaves its pid, version and a pending
// heartbeat where an update helper watching for it looks, and clears what an
// interrupted update left beside it. A start mark that cannot be written is
// logged, the clearing still happens, and the cycle records nothing. An
// update helper at work (its lock held) makes the first heartbeat go at once.
TEST(AgentMode, MarkStartWritesTheMarkAndClearsLeftovers) {
  testing::ScopedTempDir tmp;
  FakeOs fake;
  // Temporary files and state both go below tmp, so the test neither meets files of an earlier run
  // nor leaves its own behind.
  fake.env.set("TMPDIR", tmp.file("tmp"));
  fake.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  // The staged copy and the backup are looked for beside the executable, under its name with
  // ".staged" or ".bak" added. The fake host has to report this path, or markStart() would look
  // elsewhere.
  const std::string exe = tmp.write("opt/agent", "agent");
  fake.host.executable = exe;
  fake.host.processId = 5151;
  Config cfg;
  // The slash checks that a version which would not do as a file name still comes back from the
  // mark unchanged.
  cfg.Version = "1.2/rc1";
  tmp.write("opt/agent.staged", "new agent");
  tmp.write("opt/agent.bak", "the agent before");
  std::unique_ptr<agentRunner> runner = newAgentRunner(cfg, fake.os);
  markStart(cfg, fake.os, *runner);
  std::optional<startMark> mark = readStartMark(fake.os);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->Pid, 5151);
  EXPECT_EQ(mark->Version, "1.2/rc1");
  ASSERT_TRUE(mark->Heartbeat);
  // No heartbeat has been sent yet, so the mark must say pending, neither success nor failure.
  EXPECT_EQ(mark->Heartbeat->Kind, heartbeatRecord::Outcome::kPending);
  EXPECT_TRUE(runner->recordsHeartbeatsInStartMark);
  EXPECT_FALSE(runner->firstHeartbeatAtOnce);
  // The staged file is what an interrupted update leaves and goes away. The backup beside it must
  // stay: clearing is not allowed to remove the agent before this one.
  EXPECT_FALSE(testing::pathExists(exe + ".staged"));
  EXPECT_TRUE(testing::pathExists(exe + ".bak"));

  {
    // lock lives until the end of this block, so markStart() finds an update at work. The last
    // part of the test comes after the block and runs without it.
    Result<updateLock> lock = lockForUpdate(fake.os, exe);
    ASSERT_TRUE(lock) << lock.error().message();
    // The flags are kept in the runner, so each part makes a new one; the first runner could carry
    // over what markStart() set before.
    std::unique_ptr<agentRunner> watched = newAgentRunner(cfg, fake.os);
    markStart(cfg, fake.os, *watched);
    EXPECT_TRUE(watched->firstHeartbeatAtOnce);
  }

  // "a-file" is a regular file, so no directory can be made below it, not even by root. The mark
  // therefore fails to be written whichever user runs the test.
  fake.env.set("KORVA_AGENT_STATE_DIR", tmp.write("a-file", "") + "/state");
  // The first markStart() removed the staged file. It is put back to show that clearing does not
  // depend on the mark being written.
  tmp.write("opt/agent.staged", "new agent");
  std::unique_ptr<agentRunner> unmarked = newAgentRunner(cfg, fake.os);
  markStart(cfg, fake.os, *unmarked);
  EXPECT_FALSE(unmarked->recordsHeartbeatsInStartMark);
  EXPECT_FALSE(testing::pathExists(exe + ".staged"));
  std::vector<std::string> log = testing::logMessages(fake.os, "main");
  ASSERT_FALSE(log.empty());
  // rfind() with position 0 looks only at the start of the line, so the reason after the colon may
  // be whatever the system reports.
  EXPECT_EQ(log.front().rfind("start mark not written: ", 0), 0u) << log.front();
}

// Runs the built executable with exactly the given environment. With a hub,
// the agent's standard output is closed after the first banner line, as
// "| head -1" does; once the agent has written past that and sent metrics, it
// gets SIGTERM.
RunResult runExecutable(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        testing::TestHub* closeOutputThenStop = nullptr) {
  testing::ChildOptions options;
  options.OwnGroup = true;  // SIGPIPE at its default, whatever the test process set
  testing::AgentProcess process(args, env, options);
  // No process exits with -1, so a child that never started cannot pass for one that ended with an
  // expected status.
  RunResult r{-1, "", "", std::nullopt, std::nullopt, std::nullopt};
  if (!process.started()) {
    // The ASSERT macros need a function that returns void. This one gives a RunResult, so it
    // records the failure and returns early.
    ADD_FAILURE() << "cannot start " << TESSEL_AGENT_EXE;
    return r;
  }
  if (closeOutputThenStop != nullptr) {
    // Waits for the end of the first line before closing, so that the banner start compared later
    // is surely in the output.
    EXPECT_TRUE(process.waitForOutput("\n", std::chrono::seconds(20))) << process.err();
    process.closeOutput();
    // The heartbeat line goes out before the metrics request, and the metrics
    // line soon after it: both into the closed pipe.
    EXPECT_TRUE(closeOutputThenStop->waitForRequests("/api/report/metrics", 1, std::chrono::seconds(20)));
    // The metrics line is written after the hub has the request, into a pipe nobody reads any
    // more, so there is nothing to wait for. The pause gives the agent time for that write before
    // the signal comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    process.signal(SIGTERM);
  }
  r.status = process.waitForExit(std::chrono::seconds(30));
  r.out = process.out();
  r.err = process.err();
  return r;
}

TEST(Executable, ModesStatusesAndConsoleLines) {
  // These two only serve to work out the expected version lines. The child process gets its
  // environment from the env list of its case.
  FakeEnv noVersion, envVersion{{"KORVA_AGENT_VERSION", "2.1.0"}};
  auto versionLine = [](const FakeEnv& env) {
    // Asks the same resolver as the program, with the version built in, so the expected text
    // follows the build and no version number is fixed here.
    auto [version, source] = resolveVersionWithSource(env, buildVersion);
    return "skarvo-tessel " + version + " (source: " + source + ")\n";
  };
  // An unreadable CA file stops the cycle at its start, before anything is printed.
  const std::string badCA = "KORVA_AGENT_CA_CERT_FILE=/nonexistent/ca.pem";
  // Cases with badCA get through the loading of the configuration and then end by themselves with
  // status 1. That shows each warning printed on the way without a hub and without a signal to
  // stop the agent.
  const std::string runtimeError =
      "❌ Agent runtime error: HTTP client configuration error: open /nonexistent/ca.pem: No such file or directory\n";
  const std::string relative = "WARN: KORVA_AGENT_CONFIG_FILE \"agent.json\" is not an absolute path — ignoring\n";
  auto notUsed = [](const std::string& path, const std::string& reason) {
    return "WARN: KORVA_AGENT_CONFIG_FILE \"" + path + "\" not used: " + reason + "\n";
  };
  // Added last in the cases below, because the loader prints it after its other warnings. It is
  // expected wherever a case gets through loading without setting KORVA_HUB_URL.
  const std::string noHub =
      "WARN: KORVA_HUB_URL is not set — heartbeats go to the placeholder https://hub.skarvo.example/api/report, "
      "which no hub answers\n";
  auto ignored = [](const std::string& word) {
    return "WARN: ignoring the unknown word \"" + word + "\" (skarvo-tessel --help lists the words)\n";
  };
  testing::ScopedTempDir files;
  const std::string array = files.write("array.json", "[{\"interval_sec\": 30}]");
  // The two brackets and kMaxConfigFileBytes spaces make a file two bytes over the limit. It is
  // still a valid JSON object, so only its size can be the reason for refusing it.
  const std::string large = files.write("large.json", "{}" + std::string(kMaxConfigFileBytes, ' '));
  // The number stands in quotes. The file as a whole counts, and only this member is skipped,
  // unlike the array above, which rejects the whole file.
  const std::string wrongType = files.write("wrong-type.json", "{\"interval_sec\": \"30\"}");
  Result<std::unique_ptr<testing::TestHub>> hub = testing::startAgentHub("{}");
  ASSERT_TRUE(hub) << hub.error().message();
  std::vector<std::string> hubEnv = testing::agentHubEnv(**hub, files, "t0ken", "agent-key-42");
  // A fixed name makes the start of the banner predictable; otherwise the expected text could not
  // be written down.
  hubEnv.push_back("KORVA_AGENT_NAME=pipe-node");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out, err;
    bool closeOutput = false;  // out is then what came before the close
  } cases[] = {
      {{"--version"}, {}, 0, versionLine(noVersion), ""},
      {{"-d", " VERSION ", "--apply-update-helper"},
       {"KORVA_AGENT_VERSION= 2.1.0 ", "KORVA_HUB_URL=   "},
       0,
       versionLine(envVersion),
       ""},
      {{}, {"KORVA_HUB_URL=   "}, 1, "❌ Startup configuration error: invalid KORVA_HUB_URL: empty URL\n", ""},
      {{"x", "--apply-update-helper"},
       {"KORVA_HUB_URL=ftp://hub.example"},
       1,
       "❌ Startup configuration error: invalid KORVA_HUB_URL: unsupported scheme \"ftp\"\n",
       ignored("x") + ignored("--apply-update-helper")},
      {{"--diagnostics"}, {badCA}, 1, runtimeError, noHub},
      // Words that mean nothing are not taken for a wish to run silently.
      {{"stop"}, {badCA}, 1, runtimeError, ignored("stop") + noHub},
      {{" --verison", "status"}, {badCA}, 1, runtimeError, ignored(" --verison") + ignored("status") + noHub},
      // Values that are not taken say what is used instead.
      {{},
       {"KORVA_HEARTBEAT_SECONDS=abc", "KORVA_AGENT_RESTART_MODE=sytemd", badCA},
       1,
       runtimeError,
       "WARN: KORVA_HEARTBEAT_SECONDS \"abc\" is not a whole number — using 10\n"
       "WARN: restart mode \"sytemd\" (KORVA_AGENT_RESTART_MODE) is not one of exec, systemd, nssm, winsw — an "
       "update could not restart the agent\n" +
           noHub},
      {{},
       {"KORVA_HEARTBEAT_SECONDS=5", badCA},
       1,
       runtimeError,
       "WARN: heartbeat interval 5 (KORVA_HEARTBEAT_SECONDS) is below 10 — using 10\n" + noHub},
      {{},
       {"KORVA_BACKUP_HUB_URL=ftp://b.example", "KORVA_AGENT_CONFIG_FILE=agent.json", badCA},
       1,
       "⚠ backup URL ignored: unsupported scheme \"ftp\"\n" + runtimeError,
       relative + noHub},
      // The helper reads "--version" as an option it does not know: status 1, nothing printed.
      {{" --Apply-Update-Helper ", "--version"}, {}, 1, "", ""},
      // Help words print the usage without loading the configuration.
      {{"--help"}, {"KORVA_HUB_URL=   "}, 0, kUsageText, ""},
      {{"-d", " -H "}, {"KORVA_AGENT_CONFIG_FILE=agent.json"}, 0, kUsageText, ""},
      {{"x", "HELP", "--version"}, {}, 0, kUsageText, ""},
      // A configuration file that does not count says so and why.
      {{},
       {"KORVA_AGENT_CONFIG_FILE=/nonexistent/agent.json", badCA},
       1,
       runtimeError,
       notUsed("/nonexistent/agent.json", "no such file or directory") + noHub},
      {{},
       {"KORVA_AGENT_CONFIG_FILE=" + files.path() + "/", badCA},
       1,
       runtimeError,
       notUsed(files.path() + "/", "is a directory") + noHub},
      {{},
       {"KORVA_AGENT_CONFIG_FILE=/dev/null", badCA},
       1,
       runtimeError,
       notUsed("/dev/null", "not a regular file") + noHub},
      {{},
       {"KORVA_AGENT_CONFIG_FILE=" + large, badCA},
       1,
       runtimeError,
       notUsed(large, "larger than " + std::to_string(kMaxConfigFileBytes) + " bytes") + noHub},
      {{}, {"KORVA_AGENT_CONFIG_FILE=" + array, badCA}, 1, runtimeError, notUsed(array, "not a JSON object") + noHub},
      // The member is skipped, and the user told.
      {{},
       {"KORVA_AGENT_CONFIG_FILE=" + wrongType, badCA},
       1,
       runtimeError,
       "WARN: member \"interval_sec\" of KORVA_AGENT_CONFIG_FILE has the wrong type — ignored\n" + noHub},
      // "| head -1": the agent outlives its closed standard output and still
      // reports its exit on SIGTERM.
      {{}, hubEnv, 0, "🚀 Skarvo Node [pipe-node] v", "", true},
  };
  for (const Case& c : cases) {
    RunResult r = runExecutable(c.args, c.env, c.closeOutput ? hub->get() : nullptr);
    EXPECT_EQ(r.status, c.status) << joined(c.args);
    if (c.closeOutput) {
      // The version follows the "v", and how much is read before the close can vary, so only the
      // beginning is compared.
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << joined(c.args);
    }
    EXPECT_EQ(r.err, c.err) << joined(c.args);
  }
  // The last case is the one that runs against this hub until it is stopped. Exactly one exit
  // report means that its SIGTERM was reported once and not repeated.
  std::vector<testing::HubRequest> exits = (*hub)->requests("/api/report/exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_NE(exits[0].Body.find(R"("reason":"signal:terminated")"), std::string::npos) << exits[0].Body;
  // The console was closed by then, so the log file in the state directory is where the stop can
  // still be read.
  std::string log = testing::readWholeFile(files.file("skarvo-tessel.log"));
  EXPECT_NE(log.find("] received terminated — reporting exit and stopping\n"), std::string::npos) << log;
}

// The check command against the test hub: each usual mistake fails its own
// step with a hint, and the exit status says whether the agent can work. It
// sends only its probe (an empty object to the heartbeat URL): no
// heartbeat, claim or report.
TEST(Executable, CheckCommand) {
  Result<std::unique_ptr<testing::TestHub>> hub = testing::startAgentHub("{}");
  ASSERT_TRUE(hub) << hub.error().message();
  testing::TestHub& h = **hub;
  testing::ScopedTempDir state;
  const std::vector<std::string> good = testing::agentHubEnv(h, state, "t0ken", "agent-key-42");
  // Copies env and replaces one variable, dropping the old entry so that the name does not occur
  // twice. A bare "NAME=" only removes it: "KORVA_AGENT_CA_CERT_FILE=" leaves the variable unset,
  // not empty.
  auto with = [&](std::vector<std::string> env, const std::string& replaced) {
    // The "=" stays part of the name, so that a variable whose longer name begins the same way is
    // not removed with it.
    const std::string name = replaced.substr(0, replaced.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    if (replaced.size() > name.size()) env.push_back(replaced);
    return env;
  };
  // Nothing listens on this port, so the name resolves and the TCP step is the one that fails.
  const std::string deadHub = "https://localhost:" + std::to_string(testing::freeLoopbackPort()) + "/api/report";
  const std::string aFile = state.write("a-file", "");
  // Two different keys in one setting, separated by a comma, show that the check lists both and
  // keeps their order.
  testing::UpdateSigner oldKey, newKey;
  const std::string twoKeys = "KORVA_AGENT_UPDATE_PUBLIC_KEY=" + testing::base64Text(oldKey.publicKey()) + "," +
                              testing::base64Text(newKey.publicKey());
  struct Case {
    std::string name;
    std::vector<std::string> env;
    // Runs just before the check and can queue a reply at the hub. An empty function leaves the
    // hub to its usual answers.
    std::function<void()> hubDoes;
    int status;
    std::vector<std::string> lines;  // each must be in the output
    std::string absent;              // a path the check must not make
  } cases[] = {
      {"all good",
       good,
       [] {},
       0,
       {"  KORVA_AGENT_TOKEN                       (set, not shown)  (environment)",
        "  KORVA_AGENT_KEY                         age...-42  (environment)",
        "  request           OK — the hub answered 200 OK to the probe: it takes the token at this path",
        "Ready: the agent can run with these settings."},
       ""},
      {"unknown certificate authority",
       with(good, "KORVA_AGENT_CA_CERT_FILE="),
       [] {},
       1,
       {"  TLS               FAILED — Post \"" + h.url("/api/report", "localhost") + "\": ",
        "set KORVA_AGENT_CA_CERT_FILE to its PEM file",
        "Not ready: the agent cannot work as configured; see FAILED above."},
       ""},
      {"token refused",
       good,
       [&] { h.enqueue("/api/report", testing::replyWithStatus(401, "{}")); },
       1,
       {"  request           FAILED — the hub answered 401 Unauthorized: it refuses the token — check "
        "KORVA_AGENT_TOKEN"},
       ""},
      {"wrong path",
       with(good, "KORVA_HUB_URL=" + h.url("/api/wrong", "localhost")),
       [] {},
       1,
       {"  request           FAILED — the hub answered 404 Not Found: no such path — check the path in the hub "
        "URL"},
       ""},
      {"hub down",
       with(good, "KORVA_HUB_URL=" + deadHub),
       [] {},
       1,
       {"  name resolution   OK", "  TCP connection    FAILED — Connection refused (port "},
       ""},
      {"unwritable state directory",
       with(good, "KORVA_AGENT_STATE_DIR=" + aFile + "/state"),
       [] {},
       1,
       {"  state directory   FAILED — " + aFile + "/state: ", "  request           OK"},
       ""},
      {"update keys listed by fingerprint",
       with(good, twoKeys),
       [] {},
       0,
       {"Update keys (fingerprint: the first 8 hex digits of the key's SHA-256)\n  1  " +
        testing::sha256Hex(oldKey.publicKey()).substr(0, 8) + "\n  2  " +
        testing::sha256Hex(newKey.publicKey()).substr(0, 8) + "\n"},
       ""},
      {"an update key that cannot be read",
       with(good, "KORVA_AGENT_UPDATE_PUBLIC_KEY=zz"),
       [] {},
       0,
       {"  cannot be read: public key must be base64 or hex encoded — every update will be refused"},
       ""},
      {"settings warned",
       with(good, "KORVA_AGENT_RESTART_MODE=sytemd"),
       [] {},
       0,
       {"Warnings\n  restart mode \"sytemd\" (KORVA_AGENT_RESTART_MODE) is not one of exec, systemd, nssm, "
        "winsw",
        "  no update public key (KORVA_AGENT_UPDATE_PUBLIC_KEY): the agent refuses every update"},
       ""},
      {"state directory not made yet",
       with(with(good, "KORVA_AGENT_STATE_DIR="), "HOME=" + state.file("home")),
       [] {},
       0,
       {"  state directory   OK — " + state.file("home") +
            "/.config/Skarvo (does not exist yet; the agent makes it under " + state.path() + ")",
        "  diagnostic log    OK — " + state.file("home") + "/.config/Skarvo/skarvo-tessel.log"},
       state.file("home")},
      {"hub URL the agent refuses",
       with(good, "KORVA_HUB_URL=" + h.url("/api/report")),
       [] {},
       1,
       {"Primary hub " + h.url("/api/report") + "\n  URL               FAILED — invalid KORVA_HUB_URL: ",
        "Not ready: the agent cannot work as configured; see FAILED above."},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.hubDoes();
    // The hub keeps the requests of all cases. Those from this index on belong to the current one.
    const size_t before = h.requests().size();
    RunResult r = runExecutable({"check"}, c.env);
    // An update key that cannot be read or an unknown restart mode still expects 0: they stand in
    // the way of updates, while the agent can do the rest of its work.
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("t0ken"), std::string::npos) << "the token is never shown";
    EXPECT_EQ(r.out.find("[redacted-url]"), std::string::npos) << "the operator's own URL is shown";
    EXPECT_EQ(r.out.find("Startup configuration error"), std::string::npos) << r.out;
    // The check only says where the directory would be made. If it made it, running the command
    // would change the machine it looks at.
    if (!c.absent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(c.absent)) << c.absent;
    }
    std::vector<testing::HubRequest> seen = h.requests();
    for (size_t i = before; i < seen.size(); ++i) {
      // Holds for each request the check caused, whatever its path, so a heartbeat, claim or
      // report with content would fail here.
      EXPECT_EQ(seen[i].Body, "{}") << seen[i].Path;
      EXPECT_NE(seen[i].Path, "/api/report/startup");
    }
  }
}

}  // namespace
}  // namespace tessel
