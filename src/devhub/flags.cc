/*
 * Turns the development hub's command line into one DevHubFlags value, and holds its usage text
 * and version line. parseDevHubFlags first settles the command word, then walks the arguments
 * once, checking each flag against the command and its value against its limits. Rules between
 * flags and the default state directory come after the walk, because they need the whole line. The
 * first problem found is returned as an error, and no file is opened here. An empty string in the
 * result stands for "not given", and the later checks rely on that.
 */
#include "devhub/flags.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/number.h"
#include "base/path.h"
#include "base/text.h"

namespace tessel::devhub {
namespace {

// Both bounds are inclusive, and text that does not parse gets the same message as a number out of
// range, so the user sees the limits either way. With bounds 1 and 65535, "1" passes, while "0"
// and "none" are refused.
Result<int64_t> integerAtLeast(std::string_view flag, std::string_view text, int64_t least, int64_t most) {
  std::optional<int64_t> value = parseSigned(text);
  if (!value || *value < least || *value > most) {
    return newError(std::string(flag) + ": " + quote(text) + " is not a whole number from " + std::to_string(least) +
                    " to " + std::to_string(most));
  }
  return *value;
}

}  // namespace

// The limits and defaults are written out by hand, so a changed bound in parseDevHubFlags needs
// the same change here. The process test expects the text to begin with "usage: skarvo-devhub
// [flags]".
const char* const kDevHubUsage =
    "usage: skarvo-devhub [flags]                 serve agents on 127.0.0.1\n"
    "       skarvo-devhub keygen [--replace]      make the update signing key pair, print its public key\n"
    "       skarvo-devhub keygen --next [--replace]  the same for the next key pair (changing the key)\n"
    "       skarvo-devhub keygen --promote        make the next key pair the current one\n"
    "       skarvo-devhub sign FILE               print FILE's SHA-256 digest and the signature over it\n"
    "  --port N               port on 127.0.0.1 (default 8443)\n"
    "  --state-dir DIR        where the certificates and the update signing key are kept\n"
    "                         (default $XDG_STATE_HOME/skarvo-devhub, else $HOME/.local/state/skarvo-devhub)\n"
    "  --http                 serve plain HTTP instead of HTTPS (agents need KORVA_ALLOW_HTTP_TARGETS=true)\n"
    "  --token-file FILE      require the bearer token held in FILE (first line, trimmed)\n"
    "  --interval N           heartbeat interval pushed to agents, seconds (default 10, at least 10)\n"
    "  --metrics-interval N   metrics interval pushed to agents, seconds (default 60, at least 30)\n"
    "  --message TEXT         message pushed to agents with every heartbeat reply\n"
    "  --hub-url URL          hub URL pushed to agents (they move to it)\n"
    "  --env-file FILE        once listening, write the agent's settings to FILE as NAME=value lines\n"
    "  --update-version V     announce update V to every agent whose heartbeat names another version\n"
    "  --update-file FILE     the update: served by this hub, its digest signed with the key from keygen\n"
    "  --install-now          tell agents to install the update now (default: announce it only)\n"
    "  --unsigned-update      announce it without a signature (agents need\n"
    "                         KORVA_AGENT_ALLOW_UNSIGNED_UPDATES=true)\n"
    "  --signing-key WHICH    sign the update (or sign's FILE) with the current key (default) or the next\n"
    "  --max-connections N    connections served at once, a thread each (default 64)\n"
    "  --stall-seconds S      on SIGUSR1, hold every request for S seconds, then answer them all (default 0:\n"
    "                         no stalls)\n"
    "  --replace              keygen: replace an existing key pair (agents then need the new public key)\n"
    "  -h, --help, help       show this text\n"
    "  --version, version     show the version of skarvo-devhub\n";

// A build version that is empty or only blanks gives "skarvo-devhub 0.0.0-dev". The line end is
// part of the result.
std::string devHubVersionLine(std::string_view builtVersion) {
  std::string_view version = trimSpace(builtVersion);
  return "skarvo-devhub " + std::string(version.empty() ? "0.0.0-dev" : version) + "\n";
}

// args starts after the program name. A flag given twice keeps its last value, since each one
// simply overwrites its field.
Result<DevHubFlags> parseDevHubFlags(const std::vector<std::string>& args, const Env& env) {
  using Command = DevHubFlags::Command;
  // Which has to start out as kServe: with empty args nothing below sets it, and args[0] is read
  // for any other command.
  DevHubFlags flags;
  // "help" and "version" are the whole command line, as their flags would
  // be after a command word.
  if (!args.empty() && (args[0] == "help" || args[0] == "version")) {
    if (args.size() > 1) return newError(args[0] + " takes nothing after it, not " + quote(args[1]));
    (args[0] == "help" ? flags.Help : flags.Version) = true;
    return flags;
  }
  size_t first = 0;
  // A command word counts only in first place. In "--http keygen" the second word is looked up as
  // a flag and refused as unknown.
  if (!args.empty() && (args[0] == "keygen" || args[0] == "sign")) {
    flags.Which = args[0] == "keygen" ? Command::kKeygen : Command::kSign;
    first = 1;
  }
  const std::string command = flags.Which == Command::kServe ? "" : args[0];
  for (size_t i = first; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument without a leading dash is the file; a second one falls through and is
    // refused as an unknown flag. In "sign --state-dir /s app" the file is "app", because the flag
    // has already consumed "/s".
    if (flags.Which == Command::kSign && flags.SignFile.empty() && !arg.empty() && arg.front() != '-') {
      flags.SignFile = arg;
      continue;
    }
    // Only the first "=" splits, so "--message=a=b" gives the value "a=b". "--message=" gives an
    // empty value, which differs from having none: then the next argument is taken.
    std::string name(arg.substr(0, arg.find('=')));
    std::optional<std::string> inlineValue;
    if (name.size() < arg.size()) inlineValue = std::string(arg.substr(name.size() + 1));

    // These four groups decide which command may use a flag. A name in none of them is unknown, so
    // a new flag has to be entered here as well as handled below.
    const bool common = name == "--state-dir" || name == "--help" || name == "-h" || name == "--version";
    const bool keygenOnly = name == "--replace" || name == "--next" || name == "--promote";
    const bool signing = name == "--signing-key";
    const bool serveOnly = name == "--port" || name == "--http" || name == "--token-file" || name == "--interval" ||
                           name == "--metrics-interval" || name == "--message" || name == "--hub-url" ||
                           name == "--env-file" || name == "--update-version" || name == "--update-file" ||
                           name == "--install-now" || name == "--unsigned-update" || name == "--max-connections" ||
                           name == "--stall-seconds";
    if (!common && !keygenOnly && !serveOnly && !signing) return newError("unknown flag " + quote(arg));
    if (signing && flags.Which == Command::kKeygen) return newError(name + " is not a flag of keygen");
    if (keygenOnly && flags.Which != Command::kKeygen) return newError(name + " is only for keygen");
    if (serveOnly && flags.Which != Command::kServe) return newError(name + " is not a flag of " + command);

    if (name == "--http" || name == "--help" || name == "-h" || name == "--version" || name == "--install-now" ||
        name == "--unsigned-update" || name == "--replace" || name == "--next" || name == "--promote") {
      if (inlineValue) return newError(name + " takes no value");
      // The last arm takes whatever is left, here --help and -h. A flag added to the condition
      // above without an arm of its own would set Help.
      bool& set = name == "--http"              ? flags.PlainHTTP
                  : name == "--install-now"     ? flags.InstallNow
                  : name == "--unsigned-update" ? flags.UnsignedUpdate
                  : name == "--replace"         ? flags.ReplaceKey
                  : name == "--next"            ? flags.NextKey
                  : name == "--promote"         ? flags.PromoteKey
                  : name == "--version"         ? flags.Version
                                                : flags.Help;
      set = true;
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      // Advancing i keeps the loop from reading the value as a flag. The value is taken as it
      // stands, even with a leading dash: "--message --http" sets the message to "--http".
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
    } else if (name == "--max-connections" || name == "--stall-seconds") {
      const bool connections = name == "--max-connections";
      Result<int64_t> n = integerAtLeast(name, value, connections ? 1 : 0, connections ? 100000 : 3600);
      if (!n) return n.error();
      (connections ? flags.MaxConnections : flags.StallSeconds) = *n;
    } else if (name == "--state-dir") {
      // The empty test comes first because front() on an empty string is undefined.
      if (value.empty() || value.front() != '/') return newError("--state-dir: " + quote(value) + " is not absolute");
      flags.StateDir = cleanPath(value);
    } else if (name == "--token-file") {
      flags.TokenFile = value;
    } else if (name == "--env-file") {
      if (value.empty() || value.front() != '/') return newError("--env-file: " + quote(value) + " is not absolute");
      flags.EnvFile = value;
    } else if (name == "--update-version") {
      // The agent trims the announced version and then compares it exactly
      // with its own: blanks around it would have it announced forever.
      if (value.empty() || trimSpace(value) != value) {
        return newError("--update-version: " + quote(value) + " is empty or has blanks around it");
      }
      flags.UpdateVersion = value;
    } else if (name == "--update-file") {
      // An empty name would look like a missing flag to the pairing check after the loop.
      if (value.empty()) return newError("--update-file: empty");
      flags.UpdateFile = value;
    } else if (name == "--signing-key") {
      if (value != "current" && value != "next") {
        return newError("--signing-key: " + quote(value) + " is neither current nor next");
      }
      flags.SigningKey = value == "next" ? KeySlot::kNext : KeySlot::kCurrent;
    } else if (name == "--message") {
      flags.Settings.Message = value;
    } else {
      // Only --hub-url is left at this point. A new flag that takes a value needs its own branch
      // above, or its value would land in HubURL.
      flags.Settings.HubURL = value;
    }
  }
  // Help and version skip the checks between flags, but not those inside the loop: "--help
  // --update-version 2" shows the help, while "--help --port none" is an error.
  if (flags.Help || flags.Version) return flags;

  if (flags.Which == Command::kSign && flags.SignFile.empty()) return newError("sign needs a FILE");
  if (flags.PromoteKey && (flags.NextKey || flags.ReplaceKey)) {
    return newError("--promote goes alone, without --next or --replace");
  }
  // Only serving needs an update here, since sign uses the key on its FILE. Naming "current"
  // without an update passes, as it equals the default.
  if (flags.SigningKey == KeySlot::kNext && flags.Which == Command::kServe &&
      (flags.UpdateFile.empty() || flags.UnsignedUpdate)) {
    return newError("--signing-key needs a signed update (--update-version and --update-file)");
  }
  // Refuses exactly one of the two. After this, an empty UpdateVersion also means there is no
  // update file, which the next check builds on.
  if (flags.UpdateVersion.empty() != flags.UpdateFile.empty()) {
    return newError("--update-version and --update-file go together");
  }
  if (flags.UpdateVersion.empty() && (flags.InstallNow || flags.UnsignedUpdate)) {
    return newError(std::string(flags.InstallNow ? "--install-now" : "--unsigned-update") +
                    " needs --update-version and --update-file");
  }

  // Plain HTTP needs no certificates, and an unsigned update no key.
  bool needsState =
      flags.Which != Command::kServe || !flags.PlainHTTP || (!flags.UpdateFile.empty() && !flags.UnsignedUpdate);
  // A relative XDG_STATE_HOME is passed over in favour of HOME. With only HOME=/home/dev set, the
  // result is /home/dev/.local/state/skarvo-devhub.
  if (flags.StateDir.empty()) {
    std::string xdg = env.get("XDG_STATE_HOME");
    std::string home = env.get("HOME");
    if (!xdg.empty() && xdg.front() == '/') {
      flags.StateDir = joinPath(xdg, "skarvo-devhub");
    } else if (!home.empty() && home.front() == '/') {
      flags.StateDir = joinPath(home, ".local/state/skarvo-devhub");
    } else if (needsState) {
      // Without needsState the directory may stay empty, so code using StateDir has to expect that
      // for a plain HTTP hub with no signed update.
      return newError("no state directory: set HOME or XDG_STATE_HOME, or give --state-dir");
    }
  }
  return flags;
}

}  // namespace tessel::devhub
