#include "runner/agent_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "support/fake_os.h"
#include "support/fake_wait_timer.h"

namespace tessel {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeWaitTimer;
using Mode = FakeWaitTimer::Mode;

Config testConfig() {
  Config cfg;
  cfg.HubURL = "https://hub.example.test/api/report";
  cfg.AgentName = "edge-01";
  cfg.AgentKey = "key-123";
  cfg.Version = "1.2.3";
  return cfg;
}

// The runner's controls never touch the machine; one fake serves every test.
testing::FakeOs fakeOs;

TEST(AgentRunnerTest, NewRunnerStartsQuiet) {
  FakeWaitTimer timer(Mode::kFireAtOnce);
  std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
  EXPECT_EQ(r->cfg.HubURL, "https://hub.example.test/api/report");
  runtimeSnapshot s = r->state->Snapshot();
  EXPECT_EQ(s.AgentName, "edge-01");
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(r->invokedBy, "");
  EXPECT_FALSE(r->IsPaused());
  EXPECT_FALSE(r->isStopped());
  EXPECT_FALSE(r->consumeUpdateNowRequest());
  EXPECT_FALSE(r->consumeInstallUpdateRequest());
  EXPECT_EQ(r->consumePendingClaimToken(), "");
  // No wake is pending: the wait goes to the timer.
  EXPECT_TRUE(r->wait(seconds(10)));
  EXPECT_EQ(timer.delays(), std::vector<nanoseconds>{seconds(10)});
}

// Each request is handed out exactly once, does not leak into the other
// requests, and wakes a waiting cycle so that the next heartbeat carries it.
TEST(AgentRunnerTest, RequestsAreOneShotAndWakeTheCycle) {
  struct Row {
    std::string name;
    std::function<void(agentRunner&)> produce;
  };
  const std::vector<Row> rows = {
      {"update now", [](agentRunner& r) { r.TriggerUpdateNow(); }},
      {"install update", [](agentRunner& r) { r.TriggerInstallUpdate(); }},
      {"link code", [](agentRunner& r) { r.SetPendingClaimToken("lc_0123456789abcdef"); }},
      {"link code twice keeps the last",
       [](agentRunner& r) {
         r.SetPendingClaimToken("lc_first0000000000");
         r.SetPendingClaimToken("lc_0123456789abcdef");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWaitTimer timer(Mode::kNeverFire);
    std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
    row.produce(*r);
    EXPECT_TRUE(r->wait(seconds(10)));  // ended by the wake; a never-firing timer would hang
    EXPECT_TRUE(timer.delays().empty());
    const bool wantUpdateNow = row.name == "update now";
    const bool wantInstall = row.name == "install update";
    const std::string wantToken = wantUpdateNow || wantInstall ? "" : "lc_0123456789abcdef";
    EXPECT_EQ(r->consumeUpdateNowRequest(), wantUpdateNow);
    EXPECT_EQ(r->consumeInstallUpdateRequest(), wantInstall);
    EXPECT_EQ(r->consumePendingClaimToken(), wantToken);
    EXPECT_FALSE(r->consumeUpdateNowRequest());
    EXPECT_FALSE(r->consumeInstallUpdateRequest());
    EXPECT_EQ(r->consumePendingClaimToken(), "");
  }
}

TEST(AgentRunnerTest, TogglePausedFlipsAndReportsTheNewState) {
  FakeWaitTimer timer;
  std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
  EXPECT_TRUE(r->TogglePaused());
  EXPECT_TRUE(r->IsPaused());
  EXPECT_FALSE(r->TogglePaused());
  EXPECT_FALSE(r->IsPaused());
}

TEST(AgentRunnerTest, WaitOutcomes) {
  struct Row {
    std::string name;
    std::function<void(agentRunner&)> before;
    std::function<bool(agentRunner&)> wait;
    bool want;
    std::vector<nanoseconds> wantTimer;  // delays that reached the timer
  };
  auto none = [](agentRunner&) {};
  auto waitFor = [](auto delay) { return [delay](agentRunner& r) { return r.wait(delay); }; };
  const std::vector<Row> rows = {
      {"timer fires", none, waitFor(std::chrono::milliseconds(250)), true, {std::chrono::milliseconds(250)}},
      {"zero waits one second", none, waitFor(seconds(0)), true, {seconds(1)}},
      {"negative waits one second", none, waitFor(seconds(-30)), true, {seconds(1)}},
      {"negative nanoseconds wait one second", none, waitFor(nanoseconds(-1)), true, {seconds(1)}},
      // seconds(INT64_MAX) overflows a plain conversion to nanoseconds and
      // would turn into a one-second wait.
      {"huge interval saturates", none, waitFor(seconds(INT64_MAX)), true, {nanoseconds::max()}},
      {"fractional seconds",
       none,
       waitFor(std::chrono::duration<double>(1.5)),
       true,
       {std::chrono::milliseconds(1500)}},
      {"after stop", [](agentRunner& r) { r.Stop(); }, waitFor(seconds(10)), false, {}},
      {"stop twice",
       [](agentRunner& r) {
         r.Stop();
         r.Stop();
       },
       waitFor(seconds(10)),
       false,
       {}},
      {"pending wake", [](agentRunner& r) { r.wakeUp(); }, waitFor(seconds(10)), true, {}},
      {"stop beats a pending wake",
       [](agentRunner& r) {
         r.wakeUp();
         r.Stop();
       },
       waitFor(seconds(10)),
       false,
       {}},
      {"at most one pending wake",
       [](agentRunner& r) {
         r.wakeUp();
         r.wakeUp();
       },
       [](agentRunner& r) { return r.wait(seconds(1)) && r.wait(seconds(7)); },
       true,
       {seconds(7)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeWaitTimer timer(Mode::kFireAtOnce);
    std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
    row.before(*r);
    EXPECT_EQ(row.wait(*r), row.want);
    EXPECT_EQ(timer.delays(), row.wantTimer);
  }
}

// Stop raised from several threads at once, while the cycle is blocked,
// ends the wait with false, and every later wait too.
TEST(AgentRunnerTest, StopFromManyThreadsEndsABlockedWait) {
  FakeWaitTimer timer(Mode::kNeverFire);
  std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
  bool result = true;
  std::thread cycle([&] { result = r->wait(seconds(10)); });
  ASSERT_TRUE(timer.awaitWaits(1));
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { r->Stop(); });
  for (std::thread& t : stoppers) t.join();
  cycle.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(r->isStopped());
  EXPECT_FALSE(r->wait(seconds(10)));
  EXPECT_EQ(timer.delays().size(), 1u);
}

// A request left by a front end while the cycle waits ends the wait, and the
// cycle's next iteration sees it; the wake is used up by that one wait.
TEST(AgentRunnerTest, FrontEndRequestWakesABlockedCycle) {
  FakeWaitTimer timer(Mode::kNeverFire);
  std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
  std::vector<bool> waits;
  bool sawRequest = false;
  std::thread cycle([&] {
    waits.push_back(r->wait(seconds(10)));
    sawRequest = r->consumeUpdateNowRequest();
    waits.push_back(r->wait(seconds(10)));  // blocks again until Stop
  });
  ASSERT_TRUE(timer.awaitWaits(1));
  r->TriggerUpdateNow();
  ASSERT_TRUE(timer.awaitWaits(2));
  r->Stop();
  cycle.join();
  EXPECT_EQ(waits, (std::vector<bool>{true, false}));
  EXPECT_TRUE(sawRequest);
}

// Producers and readers hammer every control while the cycle loops; under
// ThreadSanitizer this shows any field touched outside its lock. Each request
// is consumed at most as often as it was made.
TEST(AgentRunnerTest, ControlsAreSafeFromManyThreads) {
  FakeWaitTimer timer(Mode::kFireAtOnce);
  std::unique_ptr<agentRunner> r = newAgentRunner(testConfig(), fakeOs.os, timer);
  constexpr int kRounds = 500;
  int updates = 0, installs = 0, tokens = 0;
  std::thread cycle([&] {
    while (r->wait(seconds(1))) {
      if (r->IsPaused()) continue;
      updates += r->consumeUpdateNowRequest();
      installs += r->consumeInstallUpdateRequest();
      tokens += !r->consumePendingClaimToken().empty();
      r->state->setHeartbeatSuccess(std::chrono::system_clock::now());
    }
  });
  std::vector<std::thread> producers;
  producers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) r->TriggerUpdateNow();
  });
  producers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) r->TriggerInstallUpdate();
  });
  producers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) r->SetPendingClaimToken("lc_0123456789abcdef");
  });
  producers.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      r->TogglePaused();
      r->wakeUp();
      (void)r->state->Snapshot();
    }
  });
  for (std::thread& t : producers) t.join();
  r->Stop();
  cycle.join();
  EXPECT_LE(updates, kRounds);
  EXPECT_LE(installs, kRounds);
  EXPECT_LE(tokens, kRounds);
  // A request the cycle did not take is still there, once.
  EXPECT_GE(updates + r->consumeUpdateNowRequest(), 1);
  EXPECT_FALSE(r->consumeUpdateNowRequest());
}

}  // namespace
}  // namespace tessel
