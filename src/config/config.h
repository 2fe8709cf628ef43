// The agent's settings record and where it comes from: values fixed at build
// time, environment variables, an optional JSON file and facts about the host.
// loadConfig runs once per process, on the main thread, before anything else;
// the record is a plain value and every consumer gets its own copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/os.h"

namespace tessel {

// Prefix of the link codes that the hub issues ("lc_" then letters and digits).
inline constexpr std::string_view kClaimTokenPrefix = "lc_";

struct Config {
  std::string HubURL;
  std::string BackupHubURL;
  std::string SecretToken;
  std::string ClaimToken;
  std::string AgentName;
  std::string AgentKey;
  int64_t IntervalSec = 10;
  // Each heartbeat at the agent's own phase of the interval (a hash of its
  // key), so that a fleet stays spread after a hub stall (runner/heartbeat_spread.h).
  bool HeartbeatSpread = false;
  std::string Version;
  std::string UpdatePublicKey;
  bool AllowIPTargets = false;
  bool AllowHTTPTargets = false;
  bool AllowHTTPUpdateDownloads = false;
  // Accept updates on their digest alone when no update public key is set.
  // This trusts the hub (and whoever controls its name) to run code here.
  bool AllowUnsignedUpdates = false;
  // Accept an update whose version is lower than the running one (or cannot
  // be ordered against it).
  bool AllowUpdateDowngrade = false;
  std::string CACertFile;
  // An HTTP proxy for every request ("http://[user:password@]host:port"),
  // empty for none; hosts of NoProxy (a comma-separated list: names,
  // ".domain" suffixes, IP addresses, "*") are reached directly. See
  // config/proxy.h. ProxyURL may hold credentials: never show it as it is.
  std::string ProxyURL;
  std::string NoProxy;
  int64_t FailoverAfterFailures = 3;
  std::string RestartMode = "exec";
  std::string ServiceName;
  std::string ServiceWrapperPath;
  // Restart mode systemd: ask for the restart by writing this file (watched
  // by a root-owned unit that restarts the service) instead of running
  // systemctl, which an unprivileged agent may not do.
  std::string RestartRequestFile;
  // How long the update helper watches a newly installed agent before it
  // counts the update as done; at least 1.
  int64_t UpdateHealthWindowSec = 30;
  // How long the update helper stays after a successful update, watching for
  // the new version to crash (and rolling it back when it does); 0: not at
  // all.
  int64_t UpdateProbationSec = 600;
  // The most bytes an update download may bring; at least 1.
  int64_t UpdateMaxBytes = 268435456;
  bool TrayEnabled = true;
  bool TrayAllowUpdateNow = true;
};

// Placeholders that count as unset (compared trimmed, ignoring letter case),
// and the hub URL used when neither the environment, the file nor the build
// names one.
inline constexpr std::string_view kPlaceholderAgentName = "KORVA-WIN-01";
inline constexpr std::string_view kPlaceholderAgentKey = "KORVA-AGENT-KEY-01";
inline constexpr std::string_view kPlaceholderHubURL = "https://hub.skarvo.example/api/report";

// The four values fixed when the executable is built (base/build_info.h), as a
// record so that tests can stand in other values.
struct BuildSettings {
  std::string Version;
  std::string HubEndpoint;
  std::string SecretToken;
  std::string UpdatePublicKey;
};
BuildSettings builtInSettings();

// Loads the configuration. It fails on an unusable primary hub URL
// ("invalid KORVA_HUB_URL: ...") and on a list of update public keys that
// cannot be read ("invalid KORVA_AGENT_UPDATE_PUBLIC_KEY: key 2 of 3: ...",
// base/signature.h); the record must not be used then. A relative
// KORVA_AGENT_CONFIG_FILE is reported on standard error and an unusable backup
// URL on standard output; both are otherwise ignored. The file is read only
// when it is a regular file of at most kMaxConfigFileBytes; one that cannot be
// read or is not a JSON object changes nothing and is reported on standard
// error with the reason.
Result<Config> loadConfig(Os& os);
// What loadConfig noticed: where each setting's value came from, by its
// variable ("environment", "file", "build" or "default"), and each warning it
// gave, in order, without its "WARN: ".
// When loading failed for the hub URL, the settings as read (the URL as
// given) and why the URL was refused, so that the check can still report.
struct ConfigReport {
  std::map<std::string, std::string, std::less<>> Sources;
  std::vector<std::string> Warnings;
  std::optional<Config> Refused;
  std::string HubURLError;
};

// The same with the build values and the two console streams given. Every
// value that is not taken as given is told on err ("WARN: " and why, with the
// value used instead): a number that is not one, a flag that is neither yes
// nor no, a value below its range, a placeholder, a file member of the wrong
// type or unknown, an unknown restart mode, an unset hub URL. When report is
// given, it gets what the loader noticed.
Result<Config> loadConfig(Os& os, const BuildSettings& build, std::ostream& out, std::ostream& err,
                          ConfigReport* report = nullptr);

// One setting the loader reads: its environment variable and its member in
// the configuration file ("" when the file cannot set it), in the order the
// README lists them.
struct settingName {
  std::string_view Env;
  std::string_view Member;
};
const std::vector<settingName>& configSettings();
inline constexpr size_t kMaxConfigFileBytes = 1 << 20;

// The version and the word that names its source ("build ldflags",
// "env KORVA_AGENT_VERSION" or "default"). The build's version beats the
// environment.
std::pair<std::string, std::string> resolveVersionWithSource(const Env& env);
std::pair<std::string, std::string> resolveVersionWithSource(const Env& env, std::string_view builtVersion);
// KORVA_AGENT_UPDATE_PUBLIC_KEY, else the build's key; both trimmed.
std::string resolveUpdatePublicKey(const Env& env);
std::string resolveUpdatePublicKey(const Env& env, std::string_view builtKey);
// The host name, trimmed, else "KORVA-NODE".
std::string resolveDefaultAgentName(const Host& host);
// "HOST-" and the normalised host identifier, else the normalised default agent
// name, else "HOST-UNKNOWN".
std::string resolveDefaultAgentKey(const Host& host);
// Upper-case letters, digits and "-" ("_" becomes "-"); everything else is
// dropped, and so are leading and trailing "-".
std::string normalizeMachineID(std::string_view raw);
// "KORVA_INVOKED_BY" when set, else "service" for a named service, else "user".
std::string resolveInvokedBy(const Env& env, const Config& cfg);

// The integer rule: decimal with an optional sign, untrimmed, within signed 64
// bits; anything else (unset included) gives fallback.
int64_t getEnvInt(const Env& env, std::string_view key, int64_t fallback);
// The flag rule: lower-cased and trimmed; empty gives fallback, "1", "true",
// "yes" and "on" give true, any other text false.
bool getEnvBool(const Env& env, std::string_view key, bool fallback);

}  // namespace tessel
