// The agent executable run the way the packaged service runs it: as the
// system's unprivileged user nobody (group nogroup), without capabilities
// and unable to gain any (setpriv ... --no-new-privs). The test process is
// root; everything the agent needs (its copy, state directory, TMPDIR and
// the test hub's CA file) lies in the test's scratch directory, handed to
// nobody. Nothing outside that directory changes. Skipped unless the test
// runs as root on a host with setpriv, nobody and nogroup.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "support/agent_hub.h"
#include "support/child_process.h"
#include "support/self_update_rig.h"
#include "support/systemctl_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"
#include "update/helper.h"  // kUnitShowProperties

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::ElementsAre;
using testing::fileBytes;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::readWholeFile;
using testing::ScopedTempDir;
using testing::SelfUpdateRig;
using testing::SystemctlStandIn;
using testing::TestHub;

constexpr const char* kToken = "e2e-unpriv-token-4b7e";
constexpr const char* kAgentKey = "e2e-unpriv-key-0c5f21";
constexpr const char* kServiceName = "skarvo-tessel.service";

std::string setprivPath() {
  for (const char* path : {"/usr/bin/setpriv", "/bin/setpriv"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// The command line that runs the program after it as nobody without
// privileges.
std::vector<std::string> asNobody() {
  return {setprivPath(),         "--reuid=nobody",  "--regid=nogroup",
          "--clear-groups",      "--inh-caps=-all", "--ambient-caps=-all",
          "--bounding-set=-all", "--no-new-privs",  "--"};
}

struct Nobody {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// nobody's and nogroup's ids, or why the agent cannot be run as nobody here.
Result<Nobody> findNobody() {
  if (::geteuid() != 0) return newError("the test does not run as root");
  if (setprivPath().empty()) return newError("no setpriv");
  const passwd* user = ::getpwnam("nobody");
  const group* grp = ::getgrnam("nogroup");
  if (user == nullptr || grp == nullptr) return newError("no user nobody or no group nogroup");
  Nobody nobody{user->pw_uid, grp->gr_gid};
  std::vector<std::string> probe = asNobody();
  probe.insert(probe.end(), {"/bin/sh", "-c", "id -u; id -g"});
  ChildProcess run(probe, {"PATH=/usr/bin:/bin"}, {.MergeStderr = true});
  const int status = run.waitForExit(15s);
  const std::string want = std::to_string(nobody.Uid) + "\n" + std::to_string(nobody.Gid) + "\n";
  if (status != 0 || run.out() != want) {
    return newError("setpriv cannot run a program as nobody here (status " + std::to_string(status) +
                    "): " + run.out());
  }
  return nobody;
}

#define SKIP_UNLESS_NOBODY_CAN_RUN(nobody)               \
  do {                                                   \
    Result<Nobody> found = findNobody();                 \
    if (!found) GTEST_SKIP() << found.error().message(); \
    nobody = *found;                                     \
  } while (false)

// Hands path and everything below it to nobody (links themselves, not their
// targets).
void handToNobody(const std::string& path, const Nobody& nobody) {
  ASSERT_EQ(::lchown(path.c_str(), nobody.Uid, nobody.Gid), 0) << path;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), nobody.Uid, nobody.Gid), 0) << it->path();
  }
  ASSERT_FALSE(ec) << ec.message();
}

// What makes process pid more than nobody without privileges, from
// /proc/PID/status; empty when nothing does.
std::vector<std::string> privilegesOf(pid_t pid, const Nobody& nobody) {
  std::map<std::string, std::string> fields;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  if (fields.empty()) return {"no status of pid " + std::to_string(pid)};
  std::vector<std::string> faults;
  auto four = [](unsigned id) {
    const std::string one = std::to_string(id);
    return one + "\t" + one + "\t" + one + "\t" + one;
  };
  if (fields["Uid"] != four(nobody.Uid)) faults.push_back("Uid " + fields["Uid"]);
  if (fields["Gid"] != four(nobody.Gid)) faults.push_back("Gid " + fields["Gid"]);
  if (!fields["Groups"].empty()) faults.push_back("Groups " + fields["Groups"]);
  for (const char* caps : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    if (fields[caps].empty() || fields[caps].find_first_not_of('0') != std::string::npos) {
      faults.push_back(std::string(caps) + " " + fields[caps]);
    }
  }
  if (fields["NoNewPrivs"] != "1") faults.push_back("NoNewPrivs " + fields["NoNewPrivs"]);
  return faults;
}

