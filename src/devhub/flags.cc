#include "devhub/flags.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/number.h"
#include "base/path.h"

namespace tessel::devhub {
namespace {

Result<int64_t> integerAtLeast(std::string_view flag, std::string_view text, int64_t least, int64_t most) {
  std::optional<int64_t> value = parseSigned(text);
  if (!value || *value < least || *value > most) {
    return newError(std::string(flag) + ": " + quote(text) + " is not a whole number from " + std::to_string(least) +
                    " to " + std::to_string(most));
  }
  return *value;
}

}  // namespace

const char* const kDevHubUsage =
    "usage: skarvo-devhub [flags]\n"
    "  --port N               port on 127.0.0.1 (default 8443)\n"
    "  --state-dir DIR        where the certificates are kept (default $XDG_STATE_HOME/skarvo-devhub,\n"
    "                         else $HOME/.local/state/skarvo-devhub)\n"
    "  --http                 serve plain HTTP instead of HTTPS (agents need KORVA_ALLOW_HTTP_TARGETS=true)\n"
    "  --token-file FILE      require the bearer token held in FILE (first line, trimmed)\n"
    "  --interval N           heartbeat interval pushed to agents, seconds (default 10, at least 10)\n"
    "  --metrics-interval N   metrics interval pushed to agents, seconds (default 60, at least 30)\n"
    "  --message TEXT         message pushed to agents with every heartbeat reply\n"
    "  --hub-url URL          hub URL pushed to agents (they move to it)\n"
    "  --env-file FILE        once listening, write the agent's settings to FILE as NAME=value lines\n"
    "  -h, --help             show this text\n";

Result<DevHubFlags> parseDevHubFlags(const std::vector<std::string>& args, const Env& env) {
  DevHubFlags flags;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string name(arg.substr(0, arg.find('=')));
    std::optional<std::string> inlineValue;
    if (name.size() < arg.size()) inlineValue = std::string(arg.substr(name.size() + 1));

    if (name == "--http" || name == "--help" || name == "-h") {
      if (inlineValue) return newError(name + " takes no value");
      (name == "--http" ? flags.PlainHTTP : flags.Help) = true;
      continue;
    }
    if (name != "--port" && name != "--state-dir" && name != "--token-file" && name != "--interval" &&
        name != "--metrics-interval" && name != "--message" && name != "--hub-url" && name != "--env-file") {
      return newError("unknown flag " + quote(arg));
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return newError(name + " needs a value");
    }

    if (name == "--port") {
      Result<int64_t> port = integerAtLeast(name, value, 1, 65535);
      if (!port) return port.error();
      flags.Port = static_cast<int>(*port);
    } else if (name == "--interval" || name == "--metrics-interval") {
      // The agent ignores smaller values; refusing them here saves a puzzled look.
      bool heartbeat = name == "--interval";
      Result<int64_t> seconds = integerAtLeast(name, value, heartbeat ? 10 : 30, 86400);
      if (!seconds) return seconds.error();
      (heartbeat ? flags.Settings.CheckIntervalSeconds : flags.Settings.MetricsIntervalSeconds) = *seconds;
    } else if (name == "--state-dir") {
      if (value.empty() || value.front() != '/') return newError("--state-dir: " + quote(value) + " is not absolute");
      flags.StateDir = cleanPath(value);
    } else if (name == "--token-file") {
      flags.TokenFile = value;
    } else if (name == "--env-file") {
      if (value.empty() || value.front() != '/') return newError("--env-file: " + quote(value) + " is not absolute");
      flags.EnvFile = value;
    } else if (name == "--message") {
      flags.Settings.Message = value;
    } else {
      flags.Settings.HubURL = value;
    }
  }

  if (flags.StateDir.empty()) {
    std::string xdg = env.get("XDG_STATE_HOME");
    std::string home = env.get("HOME");
    if (!xdg.empty() && xdg.front() == '/') {
      flags.StateDir = joinPath(xdg, "skarvo-devhub");
    } else if (!home.empty() && home.front() == '/') {
      flags.StateDir = joinPath(home, ".local/state/skarvo-devhub");
    } else if (!flags.PlainHTTP) {
      return newError("no state directory: set HOME or XDG_STATE_HOME, or give --state-dir");
    }
  }
  return flags;
}

}  // namespace tessel::devhub
