// Heartbeat spread: each agent of a fleet heartbeats at its own phase of the
// interval, so that agents the hub answered all at once (after a stall, a
// restart behind a proxy that held their connections, or hosts that booted
// together) are spread again within one interval instead of beating as a herd
// for ever after.
//
// The phase is the agent key's FNV-1a 64-bit hash modulo the interval, in
// milliseconds: the same key keeps its phase across restarts and versions,
// and a hub-pushed interval gives a new phase by the same rule. Phases are
// counted on the wall clock from the Unix epoch, the one clock that agents on
// different hosts share (to within their time synchronisation); a monotonic
// clock starts anew with each boot and would not spread them. A step of the
// wall clock moves one wait at most within the bounds below.
//
// The wait after an iteration ends at the first instant of the agent's phase
// that lies at least half an interval after the iteration's end: never
// shorter than half an interval, shorter than one and a half. After a slow
// reply or a stall the agent is back on its phase with the next heartbeat.
// The first heartbeat of a run waits for the phase too (less than one
// interval).
//
// Pure functions; the caller reads the time through its clock seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tessel {

// FNV-1a, 64 bits, over the bytes of key. Phases depend on it: changing it
// moves every agent of a fleet at once.
uint64_t agentKeyHash(std::string_view key);

// The phase of agentKey in an interval of intervalSec seconds: the hash
// modulo the interval in milliseconds. Empty when the interval is below one
// second or longer than kMaxSpreadIntervalSec, where the caller waits the
// plain interval: spreading over years gains nothing and its arithmetic would
// have to guard against overflow.
inline constexpr int64_t kMaxSpreadIntervalSec = 366LL * 24 * 3600;
std::optional<std::chrono::milliseconds> heartbeatPhase(std::string_view agentKey, int64_t intervalSec);

// The wait from `end` (an iteration's end, wall clock) to the first instant
// at least half an interval later whose time since the epoch, modulo the
// interval, is phase. In [interval / 2, interval * 3 / 2). interval is
// positive, at most kMaxSpreadIntervalSec seconds, and phase lies in
// [0, interval).
std::chrono::nanoseconds waitForPhase(std::chrono::system_clock::time_point end, std::chrono::milliseconds interval,
                                      std::chrono::milliseconds phase);

// The wait from `now` to the next instant of phase (now itself included): in
// [0, interval). For the first heartbeat of a run.
std::chrono::nanoseconds waitForFirstPhase(std::chrono::system_clock::time_point now,
                                           std::chrono::milliseconds interval, std::chrono::milliseconds phase);

}  // namespace tessel