std::string ownerAndMode(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode;
}

// A scratch directory laid out for one agent run: bin/skarvo-tessel (a copy
// of the built agent), state/, tmp/ and ca.pem (the hub's authority);
// handed to nobody when the agent runs as nobody.
class AgentScratch {
 public:
  explicit AgentScratch(const TestHub& hub) {
    std::error_code ec;
    for (const char* sub : {"bin", "state", "tmp"}) {
      std::filesystem::create_directory(dir_.file(sub), ec);
      ::chmod(dir_.file(sub).c_str(), 0700);
    }
    std::filesystem::copy_file(TESSEL_AGENT_EXE, target(), ec);
    ::chmod(target().c_str(), 0755);
    dir_.write("ca.pem", readWholeFile(hub.caCertFile()));
    env_ = testing::agentHubEnv(hub, dir_, kToken, kAgentKey);
    for (std::string& e : env_) {
      if (e.starts_with("KORVA_AGENT_STATE_DIR=")) e = "KORVA_AGENT_STATE_DIR=" + stateDir();
      if (e.starts_with("KORVA_AGENT_CA_CERT_FILE=")) e = "KORVA_AGENT_CA_CERT_FILE=" + dir_.file("ca.pem");
    }
    env_.insert(env_.end(), {"KORVA_AGENT_NAME=e2e-unpriv", "TMPDIR=" + dir_.file("tmp"), "TZ=UTC"});
  }

  // The agent with extraEnv added, run through launcher when one is given.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& launcher,
                                      const std::vector<std::string>& extraEnv = {}) const {
    std::vector<std::string> argv = launcher;
    argv.push_back(target());
    std::vector<std::string> env = env_;
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<ChildProcess>(argv, env);
  }

  const std::string& path() const { return dir_.path(); }
  std::string target() const { return dir_.file("bin/skarvo-tessel"); }
  std::string stateDir() const { return dir_.file("state"); }

 private:
  ScopedTempDir dir_;
  std::vector<std::string> env_;
};

std::unique_ptr<TestHub> startHub() {
  Result<std::unique_ptr<TestHub>> hub = testing::startAgentHub(R"({"status":"ok","agent_id":11})");
  if (!hub) {
    ADD_FAILURE() << hub.error().message();
    return nullptr;
  }
  return std::move(*hub);
}

// Every member of doc at every level, as "path:type" ("memory.total_bytes:
// number"), and the paths of null members in *nulls.
void membersOf(const Json& doc, const std::string& prefix, std::set<std::string>* members,
               std::vector<std::string>* nulls) {
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string path = prefix.empty() ? it.key() : prefix + "." + it.key();
    const Json& value = it.value();
    members->insert(path + ":" + (value.is_number() ? "number" : value.type_name()));
    if (value.is_null()) nulls->push_back(path);
    if (value.is_object()) membersOf(value, path, members, nulls);
  }
}

// What one run of the agent sent: its first heartbeat and metrics document,
// and what was wrong with its privileges while it ran.
struct SentByOneRun {
  Json Heartbeat, Metrics;
  std::vector<std::string> Privileges;
};

void runUntilTheFirstMetrics(bool unprivileged, const Nobody& nobody, SentByOneRun* sent) {
  std::unique_ptr<TestHub> hub = startHub();
  ASSERT_TRUE(hub);
  AgentScratch scratch(*hub);
  if (unprivileged) {
    ASSERT_NO_FATAL_FAILURE(handToNobody(scratch.path(), nobody));
  }
  std::unique_ptr<ChildProcess> agent = scratch.start(unprivileged ? asNobody() : std::vector<std::string>{});
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(hub->waitForRequests("/api/report/metrics", 1, 30s)) << agent->out() << agent->err();
  if (unprivileged) sent->Privileges = privilegesOf(agent->pid(), nobody);
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->waitForExit(15s), 0) << agent->out() << agent->err();
  EXPECT_THAT(agent->out(), HasSubstr(" Metrics transmitted -> 200 OK\n"));
  sent->Heartbeat = Json::parse(hub->requests("/api/report").at(0).Body, nullptr, false);
  sent->Metrics = Json::parse(hub->requests("/api/report/metrics").at(0).Body, nullptr, false);
  hub->stop();
}

