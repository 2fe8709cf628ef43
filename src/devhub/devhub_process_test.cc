// The development hub as a process: what it prints and writes at start, its
// certificates across restarts, and its stop on a signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/file_digest.h"
#include "base/text.h"
#include "devhub/update_signing.h"
#include "hub/http_client.h"
#include "hub/platform.h"
#include "support/child_process.h"
#include "support/loopback_port.h"
#include "support/temp_dir.h"

namespace tessel::devhub {
namespace {

using tessel::testing::ChildOptions;
using tessel::testing::ChildProcess;
using tessel::testing::freeLoopbackPort;
using tessel::testing::readWholeFile;
using tessel::testing::ScopedTempDir;
using ::testing::HasSubstr;

constexpr std::chrono::seconds kBound{20};

// argv[0] (a path) in a process group of its own, with the test's environment
// plus extraEnv, standard output and error in one; nullptr when it cannot start.
std::unique_ptr<ChildProcess> startInGroup(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& extraEnv = {}) {
  auto child = std::make_unique<ChildProcess>(argv, extraEnv,
                                              ChildOptions{.InheritEnv = true, .MergeStderr = true, .OwnGroup = true});
  if (!child->started()) return nullptr;
  return child;
}

// NAME=value lines.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

class DevHubProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(initHTTP()); }

  std::unique_ptr<ChildProcess> startHub(int port, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TESSEL_DEVHUB_EXE, "--port", std::to_string(port), "--state-dir", state_,
                                     "--env-file",      envFile_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto hub = startInGroup(argv);
    EXPECT_TRUE(hub);
    return hub;
  }

  ScopedTempDir dir_;
  std::string state_ = dir_.file("state");
  std::string envFile_ = dir_.file("state/agent.env");
};

