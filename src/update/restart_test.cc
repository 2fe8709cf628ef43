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

Config restartConfig(std::string mode, std::string service = "", std::string wrapper = "", std::string request = "") {
  Config cfg;
  cfg.RestartMode = std::move(mode);
  cfg.ServiceName = std::move(service);
  cfg.ServiceWrapperPath = std::move(wrapper);
  cfg.RestartRequestFile = std::move(request);
  return cfg;
}

// One line per outcome: "BIN DIR [ARGS]", "request FILE" or "error: TEXT".
std::string commandText(const Config& cfg, const std::vector<std::string>& args) {
  Result<restartCommand> cmd = buildRestartCommand(cfg, "/opt/skarvo/skarvo-tessel", "/srv/work", args);
  if (!cmd) return "error: " + cmd.error().message();
  if (!cmd->RequestFile.empty()) return "request " + cmd->RequestFile;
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
      // An agent without privileges asks a root-owned watcher through a file;
      // only systemd mode knows of one.
      {restartConfig("systemd", "tessel", "", "/run/t//req"), args, "request /run/t/req"},
      {restartConfig("systemd", "tessel", "", "run/req"), args,
       "error: KORVA_AGENT_RESTART_REQUEST_FILE must be an absolute path, got: \"run/req\""},
      {restartConfig("systemd", "", "", "/run/t/req"), args,
       "error: KORVA_AGENT_SERVICE_NAME is required for restart mode systemd"},
      {restartConfig("exec", "", "", "/run/t/req"), {}, "/opt/skarvo/skarvo-tessel /srv/work []"},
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

// A restart through a request file writes the file and starts nothing; a
// file that cannot be written is the restart's error. Written twice, it asks
// twice (the watcher sees each write).
TEST(RestartCommandTest, RequestFile) {
  testing::ScopedTempDir tmp;
  testing::FakeOs f;
  f.env.set("KORVA_AGENT_STATE_DIR", tmp.file("state"));
  const Config cfg = restartConfig("systemd", "tessel", "", tmp.file("request"));
  for (int i = 0; i < 2; ++i) {
    Result<int> started = startReplacementProcess(f.os, cfg, "/t", "", {"a"});
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_EQ(*started, 0);
  }
  EXPECT_EQ(testing::readWholeFile(tmp.file("request")), "restart\n");
  f.files.failOn(testing::FileOp::kWrite, "", EACCES);
  Error err = startReplacementProcess(f.os, cfg, "/t", "", {}).error();
  EXPECT_EQ(err.message(), "write " + tmp.file("request") + ": Permission denied");
  EXPECT_EQ(f.journal.lines(), std::vector<std::string>(3, "write " + tmp.file("request")));
  EXPECT_TRUE(f.processes.starts().empty());
}

}  // namespace
}  // namespace tessel
