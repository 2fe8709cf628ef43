#include "runner/heartbeat_spread.h"

#include "base/text.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// The least r >= 0 with r = a (mod m), m > 0; a may be negative (a wall
// clock before the epoch).
int64_t floorMod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// Time since the epoch at nanosecond resolution, as the clock keeps it. With
// intervals of at most kMaxSpreadIntervalSec, it plus one and a half
// intervals stays inside 64 bits for as long as the clock itself does.
int64_t epochNanos(system_clock::time_point t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

uint64_t agentKeyHash(std::string_view key) { return fnv1a64(key); }

std::optional<milliseconds> heartbeatPhase(std::string_view agentKey, int64_t intervalSec) {
  if (intervalSec < 1 || intervalSec > kMaxSpreadIntervalSec) return std::nullopt;
  const uint64_t intervalMs = static_cast<uint64_t>(intervalSec) * 1000;
  return milliseconds(static_cast<int64_t>(agentKeyHash(agentKey) % intervalMs));
}

nanoseconds waitForPhase(system_clock::time_point end, milliseconds interval, milliseconds phase) {
  const int64_t period = std::chrono::duration_cast<nanoseconds>(interval).count();
  const int64_t half = period / 2;
  // From the earliest allowed instant on to the next one of the phase.
  const int64_t earliest = epochNanos(end) + half;
  const int64_t toPhase = floorMod(std::chrono::duration_cast<nanoseconds>(phase).count() - earliest, period);
  return nanoseconds(half + toPhase);
}

nanoseconds waitForFirstPhase(system_clock::time_point now, milliseconds interval, milliseconds phase) {
  const int64_t period = std::chrono::duration_cast<nanoseconds>(interval).count();
  return nanoseconds(floorMod(std::chrono::duration_cast<nanoseconds>(phase).count() - epochNanos(now), period));
}

}  // namespace tessel
