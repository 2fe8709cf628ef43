/*
 * Runs a copied agent through a real self-update against a scripted hub and keeps a history of
 * what the hub receives. The constructor lays out the directory, copies the agent and installs hub
 * handlers, which run on the hub's threads; they add to the history and choose their replies under
 * one mutex. The waiting methods poll snapshots of that history, while other checks read the
 * diagnostic log and /proc. A test must see ok() before it starts an agent, since a failed set-up
 * leaves no hub to build the environment from.
 */
#include "support/self_update_rig.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "support/agent_hub.h"

namespace tessel::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Gives "" for a missing or non-string member and for a document that isn't an object, so a
// malformed body is still recorded. The contains() test must come first: on a const document,
// operator[] may not be used with an absent key.
std::string member(const Json& doc, const char* name) {
  return doc.is_object() && doc.contains(name) && doc[name].is_string() ? doc[name].get<std::string>() : "";
}

std::string randomMark() {
  std::random_device random;
  std::ostringstream out;
  out << std::hex << random() << random();
  return out.str();
}

}  // namespace

// Each failed step sets error_ and returns, so later steps can rely on earlier ones. The subreaper
// setting belongs to the whole test process and outlasts the rig.
SelfUpdateRig::SelfUpdateRig() : mark_(randomMark()) {
  namespace fs = std::filesystem;
  if (dir_.path().empty()) {
    error_ = "no scratch directory";
    return;
  }
  // Orphans of ours (the helper, the agent it restarts) become our children.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    error_ = "cannot become a subreaper";
    return;
  }
  std::error_code ec;
  for (const char* sub : {"bin", "tmp", "state", "nopath"}) {
    fs::create_directory(dir_.file(sub), ec);
    ::chmod(dir_.file(sub).c_str(), 0700);
  }
  fs::copy_file(TESSEL_AGENT_EXE, target(), ec);
  if (ec || ::chmod(target().c_str(), 0755) != 0) {
    error_ = "cannot copy the agent: " + ec.message();
    return;
  }
  if (!signer_.ok()) {
    error_ = "no signing key";
    return;
  }
  // The payload and its digest are in place before the hub starts, so the first heartbeat can
  // already be answered with a complete announcement.
  setPayload(TESSEL_NEXT_AGENT_EXE);

  Result<std::unique_ptr<TestHub>> hub = startAgentHub("{}");
  if (!hub) {
    error_ = hub.error().message();
    return;
  }
  hub_ = std::move(*hub);
  hub_->setHandler("/api/report", [this](const HubRequest& r) { return heartbeatReply(r); });
  hub_->setHandler("/api/report/update-status", [this](const HubRequest& r) { return reportReply(r); });
  for (const char* path : {"/api/report/startup", "/api/report/metrics", "/api/report/exit"}) {
    hub_->setHandler(path, [this](const HubRequest& r) {
      record(r);
      return HubReply::json(R"({"ok":true})");
    });
  }
  // record() takes mu_ itself, and the mutex isn't recursive, so the handler locks it only after
  // that call.
  hub_->setHandler(kFilePath, [this](const HubRequest& r) {
    record(r);
    HubReply file;
    std::lock_guard<std::mutex> lock(mu_);
    file.BodyFile = payload_;
    return file;
  });
}

// The marked processes end first, while the hub can still answer what they send as they shut down.
// The hub needs the explicit stop because its handlers use mu_ and seen_, which are declared after
// hub_ and so would be destroyed before it. hub_ is null when the constructor gave up early.
SelfUpdateRig::~SelfUpdateRig() {
  stopMarkedProcesses(milliseconds(5000));
  agent_.reset();
  if (hub_) hub_->stop();
}

std::string SelfUpdateRig::oldVersion() const {
  // The copy has no build-time version of its own in the test builds, and
  // the rig's environment sets none.
  return "0.0.0-dev";
}

void SelfUpdateRig::setRefuseInstalling(bool refuse) {
  std::lock_guard<std::mutex> lock(mu_);
  refuseInstalling_ = refuse;
}

// The file is read and hashed outside the lock, so hub threads don't wait for it. Path and digest
// then change under one lock, so a heartbeat cannot announce a path's digest half-way through the
// switch.
void SelfUpdateRig::setPayload(const std::string& path) {
  std::string digest = sha256Hex(fileBytes(path));
  std::lock_guard<std::mutex> lock(mu_);
  payload_ = path;
  digest_ = std::move(digest);
}

