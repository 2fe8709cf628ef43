#include "update/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "hub/http_client.h"
#include "support/fake_os.h"
#include "support/log_messages.h"
#include "support/scoped_setenv.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using testing::readWholeFile;
using testing::ScopedSetenv;
using testing::ScopedTempDir;

// What the probe wrote, once it has; "" when it never did.
std::string awaitProbe(const std::string& path) {
  for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return readWholeFile(path);
}

class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override { fake.env.set("KORVA_AGENT_STATE_DIR", dir.file("state")); }

  ScopedTempDir dir;
  testing::FakeOs fake;
  // Real starts; the log goes to the temporary state folder.
  Os os{fake.env, fake.host, fake.clock, realOs().files, realOs().processes};
};

// The child starts clean of what the agent holds: the stop signals it blocks
// for its signal thread, ignored signals, its hub connection and its open
// files. It gets the arguments, the whole environment and the directory.
TEST_F(SpawnTest, ChildStartsCleanWithArgumentsEnvironmentAndDirectory) {
  ASSERT_FALSE(initHTTP());
  Result<std::unique_ptr<testing::TestHub>> hub = testing::TestHub::start();
  ASSERT_TRUE(hub) << hub.error().message();
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(std::chrono::seconds(10), (*hub)->caCertFile());
  ASSERT_TRUE(client) << client.error().message();
  // The client keeps this connection open for the next request.
  ASSERT_TRUE(postJSON(**client, (*hub)->url("/api/report"), Json::object(), "t"));
  int logFd = ::open(dir.file("held.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);  // not close-on-exec
  ASSERT_GE(logFd, 0);

  sigset_t stop, oldMask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &oldMask);
  struct sigaction ignore = {}, oldPipe, oldChld;
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  sigaction(SIGCHLD, &ignore, &oldChld);
  ScopedSetenv var("TESSEL_PROBE_VAR", "a b=c");

  std::filesystem::create_directory(dir.file("work dir"));
  const std::string out = dir.file("probe.out");
  Error err =
      startDetachedProcess(os, TESSEL_SPAWN_PROBE, dir.file("work dir"), {out, "--target", " /opt/x y/agent ", ""})
          .error();

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGCHLD, &oldChld, nullptr);
  ::close(logFd);
  ASSERT_FALSE(err) << err.message();

  std::string got = awaitProbe(out);
  EXPECT_NE(got.find("arg=" + out + "\narg=--target\narg= /opt/x y/agent \narg=\ncwd=" + dir.file("work dir") + "\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("env=TESSEL_PROBE_VAR=a b=c\n"), std::string::npos) << got;
  EXPECT_NE(got.find("blocked=\n"), std::string::npos) << got;
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) {
    EXPECT_NE(got.find("signal " + std::to_string(sig) + " default\n"), std::string::npos) << got;
  }
  const size_t fds = got.find("fd ");
  ASSERT_NE(fds, std::string::npos) << got;
  EXPECT_EQ(got.substr(fds), "fd 0:/dev/null\nfd 1:/dev/null\nfd 2:/dev/null\n");

  EXPECT_EQ(testing::logMessages(os),
            (std::vector<std::string>{"binary=\"update_spawn_probe\" workingDir=\"work dir\" argc=4",
                                      "  arg[0]=\"" + out + "\"", "  arg[1]=\"--target\"", "  arg[2]=\"agent\"",
                                      "  arg[3]=\"\"", testing::logMessages(os).back()}));
  EXPECT_EQ(testing::logMessages(os).back().rfind("started pid=", 0), 0u);
}

// A name without "/" is looked up on PATH (a service manager's command); a
// program or directory that is not there fails at once, with the log saying
// so.
TEST_F(SpawnTest, PathLookupAndFailures) {
  std::filesystem::create_directory(dir.file("bin"));
  std::filesystem::create_symlink(TESSEL_SPAWN_PROBE, dir.file("bin/tessel-probe"));
  {
    ScopedSetenv path("PATH", dir.file("bin"));
    ASSERT_FALSE(startDetachedProcess(os, "tessel-probe", " ", {dir.file("lookup.out")}).error());
    Error err = startDetachedProcess(os, "tessel-no-such-program", "", {}).error();
    EXPECT_EQ(err.message(), "start tessel-no-such-program: No such file or directory");
  }
  EXPECT_NE(awaitProbe(dir.file("lookup.out")).find("cwd=" + std::filesystem::current_path().string() + "\n"),
            std::string::npos);

  Error err = startDetachedProcess(os, TESSEL_SPAWN_PROBE, dir.file("missing"), {dir.file("never.out")}).error();
  EXPECT_EQ(err.message(), std::string("start ") + TESSEL_SPAWN_PROBE + ": working directory " + dir.file("missing") +
                               ": No such file or directory");
  EXPECT_EQ(testing::logMessages(os).back(), "start failed: " + err.message());
}

}  // namespace
}  // namespace tessel
