// The development hub's console summaries of what agents send: agent texts
// made safe to print, byte counts and durations as people read them, and the
// figures of a metrics report on one line. Also the lookup of a member of a
// report body that the summaries and the hub's member checks share.
//
// Pure functions: any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace tessel::devhub {

// The most of one agent text shown on a line.
inline constexpr size_t kMaxShownBytes = 64;

// An agent's text made safe for a terminal: control characters and invalid
// UTF-8 become "?", and a text above kMaxShownBytes is cut
// (cleanShownText, base/text.h).
std::string cleanAgentText(std::string_view s);

// The member of body at path ("cpu/usage_percent"), or nullptr when it or a
// parent is missing or a parent is not an object.
const OrderedJson* bodyMember(const OrderedJson& body, std::string_view path);
// The member at path when it is a number.
std::optional<double> bodyNumber(const OrderedJson& body, std::string_view path);

// value with decimals digits after the point, then "%": "12.5%".
std::string percentText(double value, int decimals);
// "300 B", then one decimal and the largest binary unit up to PiB that keeps
// the figure at 1 or more: "1.5 KiB", "8.0 GiB".
std::string bytesText(double bytes);
// The two largest units, whole: "1d 2h", "3h 5m", "5m 0s"; a negative count
// is 0.
std::string durationText(double seconds);
// The figures a metrics report holds, in a fixed order and joined by ", ":
// "cpu 12.5%, mem 50.0% of 8.0 GiB, disk 25.0% of 100.0 GiB, net rx 1.5 KiB/s
// tx 300 B/s, up 1d 2h, agent cpu 0.2% rss 12.0 MiB"; a group with none of
// its figures is left out, and a body with none at all gives "no figures".
std::string metricsText(const OrderedJson& body);

}  // namespace tessel::devhub