// The figures of the metrics document that do not move between two runs a
// few seconds apart: the agent's identity, the memory and disk sizes, the
// boot time and the agent's fixed counters. Everything else (usage, free
// space, rates, uptime, the process's own figures, the capture time) is
// compared by presence and kind only.
constexpr const char* kSteadyFigures[] = {"/agent_key",      "/memory/total_bytes",         "/disk/total_bytes",
                                          "/host/booted_at", "/agent/consecutive_failures", "/agent/queue_depth"};

// Run as nobody without privileges, the agent reads the host as well as
// root does: its metrics document has the same members at every level,
// none of them null, and the same steady figures; its heartbeat is the
// same word for word.
TEST(UnprivilegedAgent, MetricsAsNobodyMatchMetricsAsRoot) {
  Nobody nobody;
  SKIP_UNLESS_NOBODY_CAN_RUN(nobody);
  SentByOneRun asRoot, unprivileged;
  ASSERT_NO_FATAL_FAILURE(runUntilTheFirstMetrics(false, nobody, &asRoot));
  ASSERT_NO_FATAL_FAILURE(runUntilTheFirstMetrics(true, nobody, &unprivileged));
  EXPECT_THAT(unprivileged.Privileges, IsEmpty());
  ASSERT_TRUE(asRoot.Metrics.is_object()) << asRoot.Metrics;
  ASSERT_TRUE(unprivileged.Metrics.is_object()) << unprivileged.Metrics;

  std::set<std::string> rootMembers, nobodyMembers;
  std::vector<std::string> rootNulls, nobodyNulls;
  membersOf(asRoot.Metrics, "", &rootMembers, &rootNulls);
  membersOf(unprivileged.Metrics, "", &nobodyMembers, &nobodyNulls);
  EXPECT_EQ(nobodyMembers, rootMembers) << "as root: " << asRoot.Metrics << "\nas nobody: " << unprivileged.Metrics;
  EXPECT_THAT(rootNulls, IsEmpty());
  EXPECT_THAT(nobodyNulls, IsEmpty());
  // What every Linux host has; the rest depends on the host.
  for (const char* group : {"memory", "agent", "network"}) EXPECT_TRUE(asRoot.Metrics.contains(group)) << group;

  std::cout << "[ members  ]";
  for (const std::string& m : rootMembers) std::cout << " " << m;
  std::cout << "\n";
  for (const char* figure : kSteadyFigures) {
    const Json::json_pointer at(figure);
    if (!asRoot.Metrics.contains(at)) {
      std::cout << "[ compared ] " << figure << ": not in the document on this host\n";
      continue;
    }
    EXPECT_EQ(unprivileged.Metrics.value(at, Json()), asRoot.Metrics[at]) << figure;
    std::cout << "[ compared ] " << figure << ": root " << asRoot.Metrics[at] << ", nobody "
              << unprivileged.Metrics.value(at, Json()) << "\n";
  }
  EXPECT_EQ(unprivileged.Heartbeat, asRoot.Heartbeat);
  std::cout << "[ compared ] heartbeat: root " << asRoot.Heartbeat << ", nobody " << unprivileged.Heartbeat << "\n";
}

