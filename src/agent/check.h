// The check command ("skarvo-tessel check"): what an operator runs to learn
// whether the agent, as configured, can work. It prints every effective
// setting with where it came from (secrets masked), every warning of the
// configuration, where the diagnostic log and the link state go and whether
// they can be written, then tries the primary and the backup hub once each:
// name resolution, a TCP connection, TLS with the configured roots, and one
// request that changes nothing on the hub. That request is a POST of an
// empty JSON object to the heartbeat URL, with the token: it carries no agent
// key, so a hub checks the token and the path and then refuses it (400)
// without recording anything. Each failed step gets a hint for the usual
// causes. No heartbeat, claim or report is sent.
#pragma once

#include <chrono>
#include <ostream>

#include "base/os.h"
#include "config/config.h"

namespace tessel {

// The time limit of each hub's steps together.
inline constexpr std::chrono::seconds kCheckTimeout{10};

// Gives 0 when everything the agent needs works (the primary hub takes the
// token at that path; the state directory is writable), 1 otherwise. A
// backup hub that fails is shown, but the agent runs without it.
int runCheck(Os& os, const Config& cfg, const ConfigReport& report, std::ostream& out,
             std::chrono::milliseconds timeout = kCheckTimeout);

}  // namespace tessel
