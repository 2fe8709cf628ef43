#include "update/restart.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"

namespace tessel {
namespace {

Config restartConfig(std::string mode, std::string service = "", std::string wrapper = "") {
  Config cfg;
  cfg.RestartMode = std::move(mode);
  cfg.ServiceName = std::move(service);
  cfg.ServiceWrapperPath = std::move(wrapper);
  return cfg;
}

// One line per outcome: "BIN DIR [ARGS]" or "error: TEXT".
std::string commandText(const Config& cfg, const std::vector<std::string>& args) {
  Result<restartCommand> cmd = buildRestartCommand(cfg, "/opt/skarvo/skarvo-tessel", "/srv/work", args);
  if (!cmd) return "error: " + cmd.error().message();
  return cmd->BinaryPath + " " + cmd->Dir + " " + listText(cmd->Args);
}

TEST(RestartCommandTest, Modes) {
  const std::vector<std::string> args = {" -d ", "x"};
  struct Case {
    Config cfg;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {restartConfig("exec"), args, "/opt/skarvo/skarvo-tessel /srv/work [ -d  x]"},
      {restartConfig("EXEC"), args, "/opt/skarvo/skarvo-tessel /srv/work [ -d  x]"},
      {restartConfig("  "), args, "/opt/skarvo/skarvo-tessel /srv/work [ -d  x]"},
      {restartConfig(""), {}, "/opt/skarvo/skarvo-tessel /srv/work []"},
      {restartConfig(" SystemD ", "tessel"), args, "systemctl /srv/work [restart tessel]"},
      // Spaces from the configuration file are a name: systemctl gets them.
      {restartConfig("systemd", "   "), args, "systemctl /srv/work [restart    ]"},
      {restartConfig("systemd"), args, "error: KORVA_AGENT_SERVICE_NAME is required for restart mode systemd"},
      {restartConfig("nssm", "tessel"), args, "nssm /srv/work [restart tessel]"},
      {restartConfig("NSSM"), args, "error: KORVA_AGENT_SERVICE_NAME is required for restart mode nssm"},
      {restartConfig("winsw", "", "/opt/svc/../svc/wrapper"), args, "/opt/svc/wrapper /opt/svc [restart]"},
      {restartConfig("winsw", "", "//opt/svc/./wrapper/"), args, "/opt/svc/wrapper /opt/svc [restart]"},
      {restartConfig("winsw"), args, "error: KORVA_AGENT_SERVICE_WRAPPER_PATH is required for restart mode winsw"},
      {restartConfig("winsw", "", "svc/wrapper"), args,
       "error: KORVA_AGENT_SERVICE_WRAPPER_PATH must be an absolute path, got: \"svc/wrapper\""},
      {restartConfig("winsw", "", " /opt/svc/wrapper"), args,
       "error: KORVA_AGENT_SERVICE_WRAPPER_PATH must be an absolute path, got: \" /opt/svc/wrapper\""},
      {restartConfig("docker"), args, "error: unsupported restart mode \"docker\""},
      {restartConfig(" Docker\t"), args, "error: unsupported restart mode \" Docker\\t\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandText(c.cfg, c.args), c.want) << "mode " << quote(c.cfg.RestartMode);
  }
}

// The built command is what gets started; a command that cannot be built
// starts nothing and its error comes back unchanged.
TEST(RestartCommandTest, StartReplacementProcess) {
  testing::ScopedTempDir tmp;
  testing::FakeOs f;
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));  // the "spawn" log lines
  EXPECT_FALSE(startReplacementProcess(f.os, restartConfig("systemd", "tessel"), "/t", "", {"a"}).error());
  f.processes.failOn("/t", EACCES);
  Error err = startReplacementProcess(f.os, restartConfig("exec"), "/t", "/w", {"a", "b"}).error();
  EXPECT_EQ(err.message(), "start /t: Permission denied");
  err = startReplacementProcess(f.os, restartConfig("docker"), "/t", "/w", {}).error();
  EXPECT_EQ(err.message(), "unsupported restart mode \"docker\"");
  EXPECT_EQ(f.journal.lines(), (std::vector<std::string>{"start systemctl  [restart tessel]", "start /t /w [a b]"}));
}

}  // namespace
}  // namespace tessel