// A link code accepted by the hub is remembered by an agent run as nobody:
// the state file appears in its state directory, nobody's and private.
TEST(UnprivilegedAgent, WritesTheLinkStateFileAsItsOwn) {
  Nobody nobody;
  SKIP_UNLESS_NOBODY_CAN_RUN(nobody);
  std::unique_ptr<TestHub> hub = startHub();
  ASSERT_TRUE(hub);
  hub->setDefault("/api/tessel/claim", testing::HubReply::json(R"({"ok":true,"organization":"E2E","location":"Lab"})"));
  AgentScratch scratch(*hub);
  ASSERT_NO_FATAL_FAILURE(handToNobody(scratch.path(), nobody));
  const std::string linkCode = "lc_unpriv0e2e4link7code";
  std::unique_ptr<ChildProcess> agent = scratch.start(asNobody(), {"KORVA_CLAIM_TOKEN=" + linkCode});
  ASSERT_TRUE(agent->started());

  ASSERT_TRUE(agent->waitForOutput("] Link code accepted -> org: E2E | location: Lab\n", 30s))
      << agent->out() << agent->err();
  const std::string stateFile = scratch.stateDir() + "/skarvo-tessel.cfg";
  // Written right after the console line.
  for (int i = 0; i < 500 && !testing::pathExists(stateFile); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(privilegesOf(agent->pid(), nobody), IsEmpty());
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->waitForExit(15s), 0) << agent->out() << agent->err();

  std::vector<testing::HubRequest> claims = hub->requests("/api/tessel/claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(Json::parse(claims[0].Body, nullptr, false).value("claim_token", ""), linkCode);
  EXPECT_EQ(ownerAndMode(stateFile), std::to_string(nobody.Uid) + ":" + std::to_string(nobody.Gid) + " 0600");
  EXPECT_EQ(readWholeFile(stateFile), "{\n  \"claim_token\": \"\",\n  \"linked\": true\n}");
  hub->stop();
}

// The root-owned piece that answers a restart request: watches the request
// file's directory and, each time the file is closed after a write, runs
// the systemctl stand-in's restart as root with the unit's environment, as
// the packaged path unit has systemd restart the service.
class RestartRequestWatcher {
 public:
  RestartRequestWatcher(const std::string& requestFile, std::string systemctl, std::vector<std::string> unitEnv)
      : name_(std::filesystem::path(requestFile).filename()),
        systemctl_(std::move(systemctl)),
        unitEnv_(std::move(unitEnv)) {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, std::filesystem::path(requestFile).parent_path().c_str(),
                                        IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) thread_ = std::jthread([this](std::stop_token stop) { watch(stop); });
  }
  ~RestartRequestWatcher() {
    thread_ = {};  // stops and joins
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  // The exit status of each restart run so far.
  std::vector<int> restarts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return statuses_;
  }

 private:
  void watch(std::stop_token stop) {
    alignas(inotify_event) char buffer[4096];
    while (!stop.stop_requested()) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || name_ != event->name) continue;
        ChildProcess run({systemctl_, "restart", kServiceName}, unitEnv_, {.MergeStderr = true});
        const int status = run.waitForExit(30s);
        std::lock_guard<std::mutex> lock(mu_);
        statuses_.push_back(status);
      }
    }
  }

  const std::string name_;
  const std::string systemctl_;
  const std::vector<std::string> unitEnv_;
  int fd_ = -1;
  mutable std::mutex mu_;
  std::vector<int> statuses_;  // GUARDED_BY(mu_)
  std::jthread thread_;
};

// Restart mode systemd with a restart request file, everything as nobody
// without privileges: the agent, the helper it starts and the agent that
// the stand-in service manager starts again through setpriv. Only the
// watcher runs as root.
class UnprivilegedSelfUpdate : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    SKIP_UNLESS_NOBODY_CAN_RUN(nobody);
    ASSERT_TRUE(rig.ok()) << rig.error();
    std::error_code ec;
    std::filesystem::create_directory(rig.dir().file("run"), ec);
    rig.dir().write("ca.pem", readWholeFile(rig.hub().caCertFile()));
    // The stand-in's records, made now so that nobody may add to them.
    for (const char* record : {"calls", "callers"}) rig.dir().write("systemd/" + std::string(record), "");
    ASSERT_NO_FATAL_FAILURE(handToNobody(rig.dir().path(), nobody));
    unitEnv = rig.agentEnvironment(
        {"KORVA_AGENT_RESTART_MODE=systemd", "KORVA_AGENT_SERVICE_NAME=" + std::string(kServiceName),
         "KORVA_AGENT_RESTART_REQUEST_FILE=" + requestFile(), "KORVA_AGENT_CA_CERT_FILE=" + rig.dir().file("ca.pem"),
         "PATH=" + standIn.dir() + ":/usr/bin:/bin"});
  }

  std::string requestFile() const { return rig.dir().file("run/skarvo-tessel.restart"); }
  std::string outputs() { return rig.agent().out() + rig.agent().err() + "\nlog:\n" + readWholeFile(rig.logPath()); }
  // The stand-in's calls with the caller's user id, for one command.
  std::vector<std::string> callsOf(const std::string& command) const {
    std::vector<std::string> calls = standIn.callsWithUser();
    std::erase_if(calls, [&](const std::string& c) { return c.find(" " + command + " ") == std::string::npos; });
    return calls;
  }

  Nobody nobody;
  SelfUpdateRig rig;
  SystemctlStandIn standIn{rig.dir().file("systemd"), rig.target(), asNobody()};
  std::vector<std::string> unitEnv;  // what the unit gives the agent
  const std::string oldBytes = fileBytes(TESSEL_AGENT_EXE);
  const std::string newBytes = fileBytes(TESSEL_NEXT_AGENT_EXE);
};

