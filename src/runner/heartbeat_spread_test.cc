#include "runner/heartbeat_spread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(nanoseconds sinceEpoch) { return system_clock::time_point(sinceEpoch); }

// The published FNV-1a 64 values: an agent upgraded to a build with another
// hash would move to another phase, and a whole fleet with it.
TEST(HeartbeatSpreadTest, KeyHashIsFnv1a64) {
  EXPECT_EQ(agentKeyHash(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(agentKeyHash("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(agentKeyHash("foobar"), 0x85944171f73967e8ULL);
  // Bytes above 0x7f count as unsigned: a sign-extended char would give another hash.
  EXPECT_EQ(agentKeyHash("\xff"), 0xaf64724c8602eb6eULL);
}

TEST(HeartbeatSpreadTest, PhaseIsTheHashModuloTheInterval) {
  struct Case {
    std::string key;
    int64_t intervalSec;
    std::optional<milliseconds> want;
  } cases[] = {
      {"AGENT-KEY-0123456789", 10, milliseconds(6084)},
      {"AGENT-KEY-0123456789", 45, milliseconds(21084)},
      {"", 10, milliseconds(6037)},
      {"", 30, milliseconds(16037)},
      {"a", 1, milliseconds(996)},
      // Outside the intervals it spreads over: the caller waits the plain interval.
      {"a", 0, std::nullopt},
      {"a", -10, std::nullopt},
      {"a", kMaxSpreadIntervalSec + 1, std::nullopt},
      {"a", INT64_MAX, std::nullopt},
      {"a", kMaxSpreadIntervalSec, milliseconds(0xaf63dc4c8601ec8cULL % (kMaxSpreadIntervalSec * 1000ULL))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatPhase(c.key, c.intervalSec), c.want) << "\"" << c.key << "\" " << c.intervalSec;
  }
}

TEST(HeartbeatSpreadTest, WaitEndsOnThePhaseAtLeastHalfAnIntervalLater) {
  constexpr int64_t kYear = kMaxSpreadIntervalSec * 1000;
  struct Case {
    int64_t phaseMs;
    nanoseconds end;  // since the epoch
    int64_t intervalMs;
    nanoseconds want;
  } cases[] = {
      // On the phase with a quick iteration: one interval, as without spread.
      {3000, seconds(993), 10000, seconds(10)},
      {0, seconds(1000), 10000, seconds(10)},
      // Half an interval exactly is allowed; a nanosecond later goes to the next phase.
      {3000, seconds(998), 10000, seconds(5)},
      {3000, seconds(998) + nanoseconds(1), 10000, seconds(15) - nanoseconds(1)},
      {3000, milliseconds(997999), 10000, milliseconds(5001)},
      // A late end (a slow reply, a stall): back on the phase.
      {3000, seconds(1000), 10000, seconds(13)},
      {3000, milliseconds(1004500), 10000, milliseconds(8500)},
      {0, seconds(1000) + nanoseconds(1), 10000, seconds(10) - nanoseconds(1)},
      // Other intervals, as a hub may push them.
      {29999, seconds(0), 30000, milliseconds(29999)},
      {21084, milliseconds(1740830426084), 45000, seconds(40)},
      {0, seconds(1740830400), kYear, nanoseconds(milliseconds(kYear - 1740830400000 % kYear))},
      // A wall clock before the epoch.
      {0, seconds(-1), 10000, seconds(11)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waitForPhase(at(c.end), milliseconds(c.intervalMs), milliseconds(c.phaseMs)), c.want)
        << "phase " << c.phaseMs << " ms, end " << c.end.count() << " ns, interval " << c.intervalMs << " ms";
  }
}

// Whatever the end, the wait is within [half, one and a half) intervals and
// ends on the phase.
TEST(HeartbeatSpreadTest, WaitStaysWithinItsBounds) {
  const milliseconds interval(10000), phase(6084);
  const nanoseconds start = seconds(1740830400);
  for (nanoseconds step(0); step < seconds(25); step += milliseconds(7) + nanoseconds(13)) {
    const nanoseconds wait = waitForPhase(at(start + step), interval, phase);
    ASSERT_GE(wait, interval / 2) << step.count();
    ASSERT_LT(wait, interval * 3 / 2) << step.count();
    ASSERT_EQ((start + step + wait) % interval, phase) << step.count();
  }
}

TEST(HeartbeatSpreadTest, FirstWaitIsTheNextInstantOfThePhase) {
  struct Case {
    nanoseconds now;
    nanoseconds want;
  } cases[] = {
      {milliseconds(1000500), milliseconds(2500)},
      {seconds(1003), nanoseconds(0)},
      {milliseconds(1003001), milliseconds(9999)},
      {seconds(-8), seconds(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waitForFirstPhase(at(c.now), milliseconds(10000), milliseconds(3000)), c.want) << c.now.count();
  }
}

}  // namespace
}  // namespace tessel
