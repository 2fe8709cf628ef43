// The platform word the agent names itself by in its reports to the hub: the
// operating system and processor architecture this build targets, as the
// compiler sees them, so that a build for another processor never reports
// the wrong one. A target missing from the table stops the build.
#pragma once

#include <string_view>

namespace tessel {

#if !defined(__linux__)
#error "no platform word for this operating system: add it to hub/platform.h"
#elif defined(__x86_64__) && !defined(__ILP32__)
inline constexpr std::string_view kAgentPlatform = "linux/amd64";
#elif defined(__aarch64__) && !defined(__ILP32__)
inline constexpr std::string_view kAgentPlatform = "linux/arm64";
#elif defined(__i386__)
inline constexpr std::string_view kAgentPlatform = "linux/386";
#elif defined(__arm__)
inline constexpr std::string_view kAgentPlatform = "linux/arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view kAgentPlatform = "linux/riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view kAgentPlatform = "linux/ppc64le";
#elif defined(__s390x__)
inline constexpr std::string_view kAgentPlatform = "linux/s390x";
#else
#error "no platform word for this processor: add it to hub/platform.h"
#endif

}  // namespace tessel