// Whether systemd answers the helper (false: "systemctl show" fails, as for
// an agent without access to the system bus, and the helper watches the
// start mark instead).
TEST_P(UnprivilegedSelfUpdate, SucceedsThroughTheRestartRequestFile) {
  const bool systemdAnswers = GetParam();
  if (!systemdAnswers) standIn.makeShowFail();
  RestartRequestWatcher watcher(requestFile(), standIn.path(), unitEnv);
  ASSERT_TRUE(watcher.ok());
  rig.startAgent({}, unitEnv, asNobody());
  standIn.setMainPid(rig.agent().pid());

  ASSERT_EQ(rig.agent().waitForExit(60s), 0) << outputs();
  ASSERT_TRUE(rig.waitForHelperReport("succeeded", 60s)) << outputs();
  // Nothing but the helper is started by the update itself.
  std::vector<pid_t> started = rig.startedPids();
  ASSERT_EQ(started.size(), 1u) << outputs();
  EXPECT_EQ(SelfUpdateRig::waitForChild(started[0], 10s), 0) << "helper status";
  EXPECT_THAT(rig.reportStates(), ElementsAre("checking", "downloading", "verifying", "succeeded", "installing",
                                              "installing", "restarting", "succeeded"));

  // One request, answered once by the root piece; the helper itself only
  // asked about the unit, as nobody.
  EXPECT_EQ(watcher.restarts(), std::vector<int>{0});
  EXPECT_EQ(readWholeFile(requestFile()), "restart\n");
  const std::string nobodyOwns = std::to_string(nobody.Uid) + ":" + std::to_string(nobody.Gid);
  EXPECT_EQ(ownerAndMode(requestFile()), nobodyOwns + " 0600");
  EXPECT_THAT(callsOf("restart"), ElementsAre("0 restart skarvo-tessel.service"));
  const std::vector<std::string> shows = callsOf("show");
  EXPECT_THAT(shows, Not(IsEmpty()));
  for (const std::string& show : shows) {
    EXPECT_EQ(show, std::to_string(nobody.Uid) + " show --property=" + kUnitShowProperties + " " + kServiceName);
  }
  const std::vector<std::string> unasked = testing::linesWith(rig.logPath(), "cannot ask systemd about the service");
  if (systemdAnswers) {
    EXPECT_THAT(unasked, IsEmpty());
  } else {
    ASSERT_THAT(unasked, Not(IsEmpty()));
    EXPECT_THAT(unasked[0], HasSubstr("(non-fatal): systemctl show: exited with status 1"));
  }

  EXPECT_EQ(fileBytes(rig.target()), newBytes);
  EXPECT_EQ(ownerAndMode(rig.target()), nobodyOwns + " 0755");
  EXPECT_EQ(fileBytes(rig.backup()), oldBytes);
  EXPECT_TRUE(rig.waitForHeartbeat(rig.newVersion(), 10s)) << outputs();

  const pid_t newAgent = standIn.mainPid();
  EXPECT_THAT(
      testing::linesWith(rig.logPath(), "health watch OK: pid " + std::to_string(newAgent) + " runs the new version"),
      Not(IsEmpty()))
      << outputs();
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(newAgent) + "/exe"), rig.target());
  EXPECT_THAT(privilegesOf(newAgent, nobody), IsEmpty());
  EXPECT_EQ(rig.markedProcesses(), std::vector<pid_t>{newAgent});
  EXPECT_THAT(rig.stopMarkedProcesses(15s), ElementsAre(0));
  EXPECT_THAT(rig.markedProcesses(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Systemd, UnprivilegedSelfUpdate, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& answers) {
                           return std::string(answers.param ? "Answers" : "CannotBeAsked");
                         });

}  // namespace
}  // namespace tessel