// An agent set up from the first start's settings still reaches the hub after
// a restart, and both starts end cleanly on a signal.
TEST_F(DevHubProcessTest, RestartsWithTheSameAuthorityAndStopsOnASignal) {
  int port = freeLoopbackPort();
  std::string firstCode;
  std::map<std::string, std::string> firstEnv;
  struct Start {
    std::string certificates;
    int signal;
    std::string stopLine;
  } starts[] = {
      {"(made now)", SIGINT, "hub stopping (interrupt)"},
      {"(reused)", SIGTERM, "hub stopping (terminated)"},
  };
  for (const Start& s : starts) {
    auto hub = startHub(port);
    ASSERT_TRUE(hub);
    ASSERT_TRUE(hub->waitForOutput("Press Ctrl-C to stop.", kBound)) << hub->out();
    EXPECT_THAT(hub->out(), HasSubstr("KORVA_AGENT_CA_CERT_FILE=" + state_ + "/ca.pem   " + s.certificates));
    struct stat st {};
    ASSERT_EQ(::stat(envFile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::map<std::string, std::string> env = readEnvFile(envFile_);
    EXPECT_EQ(env["KORVA_HUB_URL"], "https://localhost:" + std::to_string(port) + "/api/report");
    EXPECT_THAT(hub->out(), HasSubstr("KORVA_CLAIM_TOKEN=" + env["KORVA_CLAIM_TOKEN"]));
    if (firstEnv.empty()) {
      firstEnv = env;
    } else {
      EXPECT_EQ(env["KORVA_AGENT_CA_CERT_FILE"], firstEnv["KORVA_AGENT_CA_CERT_FILE"]);
      EXPECT_NE(env["KORVA_CLAIM_TOKEN"], firstEnv["KORVA_CLAIM_TOKEN"]) << "each start issues a fresh code";
    }

    Result<std::shared_ptr<HTTPClient>> client =
        newHTTPClient(std::chrono::seconds(10), firstEnv["KORVA_AGENT_CA_CERT_FILE"]);
    ASSERT_TRUE(client);
    Result<HTTPResponse> reply =
        postJSON(**client, env["KORVA_HUB_URL"], Json{{"agent_key", "k"}, {"agent_name", "proc-agent"}}, "");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->StatusCode, 200);
    EXPECT_TRUE(hub->waitForOutput("heartbeat     proc-agent", kBound)) << hub->out();

    hub->signalGroup(s.signal);
    EXPECT_EQ(hub->waitForExit(kBound), 0) << hub->out();
    EXPECT_THAT(hub->out(), HasSubstr(s.stopLine));
  }
}

// A hub that cannot start says why and ends with status 1; a bad flag with 2.
TEST_F(DevHubProcessTest, StartFailuresEndWithAReasonAndStatus) {
  int port = freeLoopbackPort();
  auto first = startHub(port);
  ASSERT_TRUE(first && first->waitForOutput("Press Ctrl-C to stop.", kBound));
  ScopedTempDir other;
  std::string tokenFile = other.write("empty-token", "\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{"--port", std::to_string(port), "--state-dir", other.file("s")},
       1,
       "skarvo-devhub: listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use"},
      {{"--http", "--token-file", tokenFile}, 1, "holds no token"},
      {{"--http", "--token-file", other.file("missing")}, 1, "cannot read"},
      {{"--http", "--state-dir", other.file("s"), "--update-version", "2", "--update-file", tokenFile},
       1,
       "skarvo-devhub: --update-file: no update signing key at \"" + other.file("s") +
           "/update-signing.key\": make one with skarvo-devhub keygen, or give --unsigned-update"},
      {{"--port", "none"}, 2, "usage: skarvo-devhub"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {TESSEL_DEVHUB_EXE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto hub = startInGroup(argv);
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->waitForExit(kBound), c.status) << hub->out();
    EXPECT_THAT(hub->out(), HasSubstr(c.error));
  }
  first->signalGroup(SIGTERM);
  EXPECT_EQ(first->waitForExit(kBound), 0);
}

// An agent given the env file's settings gets through a hub that checks the
// bearer token, and the console tells where the token is without showing it.
TEST_F(DevHubProcessTest, TheTokenReachesTheAgentThroughTheEnvFileAlone) {
  int port = freeLoopbackPort();
  const std::string token = "tok-" + std::to_string(port) + "-s3cret";
  const std::string tokenFile = dir_.write("hub token", token + "\n");
  auto hub = startHub(port, {"--token-file", tokenFile});
  ASSERT_TRUE(hub);
  ASSERT_TRUE(hub->waitForOutput("Press Ctrl-C to stop.", kBound)) << hub->out();
  EXPECT_THAT(hub->out(), HasSubstr("\n  KORVA_AGENT_TOKEN=\"$(head -n 1 '" + tokenFile +
                                    "')\"   (the bearer token in --token-file, not shown)\n"));
  EXPECT_THAT(hub->out(), ::testing::Not(HasSubstr(token)));
  std::map<std::string, std::string> env = readEnvFile(envFile_);
  EXPECT_EQ(env["KORVA_AGENT_TOKEN"], token);

  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(std::chrono::seconds(10), env["KORVA_AGENT_CA_CERT_FILE"]);
  ASSERT_TRUE(client);
  const Json heartbeat{{"agent_key", "k"}, {"agent_name", "token-agent"}};
  for (const std::string& presented : {std::string(), env["KORVA_AGENT_TOKEN"]}) {
    Result<HTTPResponse> reply = postJSON(**client, env["KORVA_HUB_URL"], heartbeat, presented);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->StatusCode, presented.empty() ? 401 : 200);
  }
  hub->signalGroup(SIGTERM);
  EXPECT_EQ(hub->waitForExit(kBound), 0) << hub->out();
}

// The words that do not serve: help and version print and end with status 0,
// and keygen, asked again, gives the pair it keeps on standard output as the
// first time, so a script can take it either way; how to replace the pair
// goes to standard error.
TEST_F(DevHubProcessTest, HelpVersionAndKeygenAnswerWithoutServing) {
  struct Run {
    int status;
    std::string out, err;
  };
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), TESSEL_DEVHUB_EXE);
    ChildProcess child(args, {}, ChildOptions{.InheritEnv = true});
    EXPECT_TRUE(child.started());
    int status = child.waitForExit(kBound);
    return Run{status, child.out(), child.err()};
  };
  const std::string built(trimSpace(buildVersion));
  const std::string versionLine = "skarvo-devhub " + (built.empty() ? std::string("0.0.0-dev") : built) + "\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help"}, {"keygen", "-h"}}) {
    Run r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_THAT(r.out, ::testing::StartsWith("usage: skarvo-devhub [flags]")) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {"--version"}, {"sign", "--version"}}) {
    Run r = run(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, versionLine) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
  Run extra = run({"version", "--port", "1"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_THAT(extra.err, HasSubstr("version takes nothing after it"));

  const std::string keyFile = state_ + "/update-signing.key";
  Run made = run({"keygen", "--state-dir", state_});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(made.err, "skarvo-devhub: update signing key written to " + keyFile +
                          "; give agents its public key as KORVA_AGENT_UPDATE_PUBLIC_KEY:\n");
  ASSERT_EQ(made.out.size(), 45u) << made.out;  // 32 bytes in base64, and the line end
  Result<UpdateKey> key = UpdateKey::load(state_);
  ASSERT_TRUE(key);
  EXPECT_EQ(made.out, key->publicKeyBase64() + "\n");

  Run kept = run({"keygen", "--state-dir", state_});
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out, made.out);
  EXPECT_THAT(kept.err, HasSubstr("an update signing key exists already at " + keyFile + " and is kept"));
  EXPECT_THAT(kept.err, HasSubstr("run keygen with --replace to make a new pair"));

  Run replaced = run({"keygen", "--replace", "--state-dir", state_});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_THAT(replaced.err, HasSubstr("written to"));
  EXPECT_NE(replaced.out, made.out);
  EXPECT_EQ(run({"keygen", "--state-dir", state_}).out, replaced.out);

  // A key that cannot sign is not passed over: status 1 and the reason.
  dir_.write("state/update-signing.key", "garbage");
  Run broken = run({"keygen", "--state-dir", state_});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "skarvo-devhub: update signing key \"" + keyFile +
                            "\": not an Ed25519 private key; give --replace to make a new one\n");
}

