// The platform word the agent names itself by in its reports to the hub: the
// operating system and processor architecture this build targets.
#pragma once

#include <string_view>

namespace tessel {

inline constexpr std::string_view kAgentPlatform = "linux/amd64";

}  // namespace tessel