void SelfUpdateRig::setReportHook(std::function<void(const SeenRequest&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  reportHook_ = std::move(hook);
}

SeenRequest SelfUpdateRig::record(const HubRequest& request) {
  SeenRequest seen{steady_clock::now(), request.Path, "", "", "", false};
  // With exceptions turned off, a body that isn't JSON gives a discarded value, which is no
  // object: the request is kept with empty fields.
  Json doc = Json::parse(request.Body, nullptr, false);
  seen.Version = member(doc, doc.is_object() && doc.contains("current_version") ? "current_version" : "version");
  seen.State = member(doc, "state");
  seen.Error = member(doc, "error");
  seen.Rollback = doc.is_object() && doc.value("rollback_available", false);
  std::lock_guard<std::mutex> lock(mu_);
  seen_.push_back(seen);
  return seen;
}

HubReply SelfUpdateRig::heartbeatReply(const HubRequest& request) {
  const SeenRequest seen = record(request);
  std::lock_guard<std::mutex> lock(mu_);
  // An agent already at the new version gets no offer, or it would be told to install what it is
  // running.
  if (!announcing_ || seen.Version == newVersion()) return HubReply::json(R"({"status":"ok","agent_id":7})");
  // The signature covers the hexadecimal text of the digest, not the file's bytes or the raw hash.
  Json update = {{"available", true},   {"latest_version", newVersion()},
                 {"install_now", true}, {"download_url", hub_->url(kFilePath, "localhost")},
                 {"sha256", digest_},   {"signature", base64Text(signer_.sign(digest_))}};
  return HubReply::json(Json{{"status", "ok"}, {"agent_id", 7}, {"update", update}}.dump());
}

HubReply SelfUpdateRig::reportReply(const HubRequest& request) {
  const SeenRequest seen = record(request);
  std::function<void(const SeenRequest&)> hook;
  {
    // The hook is copied under the lock but called without it, so it may call rig methods that
    // lock mu_, and a slow hook doesn't hold up other requests.
    std::lock_guard<std::mutex> lock(mu_);
    hook = reportHook_;
  }
  if (hook) hook(seen);
  std::lock_guard<std::mutex> lock(mu_);
  // The flag is read after the hook has run, so a hook that calls setRefuseInstalling affects this
  // very reply. A refused report leaves announcing_ set, and later heartbeats still offer the
  // update.
  if (seen.State == "installing") {
    if (refuseInstalling_) return HubReply::closeWithoutReply();
    announcing_ = false;  // the handoff is under way; after a rollback the old agent just heartbeats
  }
  return HubReply::json(R"({"ok":true})");
}

std::vector<std::string> SelfUpdateRig::agentEnvironment(const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> env = agentHubEnv(*hub_, dir_, kToken, kAgentKey);
  for (std::string& e : env) {
    if (e.rfind("KORVA_AGENT_STATE_DIR=", 0) == 0) e = "KORVA_AGENT_STATE_DIR=" + dir_.file("state");
  }
  env.insert(env.end(), {"KORVA_AGENT_NAME=e2e-update", "TMPDIR=" + dir_.file("tmp"),
                         "KORVA_AGENT_UPDATE_PUBLIC_KEY=" + base64Text(signer_.publicKey()),
                         "KORVA_AGENT_RESTART_MODE=exec", "TZ=UTC", "TESSEL_E2E_MARK=" + mark_,
                         "KORVA_AGENT_UPDATE_HEALTH_SECONDS=" + std::to_string(kHealthSeconds),
                         // The helper ends with "succeeded"; a test that wants the probation sets it.
                         "KORVA_AGENT_UPDATE_PROBATION_SECONDS=0"});
  for (const std::string& extra : extraEnv) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(extra);
  }
  return env;
}

void SelfUpdateRig::startAgent(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                               const std::vector<std::string>& launcher) {
  std::vector<std::string> env = agentEnvironment(extraEnv);
  std::vector<std::string> argv = launcher;
  argv.push_back(target());
  argv.insert(argv.end(), args.begin(), args.end());
  // Started in the rig's directory, which every user the agent may run as
  // can enter, as the restarted agent is (it gets the agent's directory).
  agent_ = std::make_unique<ChildProcess>(argv, env, ChildOptions{.WorkingDir = dir_.path()});
}

bool SelfUpdateRig::waitForHeartbeat(const std::string& version, milliseconds timeout) {
  // The search covers the whole history, so a heartbeat that arrived before the call satisfies it
  // at once.
  return waitFor([&](const SeenRequest& r) { return r.Path == "/api/report" && r.Version == version; }, timeout);
}