// The quick start as a newcomer sees it: the script brings up the hub and the
// agent, a heartbeat gets through, and Ctrl-C (SIGINT to the terminal's
// process group) stops both after the hub has shown the exit report.
TEST_F(DevHubProcessTest, QuickStartShowsAHeartbeatAndStopsOnCtrlC) {
  int port = freeLoopbackPort();
  auto script = startInGroup(
      {"/bin/bash", std::string(TESSEL_SOURCE_DIR) + "/scripts/quickstart.sh"},
      {"PORT=" + std::to_string(port), "DEVHUB_STATE_DIR=" + state_, "QUICKSTART_AGENT_BIN=" TESSEL_AGENT_EXE,
       "QUICKSTART_HUB_BIN=" TESSEL_DEVHUB_EXE, "KORVA_AGENT_NAME=quickstart-test",
       "KORVA_HUB_URL=", "KORVA_AGENT_TOKEN=", "KORVA_AGENT_CONFIG_FILE=", "KORVA_BACKUP_HUB_URL="});
  ASSERT_TRUE(script);
  bool delivered = script->waitForOutput("] Tessel sent (v", kBound) && script->waitForOutput("--> OK", kBound);
  if (!delivered && script->out().find("heartbeat cycle is not available in this build") != std::string::npos) {
    GTEST_SKIP() << "this build's agent has no heartbeat cycle yet";
  }
  ASSERT_TRUE(delivered) << script->out();
  EXPECT_THAT(script->out(), HasSubstr("hub 200 heartbeat     quickstart-test "));
  EXPECT_TRUE(script->waitForOutput("Link code accepted -> org: Development", kBound)) << script->out();

  script->signalGroup(SIGINT);
  EXPECT_EQ(script->waitForExit(kBound), 0) << script->out();
  EXPECT_THAT(script->out(), HasSubstr("hub 200 exit          quickstart-test reason signal:interrupt"));
  EXPECT_THAT(script->out(), HasSubstr("hub stopping (terminated)"));
}

// The README's self-update try-out: the agent, run from a copy in a scratch
// directory, is offered the next build, installs it and comes back as the
// new version; afterwards no process of the run is left and the scratch
// directory is gone.
TEST_F(DevHubProcessTest, TryingASelfUpdateShowsTheNewVersionHeartbeating) {
  int port = freeLoopbackPort();
  auto script = startInGroup(
      {"/bin/bash", std::string(TESSEL_SOURCE_DIR) + "/scripts/try-self-update.sh"},
      {"PORT=" + std::to_string(port), "TRY_AGENT_BIN=" TESSEL_AGENT_EXE, "TRY_NEXT_BIN=" TESSEL_NEXT_AGENT_EXE,
       "TRY_HUB_BIN=" TESSEL_DEVHUB_EXE, "KORVA_AGENT_NAME=self-update-test", "KORVA_AGENT_CONFIG_FILE="});
  ASSERT_TRUE(script);
  EXPECT_EQ(script->waitForExit(std::chrono::seconds(120)), 0) << script->out();
  const std::string out = script->out();
  const std::string next = TESSEL_NEXT_BUILD_VERSION;
  for (const std::string& line : std::vector<std::string>{
           "heartbeat     self-update-test v0.0.0-dev " + std::string(kAgentPlatform) + " agent_id=1 offered v" + next +
               " (install now)",
           "hub 200 download      - skarvo-tessel-next ",
           "update-status self-update-test restarting v0.0.0-dev -> v" + next,
           "update-status self-update-test succeeded v0.0.0-dev -> v" + next + " 100% rollback available",
           "hub 200 startup       self-update-test v" + next + " ",
           "hub 200 update-status self-update-test idle v" + next,
           "skarvo-tessel.bak  skarvo-tessel 0.0.0-dev",
           "hub 200 exit          self-update-test reason signal:terminated",
           "hub stopping (terminated)",
       }) {
    EXPECT_THAT(out, HasSubstr(line));
  }

  size_t from = out.find("the agent runs from ");
  ASSERT_NE(from, std::string::npos) << out;
  std::string scratch = out.substr(from + 20, out.find("/agent/skarvo-tessel", from) - from - 20);
  EXPECT_FALSE(std::filesystem::exists(scratch)) << scratch;
  // One NUL-ended entry of a process's environment.
  const std::string marker = std::string(1, '\0') + "SKARVO_TRY_SELF_UPDATE=" + scratch + '\0';
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string environ = std::string(1, '\0') + readWholeFile(entry.path().string() + "/environ");
    EXPECT_EQ(environ.find(marker), std::string::npos) << "left running: " << entry.path();
  }
}

