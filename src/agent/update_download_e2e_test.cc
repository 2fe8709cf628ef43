// The built executable downloading an update from the test hub: the stop
// signal ends a download at once, and a download stops at its bounds, on the
// agent's own file system when the test may make a small one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/agent_hub.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::HubReply;
using testing::HubRequest;
using testing::ScopedTempDir;
using testing::TestHub;

constexpr const char* kFilePath = "/dl/agent";
constexpr const char* kStatusPath = "/api/report/update-status";

// A hub that announces version 2.0.0 at kFilePath for installation now,
// served as reply, and answers the status reports.
std::unique_ptr<TestHub> startAnnouncingHub(const HubReply& reply) {
  Result<std::unique_ptr<TestHub>> started = testing::startAgentHub("{}");
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  std::unique_ptr<TestHub> hub = std::move(*started);
  Json update = {{"available", true},
                 {"latest_version", "2.0.0"},
                 {"install_now", true},
                 {"download_url", hub->url(kFilePath, "localhost")},
                 {"sha256", std::string(64, 'a')}};
  hub->setDefault("/api/report", HubReply::json(Json{{"agent_id", 7}, {"update", update}}.dump()));
  hub->setDefault(kStatusPath, HubReply::json(R"({"ok":true})"));
  hub->setDefault(kFilePath, reply);
  return hub;
}

// The agent's environment: its state directory, TMPDIR below it (where the
// download goes), and updates checked by their digest alone.
std::vector<std::string> agentEnv(const TestHub& hub, const ScopedTempDir& state) {
  std::vector<std::string> env = testing::agentHubEnv(hub, state, "e2e-token-5d1c", "e2e-agent-key-40aa");
  env.insert(env.end(), {"TMPDIR=" + state.file("tmp"), "KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true",
                         "KORVA_AGENT_VERSION=1.0.0", "TZ=UTC"});
  return env;
}

std::string member(const std::string& body, const char* name) {
  Result<OrderedJson> doc = parseJSON(body, JsonDocument::kWhole);
  if (!doc || !doc->contains(name) || !(*doc)[name].is_string()) return "<missing>";
  return (*doc)[name].get<std::string>();
}

// "state" or "state: error" of each status report, in order.
std::vector<std::string> reports(const TestHub& hub) {
  std::vector<std::string> out;
  for (const HubRequest& r : hub.requests(kStatusPath)) {
    std::string entry = member(r.Body, "state");
    if (std::string err = member(r.Body, "error"); err != "<missing>") entry += ": " + err;
    out.push_back(entry);
  }
  return out;
}

off_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// SIGTERM in the middle of a download that the hub has stalled (its client
// would wait up to 300 s): the agent ends within 2 s, its exit report at the
// hub, the part file gone, and no "failed" report sent on the way out.
TEST(UpdateDownloadEndToEnd, SigtermEndsADownloadAtOnce) {
  const std::string body(1 << 20, 'n');
  std::unique_ptr<TestHub> hub = startAnnouncingHub(testing::pausedBodyReply(120s, body));
  ASSERT_TRUE(hub);
  ScopedTempDir state;
  std::filesystem::create_directories(state.file("tmp"));
  AgentProcess agent({}, agentEnv(*hub, state));
  ASSERT_TRUE(agent.started());

  // Half the body is on disk; the rest is not coming.
  const std::string part = state.file("tmp/skarvo-tessel-updates/2.0.0-agent.part");
  ASSERT_TRUE(hub->waitForRequests(kFilePath, 1, 20s)) << agent.out() << agent.err();
  for (int i = 0; i < 500 && fileSize(part) < static_cast<off_t>(body.size() / 2); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(fileSize(part), static_cast<off_t>(body.size() / 2));

  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  const int status = agent.waitForExit(15s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  std::cout << "stopped " << took.count() << " ms after SIGTERM during a download\n";
  EXPECT_EQ(status, 0) << agent.out() << agent.err();
  EXPECT_LT(took, 2s);

  std::vector<HubRequest> exits = hub->requests("/api/report/exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(member(exits[0].Body, "reason"), "signal:terminated");
  EXPECT_FALSE(testing::pathExists(part));
  EXPECT_EQ(reports(*hub), (std::vector<std::string>{"checking", "downloading"}));
  const std::string log = testing::readWholeFile(state.file("skarvo-tessel.log"));
  EXPECT_NE(log.find("] [prepare] [pid="), std::string::npos) << log;
  EXPECT_NE(log.find(": download stopped: the agent is stopping\n"), std::string::npos) << log;
}

// The download stops at KORVA_AGENT_UPDATE_MAX_BYTES and, on a small file
// system of its own, before the file system's reserve, whether the hub
// declares the length or not; the hub hears why. The file system case takes
// root (a tmpfs in a mount namespace of the agent's own, `unshare -m`).
TEST(UpdateDownloadEndToEnd, DownloadStopsAtItsBounds) {
  const std::string body(16 << 20, 'b');
  struct Case {
    const char* name;
    HubReply reply;
    std::vector<std::string> env;
    bool smallFileSystem;   // TMPDIR is an 8 MiB tmpfs: about 7.2 MiB above its reserve
    std::string wantError;  // "DIR" stands for the downloads directory
  } cases[] = {
      {"declared length past the setting",
       testing::replyWithStatus(200, body),
       {"KORVA_AGENT_UPDATE_MAX_BYTES=100000"},
       false,
       "update larger than 100000 bytes"},
      {"undeclared length past the setting",
       testing::chunkedReply(body, 64 << 10),
       {"KORVA_AGENT_UPDATE_MAX_BYTES=100000"},
       false,
       "update larger than 100000 bytes"},
      {"declared length past the free space",
       testing::replyWithStatus(200, body),
       {},
       true,
       "not enough free space in DIR"},
      {"undeclared length past the free space",
       testing::chunkedReply(body, 64 << 10),
       {},
       true,
       "not enough free space in DIR"},
  };
  const bool canMount = ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0;
  std::string skipped;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.smallFileSystem && !canMount) {
      skipped += std::string(" [") + c.name + "]";
      continue;
    }
    std::unique_ptr<TestHub> hub = startAnnouncingHub(c.reply);
    ASSERT_TRUE(hub);
    ScopedTempDir state;
    std::filesystem::create_directories(state.file("tmp"));
    std::vector<std::string> env = agentEnv(*hub, state);
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> argv = {TESSEL_AGENT_EXE};
    if (c.smallFileSystem) {
      argv = {
          "/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=8m tessel-test \"$TMPDIR\" && exec \"$0\"",
          TESSEL_AGENT_EXE};
    }
    testing::ChildProcess agent(argv, env);
    ASSERT_TRUE(agent.started());

    ASSERT_TRUE(hub->waitForRequests(kStatusPath, 3, 30s)) << agent.out() << agent.err();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.waitForExit(15s), 0) << agent.out() << agent.err();
    std::string want = c.wantError;
    if (size_t at = want.find("DIR"); at != std::string::npos) {
      want.replace(at, 3, state.file("tmp/skarvo-tessel-updates"));
    }
    EXPECT_EQ(reports(*hub), (std::vector<std::string>{"checking", "downloading", "failed: " + want}));
    EXPECT_FALSE(testing::pathExists(state.file("tmp/skarvo-tessel-updates/2.0.0-agent.part")));
    EXPECT_NE(agent.out().find(" | prepare failed: " + want), std::string::npos) << agent.out();
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run without root and unshare:" << skipped;
}

}  // namespace
}  // namespace tessel
