#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>

#include "agent/agent_process.h"
#include "agent/entry_point.h"
#include "base/build_info.h"
#include "support/fake_os.h"

namespace tessel {
namespace {

using testing::FakeEnv;
using testing::FakeOs;

const char* modeName(ProcessMode m) {
  switch (m) {
    case ProcessMode::kUpdateHelper:
      return "helper";
    case ProcessMode::kVersion:
      return "version";
    case ProcessMode::kAgent:
      return "agent";
  }
  return "?";
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "]";
  return out;
}

TEST(DecideMode, WordTables) {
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
  };
  for (const Case& c : cases) {
    commandLine got = decideMode(c.args);
    EXPECT_STREQ(modeName(got.Mode), modeName(c.mode)) << joined(c.args);
    EXPECT_EQ(got.Diagnostics, c.diagnostics) << joined(c.args);
  }
}

struct RunResult {
  int status;
  std::string out, err;
  std::optional<Config> agentConfig;  // what the agent role was given, if it ran
  std::optional<std::vector<std::string>> helperArgs;
};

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
  }
  std::ostringstream out, err;
  r.status = run(argv, fake.os, BuildSettings{}, roles, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(Run, HandsEachModeItsInputs) {
  FakeOs fake;
  RunResult r = runWith({"prog", " --apply-update-helper ", " --version ", ""}, fake, true);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.helperArgs);
  EXPECT_EQ(*r.helperArgs, (std::vector<std::string>{" --version ", ""}));
  EXPECT_FALSE(r.agentConfig);

  r = runWith({"prog", "--apply-update-helper"}, fake, true);
  ASSERT_TRUE(r.helperArgs);
  EXPECT_TRUE(r.helperArgs->empty());

  r = runWith({"prog"}, fake, true);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.agentConfig);
  EXPECT_TRUE(r.agentConfig->TrayEnabled);
  EXPECT_EQ(r.out + r.err, "");

  r = runWith({"prog", "x", "-D"}, fake, true);
  ASSERT_TRUE(r.agentConfig);
  EXPECT_FALSE(r.agentConfig->TrayEnabled);
  EXPECT_TRUE(r.agentConfig->TrayAllowUpdateNow);

  r = runWith({"prog"}, fake, true, newError("new HTTP client: bad CA file"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Agent runtime error: new HTTP client: bad CA file\n");
}

TEST(Run, ConfigurationErrorStopsBeforeTheAgentButNotTheVersion) {
  FakeOs fake;
  fake.env.set("KORVA_HUB_URL", "  ");
  RunResult r = runWith({"prog", "-d"}, fake, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Startup configuration error: invalid KORVA_HUB_URL: empty URL\n");
  EXPECT_FALSE(r.agentConfig);

  fake.env.set("KORVA_AGENT_VERSION", "2.1.0");
  r = runWith({"prog", "-d", "-V"}, fake, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "skarvo-tessel 2.1.0 (source: env KORVA_AGENT_VERSION)\n");
}

TEST(Run, MissingRolesFailInsteadOfPretending) {
  FakeOs fake;
  RunResult r = runWith({"prog"}, fake, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "❌ Agent runtime error: heartbeat cycle is not available in this build\n");

  r = runWith({"prog", "--apply-update-helper", "--pid", "1"}, fake, false);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "update helper is not available in this build\n");
}

// Runs the built executable with exactly the given environment.
RunResult runExecutable(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  testing::AgentProcess process(args, env);
  RunResult r{-1, "", "", std::nullopt, std::nullopt};
  if (!process.started()) {
    ADD_FAILURE() << "cannot start " << TESSEL_AGENT_EXE;
    return r;
  }
  r.status = process.waitForExit(std::chrono::seconds(30));
  r.out = process.out();
  r.err = process.err();
  return r;
}

TEST(Executable, ModesStatusesAndConsoleLines) {
  FakeEnv noVersion, envVersion{{"KORVA_AGENT_VERSION", "2.1.0"}};
  auto versionLine = [](const FakeEnv& env) {
    auto [version, source] = resolveVersionWithSource(env, buildVersion);
    return "skarvo-tessel " + version + " (source: " + source + ")\n";
  };
  // An unreadable CA file stops the cycle at its start, before anything is printed.
  const std::string badCA = "KORVA_AGENT_CA_CERT_FILE=/nonexistent/ca.pem";
  const std::string runtimeError =
      "❌ Agent runtime error: HTTP client configuration error: open /nonexistent/ca.pem: No such file or directory\n";
  const std::string relative = "WARN: KORVA_AGENT_CONFIG_FILE \"agent.json\" is not an absolute path — ignoring\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out, err;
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
       ""},
      {{"--diagnostics"}, {badCA}, 1, runtimeError, ""},
      {{},
       {"KORVA_BACKUP_HUB_URL=ftp://b.example", "KORVA_AGENT_CONFIG_FILE=agent.json", badCA},
       1,
       "⚠ backup URL ignored: unsupported scheme \"ftp\"\n" + runtimeError,
       relative},
      // The helper reads "--version" as an option it does not know: status 1, nothing printed.
      {{" --Apply-Update-Helper ", "--version"}, {}, 1, "", ""},
  };
  for (const Case& c : cases) {
    RunResult r = runExecutable(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << joined(c.args);
    EXPECT_EQ(r.out, c.out) << joined(c.args);
    EXPECT_EQ(r.err, c.err) << joined(c.args);
  }
}

}  // namespace
}  // namespace tessel