// A release file signed with "skarvo-devhub sign" checks with the release's
// verification commands (scripts/verify-release.sh: sha256sum, base64 and
// openssl alone) under the signer's public key, and under no other key or
// once the file is changed.
TEST_F(DevHubProcessTest, ReleaseSignaturesCheckWithOpenSSLAlone) {
  // The status and standard output, standard error after it.
  auto run = [](std::vector<std::string> argv) {
    ChildProcess child(argv, {}, ChildOptions{.InheritEnv = true});
    int status = child.waitForExit(kBound);
    return std::make_pair(status, child.out() + child.err());
  };
  auto [made, keyOut] = run({TESSEL_DEVHUB_EXE, "keygen", "--state-dir", state_});
  ASSERT_EQ(made, 0) << keyOut;
  const std::string key(trimSpace(keyOut.substr(0, keyOut.find('\n'))));
  const std::string file = dir_.write("skarvo-tessel-1.4.0-linux-amd64", "the release's bytes\n");
  auto [signedStatus, signedOut] = run({TESSEL_DEVHUB_EXE, "sign", "--state-dir", state_, file});
  ASSERT_EQ(signedStatus, 0) << signedOut;
  dir_.write("skarvo-tessel-1.4.0-linux-amd64.sig", signedOut.substr(signedOut.find("signature ") + 10));

  const std::string verify = std::string(TESSEL_SOURCE_DIR) + "/scripts/verify-release.sh";
  auto [good, goodOut] = run({"/bin/sh", verify, file, key});
  EXPECT_EQ(good, 0) << goodOut;
  EXPECT_THAT(goodOut, HasSubstr("Signature Verified Successfully"));
  auto [otherKey, otherOut] = run({"/bin/sh", verify, file, "Uy91VWuD8bD6jtF2b+E5zvPdywlC6E79YDw1NgAUrmw="});
  EXPECT_EQ(otherKey, 1) << otherOut;
  dir_.write("skarvo-tessel-1.4.0-linux-amd64", "the release's bytes, changed\n");
  auto [changed, changedOut] = run({"/bin/sh", verify, file, key});
  EXPECT_EQ(changed, 1) << changedOut;
  EXPECT_THAT(changedOut, HasSubstr("Signature Verification Failure"));
}

