/*
 * Wires a test HTTPS hub, the fake machine and a runner together, runs the real heartbeat cycle on
 * them and turns what came out into lists a test can compare. The constructor starts the hub
 * before it builds the settings, because the URL and CA file come from it. run() drives the cycle
 * on the calling thread, and its wait hook notes how many requests the hub has seen, which later
 * lets requests be sorted by iteration. The destructor lets the startup task finish, then checks
 * the captured streams and the log for secrets.
 */
#include "support/cycle_rig.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "diag/log.h"
#include "support/log_messages.h"
#include "support/loopback_port.h"

namespace tessel::testing {
namespace {

// The detached startup-report task logs through the runner's Os and may still
// be finishing when a test ends; the fakes stay alive for the whole run.
std::mutex keptMu;
// Callers hold keptMu. The vector is never deleted, so static destruction at exit cannot take a
// fake away from a task still using it.
std::vector<std::shared_ptr<FakeOs>>& keptFakes() {
  static auto* kept = new std::vector<std::shared_ptr<FakeOs>>();
  return *kept;
}

// A final newline adds no empty entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

Config CycleRig::baseConfig(const std::string& hubURL, const std::string& caCertFile) {
  Config cfg;
  cfg.HubURL = hubURL;
  cfg.SecretToken = kToken;
  cfg.AgentName = "edge-01";
  cfg.AgentKey = kAgentKey;
  cfg.Version = "1.2.3";
  cfg.CACertFile = caCertFile;
  cfg.IntervalSec = 10;
  cfg.FailoverAfterFailures = 3;
  return cfg;
}

// timer_ keeps a reference to the fake's clock, so fake_ must stay declared before timer_.
CycleRig::CycleRig() : fake_(std::make_shared<FakeOs>()), timer_(fake_->clock) {
  {
    std::lock_guard<std::mutex> lock(keptMu);
    keptFakes().push_back(fake_);
  }
  // Runs once per process; each later rig checks the stored result again.
  static bool httpReady = !initHTTP();
  EXPECT_TRUE(httpReady);
  Result<std::unique_ptr<TestHub>> started = TestHub::start();
  // On failure hub_ stays null, which the destructor tests before its checks.
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return;
  }
  hub_ = std::move(*started);
  hub_->setDefault("/api/report", HubReply::json("{}"));
  hub_->setDefault("/api/report/metrics", HubReply::json("{}"));
  hub_->setDefault("/api/report/startup", HubReply::json("{}"));
  fake_->env.set("KORVA_AGENT_STATE_DIR", stateDir_.path());
  installDir_.write("skarvo-tessel", "the running agent");
  ::chmod(executable().c_str(), 0755);
  fake_->host.executable = executable();
  // The answer shares fileVersion_ by pointer, so a later setFileVersion() changes it, and it
  // stays valid in the kept fake after the rig is gone.
  fake_->processes.onRun(executable() + ".staged", [version = fileVersion_](const std::vector<std::string>&) {
    commandRun out;
    out.Status = 0;
    out.Output = "skarvo-tessel " + *version + " (source: build ldflags)\n";
    return Result<commandRun>(out);
  });

