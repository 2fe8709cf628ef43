// Test rig for the heartbeat cycle: a scripted HTTPS test hub, fake machine
// seam, a wait timer that moves the fake clock, captured console streams and
// a private state directory (where the diagnostic log lands too).
//
// The cycle runs on the test's own thread. Every wait of the cycle advances
// the fake clock by the delay asked for and then calls the test's hook with
// the runner's lock released, so the hook may change the hub's script, press
// the runner's controls or stop it; run(n) stops after n waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "hub/http_client.h"
#include "runner/agent_runner.h"
#include "runner/console.h"
#include "runner/heartbeat_cycle.h"
#include "runner/wait_timer.h"
#include "support/fake_os.h"
#include "support/temp_dir.h"
#include "support/test_hub.h"

namespace tessel::testing {

// Advances the clock by each delay (a long delay by one day, so the fake
// clock cannot run off its range) and then runs the hook.
class SteppingTimer : public WaitTimer {
 public:
  explicit SteppingTimer(FakeClock& clock) : clock_(clock) {}
  // Called with the index of the wait (0 for the first) and its delay.
  std::function<void(size_t, std::chrono::nanoseconds)> onWait;

  void waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable&, std::chrono::nanoseconds delay,
               const std::function<bool()>&) override {
    const size_t index = delays_.size();
    delays_.push_back(delay);
    clock_.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min<std::chrono::nanoseconds>(delay, std::chrono::hours(24))));
    lock.unlock();
    if (onWait) onWait(index, delay);
    lock.lock();
  }
  // Only the cycle's own thread waits on this timer.
  const std::vector<std::chrono::nanoseconds>& delays() const { return delays_; }

 private:
  FakeClock& clock_;
  std::vector<std::chrono::nanoseconds> delays_;
};

class CycleRig {
 public:
  static constexpr const char* kToken = "s3cret-bearer-token-77";
  static constexpr const char* kAgentKey = "AGENT-KEY-0123456789";

  // The hub answers every heartbeat, metrics document and startup report
  // with 200 and "{}" unless the test scripts otherwise.
  CycleRig();
  ~CycleRig();

  TestHub& hub() { return *hub_; }
  FakeOs& fake() { return *fake_; }
  SteppingTimer& timer() { return timer_; }
  agentRunner& runner() { return *runner_; }
  const std::string& stateDir() const { return stateDir_.path(); }
  // The agent's executable: a file in a directory of the rig's, which an
  // update stages beside and whose staged copy, run with --version, says
  // it is fileVersion (set it to the version a test installs).
  std::string executable() const { return installDir_.file("skarvo-tessel"); }
  void setFileVersion(const std::string& version) { *fileVersion_ = version; }

  // The primary hub URL (host "localhost") with the given path.
  std::string url(const std::string& path) const { return hub_->url(path, "localhost"); }

  // The settings every rig starts from: agent "edge-01" v1.2.3
  // with the test token and key, 10-second interval, failover after 3.
  static Config baseConfig(const std::string& hubURL, const std::string& caCertFile);

  // Settings of the next runner; the environment is fake().env.
  Config cfg;
  cycleOptions options;
  // Called after each wait, before the next iteration (see SteppingTimer).
  std::function<void(size_t)> between;

  // Makes the runner (so tests can press its controls before the cycle
  // starts), if not made yet, with the stepping timer or the one given.
  agentRunner& makeRunner(WaitTimer* otherTimer = nullptr);
  // Runs the cycle until the stop signal; with the stepping timer, stops it
  // after `waits` waits (0: never).
  Error run(size_t waits);

  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }
  // Standard output after the banner, one entry per line, each with its
  // "[HH:MM:SS] " stamp checked and removed.
  std::vector<std::string> lines() const;
  // Only the heartbeat lines, without the "Tessel sent (v...) --> " lead.
  std::vector<std::string> heartbeats() const;
  std::string log() const;
  // Waits (up to 10 s) until the startup-report task has sent its report and
  // logged the outcome; false if it has not by then. Once it has been seen,
  // true at once (a test that rotates the log away calls it early).
  bool waitForStartupReport();

  // Paths of the hub requests in arrival order, the startup report left out
  // (it comes from its own thread at any moment).
  std::vector<std::string> paths() const;
  // The same, grouped by the iteration (between two stepping waits) that
  // made them. The HTTP library may send a request again on a fresh
  // connection when a reused one closes without a reply, so one iteration
  // can show the same path twice.
  std::vector<std::vector<std::string>> pathsByIteration() const;

 private:
  std::unique_ptr<TestHub> hub_;
  std::shared_ptr<FakeOs> fake_;
  ScopedTempDir stateDir_;
  ScopedTempDir installDir_;
  std::shared_ptr<std::string> fileVersion_ = std::make_shared<std::string>("2.0.0");
  SteppingTimer timer_;
  std::ostringstream out_;
  std::ostringstream err_;
  Console console_{out_, err_};
  std::unique_ptr<agentRunner> runner_;
  bool ran_ = false;
  bool startupReported_ = false;
  std::vector<size_t> marks_;  // hub request count at each stepping wait
};

// Fails the test when text holds a hub URL, the bearer token or the full agent key.
void expectNoSecrets(const std::string& what, const std::string& text, const TestHub& hub);

// A URL on 127.0.0.1 at a port where nothing listens.
std::string deadURL(const std::string& path);

}  // namespace tessel::testing
