// Values fixed when the executable is built (CMake cache variables
// TESSEL_BUILD_*). Each may be empty.
//
// They live in one small generated unit (build_info.cc.in) so that a build
// with other values recompiles only that unit. The executable
// skarvo-tessel-next links its own copy, made with another version, in place
// of the one in tessel_build_info.
#pragma once

#include <string_view>

namespace tessel {

extern const std::string_view buildVersion;
extern const std::string_view buildHubEndpoint;
extern const std::string_view buildSecretToken;
extern const std::string_view buildUpdatePublicKey;

}  // namespace tessel