// Changing the update key, the way the README tells it: the hub holds the
// next key beside the current one and signs the update with the next key.
// Two agents run from copies of the executable in scratch directories: the
// one given both keys takes the update and comes back as the new version;
// the one given only the old key refuses it at the signature, reports
// "failed" with the usual error and keeps running its old version.
TEST_F(DevHubProcessTest, AnUpdateSignedWithTheNextKeyReachesOnlyAgentsThatHoldIt) {
  auto run = [this](std::vector<std::string> args) {
    args.insert(args.begin(), TESSEL_DEVHUB_EXE);
    args.insert(args.end(), {"--state-dir", state_});
    ChildProcess child(args, {}, ChildOptions{.InheritEnv = true});
    EXPECT_EQ(child.waitForExit(kBound), 0) << child.err();
    return std::string(trimSpace(child.out()));
  };
  const std::string oldKey = run({"keygen"});
  const std::string newKey = run({"keygen", "--next"});
  ASSERT_EQ(oldKey.size(), 44u);
  ASSERT_EQ(newKey.size(), 44u);
  ASSERT_NE(oldKey, newKey);
  EXPECT_EQ(run({"keygen", "--next"}), newKey) << "an existing next key is kept";

  const std::string next = TESSEL_NEXT_BUILD_VERSION;
  int port = freeLoopbackPort();
  auto hub = startHub(port, {"--update-version", next, "--update-file", TESSEL_NEXT_AGENT_EXE, "--install-now",
                             "--signing-key", "next"});
  ASSERT_TRUE(hub);
  ASSERT_TRUE(hub->waitForOutput("Press Ctrl-C to stop.", kBound)) << hub->out();
  std::map<std::string, std::string> hubEnv = readEnvFile(envFile_);
  EXPECT_EQ(hubEnv["KORVA_AGENT_UPDATE_PUBLIC_KEY"], oldKey + "," + newKey) << "agents are to hold both keys";

  // Every process of the agents (the first ones, the update helper, the
  // restarted agent) carries this mark in its environment.
  const std::string mark = "TESSEL_KEY_CHANGE_MARK=" + dir_.path();
  struct Agent {
    std::string name, keys;
    std::unique_ptr<ChildProcess> process;
  } agents[] = {{"both-keys", oldKey + "," + newKey, nullptr}, {"old-key-only", oldKey, nullptr}};
  for (Agent& a : agents) {
    const std::string home = dir_.file(a.name);
    for (const char* sub : {"/bin", "/tmp", "/state"}) std::filesystem::create_directories(home + sub);
    std::filesystem::copy_file(TESSEL_AGENT_EXE, home + "/bin/skarvo-tessel");
    a.process = std::make_unique<ChildProcess>(
        std::vector<std::string>{home + "/bin/skarvo-tessel"},
        std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC", mark, "TMPDIR=" + home + "/tmp",
                                 "KORVA_AGENT_STATE_DIR=" + home + "/state", "KORVA_HUB_URL=" + hubEnv["KORVA_HUB_URL"],
                                 "KORVA_AGENT_CA_CERT_FILE=" + hubEnv["KORVA_AGENT_CA_CERT_FILE"],
                                 "KORVA_AGENT_NAME=" + a.name, "KORVA_AGENT_KEY=key-" + a.name,
                                 "KORVA_AGENT_UPDATE_PUBLIC_KEY=" + a.keys, "KORVA_AGENT_RESTART_MODE=exec",
                                 "KORVA_AGENT_UPDATE_HEALTH_SECONDS=1"},
        ChildOptions{.MergeStderr = true});
    ASSERT_TRUE(a.process->started());
  }
  auto stopMarked = [&mark] {
    const std::string entry = std::string(1, '\0') + mark + '\0';
    for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = proc.path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      if ((std::string(1, '\0') + readWholeFile(proc.path().string() + "/environ")).find(entry) != std::string::npos) {
        ::kill(std::stoi(pid), SIGTERM);
      }
    }
  };

  const bool updated = hub->waitForOutput("update-status both-keys succeeded v0.0.0-dev -> v" + next, kBound * 3);
  const bool refused = hub->waitForOutput(
      "update-status old-key-only failed v0.0.0-dev -> v" + next + " error: signature verification failed", kBound);
  const bool newHeartbeat = hub->waitForOutput("heartbeat     both-keys v" + next, kBound);
  const std::string oldLog = readWholeFile(dir_.file("old-key-only/state/skarvo-tessel.log"));
  const bool oldStillRunning = agents[1].process->waitForExit(std::chrono::milliseconds(0)) == -1;
  stopMarked();
  for (Agent& a : agents) a.process->waitForExit(kBound);
  hub->signalGroup(SIGTERM);
  hub->waitForExit(kBound);

  EXPECT_TRUE(updated) << hub->out();
  EXPECT_TRUE(refused) << hub->out();
  EXPECT_TRUE(newHeartbeat) << hub->out();
  EXPECT_TRUE(oldStillRunning) << agents[1].process->out();
  auto digestOf = [](const std::string& path) {
    Result<std::string> digest = fileSHA256Hex(path);
    return digest ? *digest : digest.error().message();
  };
  EXPECT_EQ(digestOf(dir_.file("both-keys/bin/skarvo-tessel")), digestOf(TESSEL_NEXT_AGENT_EXE));
  EXPECT_EQ(digestOf(dir_.file("old-key-only/bin/skarvo-tessel")), digestOf(TESSEL_AGENT_EXE));
  // (The handoff empties the diagnostic log of the agent that updated; the
  // line naming the key that verified is the update preparation's to test.)
  EXPECT_THAT(oldLog, HasSubstr("FAIL: signature verification: signature verification failed")) << oldLog;
}

}  // namespace
}  // namespace tessel::devhub