  cfg = baseConfig(url("/api/report"), hub_->caCertFile());
  options.console = &console_;
  options.hubTimeout = std::chrono::seconds(5);
  options.updateTimeout = std::chrono::seconds(5);
}

bool CycleRig::waitForStartupReport() {
  if (startupReported_) return true;
  // The task logs its outcome after the client has its connection back; a
  // rotation may have moved that line to the older generation since.
  hub_->waitForRequests("/api/report/startup", 1, std::chrono::seconds(10));
  // Polls in real time, since the task runs on a real thread that the fake clock does not pace.
  for (int i = 0; i < 1000; ++i) {
    if ((readWholeFile(stateDir_.file(kLogOlderFileName)) + log()).find("] [startup] ") != std::string::npos) {
      startupReported_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

CycleRig::~CycleRig() {
  if (hub_ == nullptr) return;
  // Let the startup task finish, so that it does not run into the next test.
  if (ran_) waitForStartupReport();
  // These run after the wait above, so the startup task's log line is covered too.
  expectNoSecrets("standard output", out(), *hub_);
  expectNoSecrets("standard error", err(), *hub_);
  expectNoSecrets("diagnostic log", log(), *hub_);
  EXPECT_THAT(garbledRedactions(log()), ::testing::IsEmpty());
}

// The first call decides the timer; once the runner exists, otherTimer is ignored.
agentRunner& CycleRig::makeRunner(WaitTimer* otherTimer) {
  if (runner_ == nullptr) runner_ = newAgentRunner(cfg, fake_->os, otherTimer != nullptr ? *otherTimer : timer_);
  return *runner_;
}

Error CycleRig::run(size_t waits) {
  agentRunner& r = makeRunner();
  ran_ = true;
  // Fires only if the runner uses timer_; with another timer, waits has no effect and marks_ stays
  // empty.
  timer_.onWait = [this, &r, waits](size_t index, std::chrono::nanoseconds) {
    marks_.push_back(hub_->requests().size());
    // With waits = 3, between runs after waits 0 and 1, and wait 2 stops the runner without
    // calling it. The index counts over the timer's whole life, not per run.
    if (waits != 0 && index + 1 >= waits) {
      r.Stop();
      return;
    }
    if (between) between(index);
  };
  Error err = runHeartbeatCycle(r, options);
  if (err) ran_ = false;  // it failed at its start: no startup task to wait for
  return err;
}

std::vector<std::string> CycleRig::lines() const {
  std::string text = out();
  // The banner ends with an empty line.
  if (size_t end = text.find("\n\n"); end != std::string::npos) text = text.substr(end + 2);
  static const std::regex kStamp(R"(^\[\d\d:\d\d:\d\d\] )");
  std::vector<std::string> result;
  for (const std::string& line : splitLines(text)) {
    EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    // The stamp, as in "[12:00:00] ", is 11 characters. A line without one fails the test but is
    // still returned.
    result.push_back(line.size() >= 11 ? line.substr(11) : line);
  }
  return result;
}

std::vector<std::string> CycleRig::heartbeats() const {
  // Built from cfg as it is now, so a Version changed after the run would match nothing.
  const std::string lead = "Tessel sent (v" + cfg.Version + ") --> ";
  std::vector<std::string> result;
  for (const std::string& line : lines()) {
    if (line.rfind(lead, 0) == 0) result.push_back(line.substr(lead.size()));
  }
  return result;
}

std::string CycleRig::log() const { return readWholeFile(stateDir_.file(kLogFileName)); }

std::vector<std::string> CycleRig::paths() const {
  std::vector<std::string> result;
  for (const HubRequest& request : hub_->requests()) {
    if (request.Path != "/api/report/startup") result.push_back(request.Path);
  }
  return result;
}

// marks_ holds running totals: with marks 2 and 5 and six requests, requests 0-1 fall in group 0,
// 2-4 in group 1 and 5 in group 2. Equal marks leave an empty group, so group numbers still match
// iterations.
std::vector<std::vector<std::string>> CycleRig::pathsByIteration() const {
  std::vector<HubRequest> requests = hub_->requests();
  std::vector<std::vector<std::string>> result(marks_.size() + 1);
  size_t iteration = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    while (iteration < marks_.size() && i >= marks_[iteration]) ++iteration;
    // Startup reports are dropped only here, after the index was compared, because the marks count
    // them too.
    if (requests[i].Path != "/api/report/startup") result[iteration].push_back(requests[i].Path);
  }
  if (result.back().empty()) result.pop_back();  // nothing after the last wait
  return result;
}

void expectNoSecrets(const std::string& what, const std::string& text, const TestHub& hub) {
  // The port with its colon also catches an address printed without its scheme.
  const std::string port = ":" + std::to_string(hub.port());
  for (const std::string& secret : {std::string("https://"), std::string("http://"), port,
                                    std::string(CycleRig::kToken), std::string(CycleRig::kAgentKey)}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << what << " shows " << secret << ":\n" << text;
  }
}

std::string deadURL(const std::string& path) {
  int port = freeLoopbackPort();
  // Keeps port 0 out of the URL when freeLoopbackPort() gives 0.
  if (port == 0) port = 1;
  return "https://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace tessel::testing