bool SelfUpdateRig::waitForReport(const std::string& state, milliseconds timeout) {
  return waitFor([&](const SeenRequest& r) { return r.Path == "/api/report/update-status" && r.State == state; },
                 timeout);
}

bool SelfUpdateRig::waitForHelperReport(const std::string& state, milliseconds timeout) {
  return waitFor(
      [&](const SeenRequest& r) { return r.Path == "/api/report/update-status" && r.State == state && r.Rollback; },
      timeout);
}

std::vector<SeenRequest> SelfUpdateRig::seen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::vector<SeenRequest> SelfUpdateRig::reports() const {
  std::vector<SeenRequest> result;
  for (const SeenRequest& r : seen()) {
    // Idle reports are dropped before the comparison, so one that falls between two equal reports
    // doesn't keep them apart.
    if (r.Path != "/api/report/update-status" || r.State == "idle") continue;
    // The HTTP library may send a request again on a fresh connection.
    if (!result.empty() && result.back().State == r.State && result.back().Error == r.Error &&
        result.back().Rollback == r.Rollback && r.At - result.back().At < milliseconds(500)) {
      // The comparison is with the last report kept, not the last one received: equal reports at
      // 0, 300 and 600 ms give two entries, because 300 is dropped and 600 is measured from 0.
      continue;
    }
    result.push_back(r);
  }
  return result;
}

std::vector<std::string> SelfUpdateRig::reportStates() const {
  std::vector<std::string> states;
  for (const SeenRequest& r : reports()) states.push_back(r.State);
  return states;
}

std::vector<pid_t> SelfUpdateRig::startedPids() const {
  // Only the number at the end of the line is captured: "] [spawn] [pid=12] started pid=34" gives
  // 34, the new process, and not 12, the writer of the line.
  static const std::regex kStarted(R"(\] \[spawn\] \[pid=\d+\] started pid=(\d+)$)");
  std::vector<pid_t> pids;
  for (const std::string& line : linesWith(logPath(), "started pid=")) {
    std::smatch m;
    if (std::regex_search(line, m, kStarted)) pids.push_back(static_cast<pid_t>(std::stol(m[1])));
  }
  return pids;
}

std::optional<int> SelfUpdateRig::waitForChild(pid_t pid, milliseconds timeout) {
  const auto end = steady_clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t got = waitpid(pid, &ws, WNOHANG);
    // A successful wait reaps the child, so its status can be had only once. A child killed by
    // SIGKILL (9) gives 137.
    if (got == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    // Not (yet) our child while its parent runs; gone without our knowing
    // its status when it ended elsewhere.
    if (got < 0 && errno == ECHILD && kill(pid, 0) != 0 && errno == ESRCH) return std::nullopt;
    // The time is checked after the first waitpid, so even a zero timeout collects a child that
    // has already ended.
    if (steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

std::vector<pid_t> SelfUpdateRig::markedProcesses() const {
  std::vector<pid_t> pids;
  const std::string wanted = "TESSEL_E2E_MARK=" + mark_;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only the entries that are wholly a number: "self" converts to 0 and is passed over.
    if (pid <= 0 || *end != '\0') continue;
    // A zombie has no environment left: it is not running.
    std::ifstream environ("/proc/" + std::string(entry->d_name) + "/environ", std::ios::binary);
    std::string item;
    // The entries of environ are separated by NUL bytes. Comparing whole entries keeps a longer
    // value that merely begins with this mark from matching.
    while (std::getline(environ, item, '\0')) {
      if (item == wanted) {
        pids.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  closedir(proc);
  return pids;
}

std::vector<int> SelfUpdateRig::stopMarkedProcesses(milliseconds timeout) {
  std::vector<int> statuses;
  std::vector<pid_t> pids = markedProcesses();
  // All get the signal before the first wait, so they shut down side by side. The timeout then
  // applies to each process in turn, so the total wait can be longer than one timeout.
  for (pid_t pid : pids) kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    std::optional<int> status = waitForChild(pid, timeout);
    if (!status) {
      kill(pid, SIGKILL);
      status = waitForChild(pid, milliseconds(1000));
    }
    // A process that was not our child has no status to give, so the result can be shorter than
    // the list of processes.
    if (status) statuses.push_back(*status);
  }
  return statuses;
}

std::vector<std::string> linesWith(const std::string& path, const std::string& text) {
  std::vector<std::string> lines;
  // A file that cannot be opened gives no lines, so a log not yet written reads as empty.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

std::string fileBytes(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char block[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    // A read interrupted by a signal is tried again; end of file and other errors end the loop
    // with the bytes read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace tessel::testing
