/*
 * Turns a parsed report body into one line of text. metricsText looks its figures up by path
 * through bodyNumber, which relies on bodyMember, and hands those found to the percent, byte and
 * duration formatters. A missing or mistyped figure arrives as an empty optional, so such a report
 * gives a shorter line and not an error.
 */
#include "devhub/summaries.h"

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/text.h"

namespace tessel::devhub {
namespace {

std::string format(const char* fmt, double value) {
  char buffer[64];
  // snprintf stops at 63 characters and a null, so a huge value loses its tail and cannot overrun
  // the buffer.
  std::snprintf(buffer, sizeof buffer, fmt, value);
  return buffer;
}

}  // namespace

std::string cleanAgentText(std::string_view s) { return cleanShownText(s, kMaxShownBytes); }

// The pointer given back points into body, so it is good only while body lives and is not changed.
const OrderedJson* bodyMember(const OrderedJson& body, std::string_view path) {
  const OrderedJson* at = &body;
  // One name is taken per round: "cpu/usage_percent" finds "cpu", then "usage_percent" inside it.
  // An empty path gives body itself.
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string name(path.substr(0, slash));
    if (!at->is_object()) return nullptr;
    auto it = at->find(name);
    if (it == at->end()) return nullptr;
    at = &*it;
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return at;
}

std::optional<double> bodyNumber(const OrderedJson& body, std::string_view path) {
  const OrderedJson* v = bodyMember(body, path);
  // Integers pass as well as fractions. Converting one near 2^64 can round it up to exactly 2^64,
  // which durationText has to allow for.
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string percentText(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f%%", decimals, value);
  return buffer;
}

std::string bytesText(double bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  // The second condition stops at the last unit, so kUnits is not overrun. 1536 is divided once,
  // giving 1.5 and "KiB".
  while (bytes >= 1024 && unit + 1 < std::size(kUnits)) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? format("%.0f", bytes) + " B" : format("%.1f", bytes) + " " + kUnits[unit];
}

std::string durationText(double seconds) {
  // A report may hold any number: converting one outside uint64_t (2^64 and
  // above) is undefined, so the count stops at the largest.
  constexpr double kBeyondLargest = 18446744073709551616.0;  // 2^64
  uint64_t s = 0;
  // NaN fails both comparisons and leaves s at 0.
  if (seconds >= kBeyondLargest) {
    s = UINT64_MAX;
  } else if (seconds > 0) {
    s = static_cast<uint64_t>(seconds);
  }
  // For 93600 seconds, days is 1 and the 7200 left over make 2 hours: "1d 2h".
  uint64_t days = s / 86400, hours = s % 86400 / 3600, minutes = s % 3600 / 60;
  if (days > 0) return std::to_string(days) + "d " + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m " + std::to_string(s % 60) + "s";
}

std::string metricsText(const OrderedJson& body) {
  std::vector<std::string> parts;
  if (auto cpu = bodyNumber(body, "cpu/usage_percent")) parts.push_back("cpu " + percentText(*cpu, 1));
  for (std::string_view group : {"memory", "disk"}) {
    std::string g(group);
    auto percent = bodyNumber(body, g + "/used_percent");
    auto total = bodyNumber(body, g + "/total_bytes");
    if (!percent && !total) continue;
    std::string part = g == "memory" ? "mem" : g;
    if (percent) part += " " + percentText(*percent, 1);
    if (total) part += " of " + bytesText(*total);
    parts.push_back(part);
  }
  auto rx = bodyNumber(body, "network/rx_bytes_per_sec");
  auto tx = bodyNumber(body, "network/tx_bytes_per_sec");
  // One direction is enough to show the pair; the absent one prints as "0 B/s".
  if (rx || tx) {
    parts.push_back("net rx " + bytesText(rx.value_or(0)) + "/s tx " + bytesText(tx.value_or(0)) + "/s");
  }
  if (auto up = bodyNumber(body, "host/uptime_seconds")) parts.push_back("up " + durationText(*up));
  auto rss = bodyNumber(body, "agent/process_rss_bytes");
  auto agentCpu = bodyNumber(body, "agent/process_cpu_percent");
  if (rss || agentCpu) {
    std::string part = "agent";
    if (agentCpu) part += " cpu " + percentText(*agentCpu, 1);
    if (rss) part += " rss " + bytesText(*rss);
    parts.push_back(part);
  }
  if (parts.empty()) return "no figures";
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace tessel::devhub
