/*
 * Builds the agent's configuration in layers: host and build defaults, then environment variables,
 * then the members of an optional JSON file, which win over both. The version stands apart, since
 * the build's own value comes first and the file's is ignored. loadConfig runs the layers in that
 * order, then replaces placeholders, checks ranges and normalizes the URLs, so those checks see
 * the final values. Most bad values lead to a warning and a usable setting, but a refused main hub
 * URL, proxy URL or list of update keys makes loading fail. Along the way it notes the source of
 * each setting, which the warnings use to name the variable or file member at fault.
 */
#include "config/config.h"

#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/build_info.h"
#include "base/format.h"
#include "base/json.h"
#include "base/number.h"
#include "base/path.h"
#include "base/signature.h"
#include "base/text.h"
#include "config/endpoint_url.h"
#include "config/proxy.h"

namespace tessel {
namespace {

constexpr int64_t kDefaultIntervalSec = 10;
constexpr int64_t kDefaultMetricsSec = 60;
constexpr int64_t kMinMetricsSec = 30;
constexpr int64_t kMinIntervalSec = 10;
constexpr int64_t kDefaultFailoverAfterFailures = 3;
constexpr int64_t kDefaultUpdateHealthWindowSec = 30;
constexpr int64_t kDefaultUpdateProbationSec = 600;
// 256 shifted left by 20 is 268435456 bytes, or 256 MiB.
constexpr int64_t kDefaultUpdateMaxBytes = int64_t{256} << 20;
constexpr std::string_view kDefaultRestartMode = "exec";
constexpr std::string_view kFallbackAgentName = "KORVA-NODE";

// The variable trimmed; blank counts as unset.
std::string envTrimmed(const Env& env, std::string_view key, std::string_view fallback) {
  std::string value(trimSpace(env.get(key)));
  return value.empty() ? std::string(fallback) : value;
}

// Compares trimmed and ignoring letter case. The Kelvin sign folds to "k" in
// Unicode; the placeholders hold a K, so it is treated as one.
bool isPlaceholder(std::string_view value, std::string_view placeholder) {
  std::string text(trimSpace(value));
  static constexpr std::string_view kKelvin = "\u212A";
  // The sign takes three bytes in UTF-8 and its replacement one, so the search resumes at at + 1,
  // just past the new K. equalFoldASCII needs this step because it compares lengths first and
  // folds ASCII letters alone.
  for (size_t at = text.find(kKelvin); at != std::string::npos; at = text.find(kKelvin, at + 1)) {
    text.replace(at, kKelvin.size(), "K");
  }
  return equalFoldASCII(text, placeholder);
}

// Applies the file's members; false when the content is not one JSON object
// (then nothing is applied). Members of the wrong type are skipped; observe
// hears of each member's fate.
bool applyConfigFile(std::string_view content, Config& cfg, const JsonFields::Observer& observe) {
  Result<OrderedJson> doc = parseJSON(content, JsonDocument::kWhole);
  if (!doc || !doc->is_object()) return false;
  JsonFields fields;
  // Each name is tied to the field it fills. cfg already holds the environment's values at this
  // point, so a member that is applied overwrites them.
  fields.text("hub_url", &cfg.HubURL)
      .text("backup_hub_url", &cfg.BackupHubURL)
      .text("secret_token", &cfg.SecretToken)
      .text("claim_token", &cfg.ClaimToken)
      .text("agent_name", &cfg.AgentName)
      .text("agent_key", &cfg.AgentKey)
      .int64("interval_sec", &cfg.IntervalSec)
      .flag("heartbeat_spread", &cfg.HeartbeatSpread)
      .text("version", &cfg.Version)  // accepted; the resolved version replaces it
      .text("update_public_key", &cfg.UpdatePublicKey)
      .flag("allow_ip_targets", &cfg.AllowIPTargets)
      .flag("allow_http_targets", &cfg.AllowHTTPTargets)
      .flag("allow_http_update_downloads", &cfg.AllowHTTPUpdateDownloads)
      .flag("allow_unsigned_updates", &cfg.AllowUnsignedUpdates)
      .flag("allow_update_downgrade", &cfg.AllowUpdateDowngrade)
      .text("ca_cert_file", &cfg.CACertFile)
      .text("proxy_url", &cfg.ProxyURL)
      .text("no_proxy", &cfg.NoProxy)
      .int64("failover_after_failures", &cfg.FailoverAfterFailures)
      .text("restart_mode", &cfg.RestartMode)
      .text("service_name", &cfg.ServiceName)
      .text("service_wrapper_path", &cfg.ServiceWrapperPath)
      .text("restart_request_file", &cfg.RestartRequestFile)
      .int64("update_health_seconds", &cfg.UpdateHealthWindowSec)
      .int64("update_probation_seconds", &cfg.UpdateProbationSec)
      .int64("update_max_bytes", &cfg.UpdateMaxBytes)
      .flag("tray_enabled", &cfg.TrayEnabled)
      .flag("tray_allow_update_now", &cfg.TrayAllowUpdateNow);
  // Only a non-object fails a skipping decode, and that was ruled out above.
  ignoreError(fields.decode(*doc, WrongType::kSkip, observe));
  // True means that the file was a JSON object, not that its members were all accepted; the caller
  // learns about those through observe.
  return true;
}

// Why the file at path (cleaned, absolute) cannot be read, in the reader's
// own words without the path it puts in front: "no such file or directory",
// "is a directory", "not a regular file", "larger than N bytes".
std::string unreadableReason(const Error& err, const std::string& path) {
  std::string text = err.message();
  for (const std::string& prefix : {"open " + path + ": ", "read " + path + ": "}) {
    // rfind with position 0 tests whether the text begins with the prefix. At most one prefix is
    // removed, and a message with neither is kept whole.
    if (text.rfind(prefix, 0) == 0) {
      text.erase(0, prefix.size());
      break;
    }
  }
  // System error texts begin with a capital; ours are lower-case phrases.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

BuildSettings builtInSettings() {
  return BuildSettings{std::string(buildVersion), std::string(buildHubEndpoint), std::string(buildSecretToken),
                       std::string(buildUpdatePublicKey)};
}

int64_t getEnvInt(const Env& env, std::string_view key, int64_t fallback) {
  // A value that parseSigned refuses gives the fallback silently; the integer rule inside
  // loadConfig warns about it as well.
  return parseSigned(env.get(key), PlusSign::kAllowed).value_or(fallback);
}

bool getEnvBool(const Env& env, std::string_view key, bool fallback) {
  std::string text(trimSpace(toLowerASCII(env.get(key))));
  if (text.empty()) return fallback;
  // Once the variable holds a word, fallback no longer counts: "maybe" gives false even where
  // fallback is true.
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::pair<std::string, std::string> resolveVersionWithSource(const Env& env) {
  return resolveVersionWithSource(env, buildVersion);
}

std::pair<std::string, std::string> resolveVersionWithSource(const Env& env, std::string_view builtVersion) {
  // The build's version comes before the environment, the reverse of the other settings, so a
  // variable cannot rename a build that carries a version. loadConfig matches on the source texts
  // returned here, so change both together.
  if (std::string v(trimSpace(builtVersion)); !v.empty()) return {v, "build ldflags"};
  if (std::string v(trimSpace(env.get("KORVA_AGENT_VERSION"))); !v.empty()) return {v, "env KORVA_AGENT_VERSION"};
  return {"0.0.0-dev", "default"};
}

std::string resolveUpdatePublicKey(const Env& env) { return resolveUpdatePublicKey(env, buildUpdatePublicKey); }

std::string resolveUpdatePublicKey(const Env& env, std::string_view builtKey) {
  // Here the environment comes first, and the built-in key serves when the variable is unset or
  // blank.
  return envTrimmed(env, "KORVA_AGENT_UPDATE_PUBLIC_KEY", trimSpace(builtKey));
}

std::string resolveDefaultAgentName(const Host& host) {
  std::string name(trimSpace(host.hostname()));
  return name.empty() ? std::string(kFallbackAgentName) : name;
}

// Tries the host's identifier, then its name, and normalizes either, so "web_01" gives
// "HOST-WEB-01". A blank host name becomes "HOST-KORVA-NODE" by way of the fallback name, so
// "HOST-UNKNOWN" is left for a name without a single ASCII letter or digit.
std::string resolveDefaultAgentKey(const Host& host) {
  if (Result<std::string> id = host.hostIdentifier(); id) {
    if (std::string normalized = normalizeMachineID(*id); !normalized.empty()) return "HOST-" + normalized;
  }
  if (std::string normalized = normalizeMachineID(resolveDefaultAgentName(host)); !normalized.empty()) {
    return "HOST-" + normalized;
  }
  return "HOST-UNKNOWN";
}

// Keeps ASCII letters in upper case, digits and dashes, turns underscores into dashes and drops
// the rest. "{ab_12-}" first becomes "AB-12-" and then, with the outer dashes cut, "AB-12". Dashes
// inside are not merged: "a--b" gives "A--B".
std::string normalizeMachineID(std::string_view raw) {
  std::string out;
  // Bytes outside ASCII belong to characters that are dropped anyway.
  for (char c : trimSpace(raw)) {
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (c == '-' || c == '_') {
      out += '-';
    }
  }
  size_t first = out.find_first_not_of('-');
  // Nothing but dashes, or nothing at all, counts as no identifier, and the empty result sends
  // resolveDefaultAgentKey on to its next choice. Past this line a character other than a dash
  // exists, so find_last_not_of below finds one too.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string resolveInvokedBy(const Env& env, const Config& cfg) {
  // An explicit variable wins; otherwise a service name that is not blank is taken as the sign of
  // running as a service.
  if (std::string by(trimSpace(env.get("KORVA_INVOKED_BY"))); !by.empty()) return by;
  return isBlank(cfg.ServiceName) ? "user" : "service";
}

// Pairs each variable with its member in the file; an empty member marks a setting that the file
// cannot supply. loadConfig uses the table to seed the sources, to credit applied members and to
// word warnings. A new file setting therefore needs a row here, an entry in applyConfigFile with
// the same member name, and a line in loadConfig that reads its variable.
const std::vector<settingName>& configSettings() {
  static const std::vector<settingName> kSettings = {
      {"KORVA_HUB_URL", "hub_url"},
      {"KORVA_BACKUP_HUB_URL", "backup_hub_url"},
      {"KORVA_AGENT_TOKEN", "secret_token"},
      {"KORVA_CLAIM_TOKEN", "claim_token"},
      {"KORVA_AGENT_NAME", "agent_name"},
      {"KORVA_AGENT_KEY", "agent_key"},
      {"KORVA_HEARTBEAT_SECONDS", "interval_sec"},
      {"KORVA_HEARTBEAT_SPREAD", "heartbeat_spread"},
      {"KORVA_AGENT_VERSION", ""},
      {"KORVA_AGENT_UPDATE_PUBLIC_KEY", "update_public_key"},
      {"KORVA_ALLOW_IP_TARGETS", "allow_ip_targets"},
      {"KORVA_ALLOW_HTTP_TARGETS", "allow_http_targets"},
      {"KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS", "allow_http_update_downloads"},
      {"KORVA_AGENT_ALLOW_UNSIGNED_UPDATES", "allow_unsigned_updates"},
      {"KORVA_AGENT_CA_CERT_FILE", "ca_cert_file"},
      {"KORVA_AGENT_PROXY_URL", "proxy_url"},
      {"KORVA_AGENT_NO_PROXY", "no_proxy"},
      {"KORVA_FAILOVER_AFTER_FAILURES", "failover_after_failures"},
      {"KORVA_AGENT_RESTART_MODE", "restart_mode"},
      {"KORVA_AGENT_SERVICE_NAME", "service_name"},
      {"KORVA_AGENT_SERVICE_WRAPPER_PATH", "service_wrapper_path"},
      {"KORVA_AGENT_RESTART_REQUEST_FILE", "restart_request_file"},
      {"KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE", "allow_update_downgrade"},
      {"KORVA_AGENT_UPDATE_HEALTH_SECONDS", "update_health_seconds"},
      {"KORVA_AGENT_UPDATE_PROBATION_SECONDS", "update_probation_seconds"},
      {"KORVA_AGENT_UPDATE_MAX_BYTES", "update_max_bytes"},
      {"KORVA_AGENT_TRAY_ENABLED", "tray_enabled"},
      {"KORVA_AGENT_TRAY_ALLOW_UPDATE_NOW", "tray_allow_update_now"},
      {"KORVA_AGENT_CONFIG_FILE", ""},
      {"KORVA_INVOKED_BY", ""},
      {"KORVA_METRICS_SECONDS", ""},
      {"KORVA_AGENT_STATE_DIR", ""},
  };
  // The vector is built on the first call and lives until the process exits, so callers may keep
  // the reference.
  return kSettings;
}

Result<Config> loadConfig(Os& os) { return loadConfig(os, builtInSettings(), std::cout, std::cerr); }

// The streams are passed in: a rejected backup URL is told on out, the other warnings on err.
// report may be null; when given, it is written on success and when the main hub URL is refused.
Result<Config> loadConfig(Os& os, const BuildSettings& build, std::ostream& out, std::ostream& err,
                          ConfigReport* report) {
  const Env& env = os.env;
  // Both host defaults are worked out up front because they serve twice: as fallbacks for unset
  // variables, and later in place of a blank or placeholder value from any layer.
  std::string defaultName = resolveDefaultAgentName(os.host);
  std::string defaultKey = resolveDefaultAgentKey(os.host);
  ConfigReport notes;
  // Where each setting's value came from, by its variable; the last layer
  // that set it wins, as the values do.
  auto from = [&notes](std::string_view name, std::string_view source) {
    notes.Sources[std::string(name)] = std::string(source);
  };
  // Printed at once and also kept, so that the report carries the same text as the console.
  auto warn = [&notes, &err](const std::string& text) {
    err << "WARN: " << text << "\n";
    notes.Warnings.push_back(text);
  };
  // Every setting starts as "default", which is why the readers below record a source just when a
  // value comes from somewhere else.
  for (const settingName& s : configSettings()) from(s.Env, "default");
  const std::string memberOfFile = " of KORVA_AGENT_CONFIG_FILE";
  // Who set a setting, for a warning about its value.
  auto origin = [&notes, &memberOfFile](std::string_view name) {
    for (const settingName& s : configSettings()) {
      // Looks at the source as it stands now, so it must be called before a replaced value has its
      // source set back to "default". For an agent name from the file it gives the member
      // "agent_name"; for any other source it gives the variable's name.
      if (s.Env == name && notes.Sources[std::string(name)] == "file") {
        return "member \"" + std::string(s.Member) + "\"" + memberOfFile;
      }
    }
    return std::string(name);
  };
  // Keeps the value byte for byte, and blanks alone count as set, hiding the fallback. The later
  // checks trim where they need to.
  auto untrimmed = [&](std::string_view name, std::string_view fallback, std::string_view fallbackSource) {
    std::string value = env.get(name);
    if (!value.empty()) {
      from(name, "environment");
      return value;
    }
    // An empty fallback supplies nothing, so the source stays "default": a build without a token
    // is not named as the token's source.
    if (!fallback.empty()) from(name, fallbackSource);
    return std::string(fallback);
  };
  // As above, but the value loses its outer white space, and a blank variable counts as unset and
  // lets the fallback through.
  auto trimmed = [&](std::string_view name, std::string_view fallback, std::string_view fallbackSource) {
    std::string value(trimSpace(env.get(name)));
    if (!value.empty()) {
      from(name, "environment");
      return value;
    }
    if (!fallback.empty()) from(name, fallbackSource);
    return std::string(fallback);
  };
  // The integer rule, telling when a value set is not a number.
  auto integer = [&](std::string_view name, int64_t fallback) {
    std::string value = env.get(name);
    if (value.empty()) return fallback;
    std::optional<int64_t> n = parseSigned(value, PlusSign::kAllowed);
    // Not a number means the fallback and a warning: "ten" for the heartbeat gives 10. Range is
    // left to atLeast further down, because the file may still replace the value.
    if (!n) {
      warn(std::string(name) + " " + quote(value) + " is not a whole number — using " + std::to_string(fallback));
      return fallback;
    }
    from(name, "environment");
    return *n;
  };
  // The flag rule, telling when a value set is neither yes nor no.
  auto flag = [&](std::string_view name, bool fallback) {
    std::string value = env.get(name);
    std::string word(trimSpace(toLowerASCII(value)));
    if (word.empty()) return fallback;
    // Recorded even for a word that is not recognised, since the false that results still comes
    // from the variable and not from the fallback.
    from(name, "environment");
    const bool yes = word == "1" || word == "true" || word == "yes" || word == "on";
    if (!yes && word != "0" && word != "false" && word != "no" && word != "off") {
      warn(std::string(name) + " " + quote(value) +
           " is not a flag (1, true, yes, on or 0, false, no, off) — using false");
    }
    return yes;
  };

  Config cfg;
  // Without a built-in hub the placeholder stands in and its source remains "default"; the check
  // after normalization then warns that no hub is set.
  const bool builtHubSet = !build.HubEndpoint.empty();
  std::string builtHub = builtHubSet ? build.HubEndpoint : std::string(kPlaceholderHubURL);
  cfg.HubURL = untrimmed("KORVA_HUB_URL", builtHub, builtHubSet ? "build" : "default");
  cfg.BackupHubURL = untrimmed("KORVA_BACKUP_HUB_URL", "", "");
  cfg.SecretToken = untrimmed("KORVA_AGENT_TOKEN", build.SecretToken, "build");
  cfg.ClaimToken = trimmed("KORVA_CLAIM_TOKEN", "", "");
  cfg.AgentName = untrimmed("KORVA_AGENT_NAME", defaultName, "default");
  cfg.AgentKey = untrimmed("KORVA_AGENT_KEY", defaultKey, "default");
  cfg.IntervalSec = integer("KORVA_HEARTBEAT_SECONDS", kDefaultIntervalSec);
  cfg.HeartbeatSpread = flag("KORVA_HEARTBEAT_SPREAD", false);
  cfg.UpdatePublicKey = trimmed("KORVA_AGENT_UPDATE_PUBLIC_KEY", trimSpace(build.UpdatePublicKey), "build");
  cfg.AllowIPTargets = flag("KORVA_ALLOW_IP_TARGETS", false);
  cfg.AllowHTTPTargets = flag("KORVA_ALLOW_HTTP_TARGETS", false);
  cfg.AllowHTTPUpdateDownloads = flag("KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS", false);
  cfg.AllowUnsignedUpdates = flag("KORVA_AGENT_ALLOW_UNSIGNED_UPDATES", false);
  cfg.AllowUpdateDowngrade = flag("KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE", false);
  cfg.CACertFile = trimmed("KORVA_AGENT_CA_CERT_FILE", "", "");
  cfg.ProxyURL = trimmed("KORVA_AGENT_PROXY_URL", "", "");
  cfg.NoProxy = trimmed("KORVA_AGENT_NO_PROXY", "", "");
  cfg.FailoverAfterFailures = integer("KORVA_FAILOVER_AFTER_FAILURES", kDefaultFailoverAfterFailures);
  cfg.RestartMode = toLowerASCII(trimmed("KORVA_AGENT_RESTART_MODE", kDefaultRestartMode, "default"));
  cfg.ServiceName = trimmed("KORVA_AGENT_SERVICE_NAME", "", "");
  cfg.ServiceWrapperPath = trimmed("KORVA_AGENT_SERVICE_WRAPPER_PATH", "", "");
  cfg.RestartRequestFile = trimmed("KORVA_AGENT_RESTART_REQUEST_FILE", "", "");
  cfg.UpdateHealthWindowSec = integer("KORVA_AGENT_UPDATE_HEALTH_SECONDS", kDefaultUpdateHealthWindowSec);
  cfg.UpdateProbationSec = integer("KORVA_AGENT_UPDATE_PROBATION_SECONDS", kDefaultUpdateProbationSec);
  cfg.UpdateMaxBytes = integer("KORVA_AGENT_UPDATE_MAX_BYTES", kDefaultUpdateMaxBytes);
  cfg.TrayEnabled = flag("KORVA_AGENT_TRAY_ENABLED", true);
  cfg.TrayAllowUpdateNow = flag("KORVA_AGENT_TRAY_ALLOW_UPDATE_NOW", true);
  // Read where they are used; checked here so that a bad value is told at
  // start-up like the others.
  for (const char* name : {"KORVA_AGENT_CONFIG_FILE", "KORVA_INVOKED_BY", "KORVA_AGENT_STATE_DIR"}) {
    if (!trimSpace(env.get(name)).empty()) from(name, "environment");
  }
  // The number is checked and dropped, and nothing goes into cfg: 20 brings a warning that names
  // 30.
  if (int64_t metrics = integer("KORVA_METRICS_SECONDS", kDefaultMetricsSec); metrics < kMinMetricsSec) {
    warn("KORVA_METRICS_SECONDS " + std::to_string(metrics) + " is below " + std::to_string(kMinMetricsSec) +
         " — using " + std::to_string(kMinMetricsSec));
  }

  // Read after all the variables, so a member of the file overrides the variable for the same
  // setting.
  if (std::string file = env.get("KORVA_AGENT_CONFIG_FILE"); !file.empty()) {
    std::string cleaned = cleanPath(file);
    // A relative path is turned down with a warning rather than resolved against the working
    // directory, and loading goes on without the file.
    if (cleaned.front() != '/') {
      warn("KORVA_AGENT_CONFIG_FILE " + quote(file) + " is not an absolute path — ignoring");
    } else {
      // The settings stay as they are, but the user who pointed us at the
      // file learns that it did not count, and which members did not.
      std::vector<std::string> skipped;
      // Called while the file is being applied. Complaints are collected rather than printed, so
      // they come out after the decoding is done; accepted members have their source changed to
      // "file".
      auto observe = [&](const std::string& member, JsonFields::MemberFate fate) {
        // Tested before the fate, because applyConfigFile accepts this member as text and it would
        // otherwise pass as applied.
        if (equalFoldASCII(member, "version")) {
          skipped.push_back("member " + quote(member) + memberOfFile +
                            " is ignored — the version comes from the build or KORVA_AGENT_VERSION");
          return;
        }
        switch (fate) {
          case JsonFields::MemberFate::kApplied:
            for (const settingName& s : configSettings()) {
              // Member names are matched without regard to letter case. Rows with an empty member
              // belong to settings without a file member and are passed over.
              if (!s.Member.empty() && equalFoldASCII(member, s.Member)) from(s.Env, "file");
            }
            break;
          case JsonFields::MemberFate::kWrongType:
            skipped.push_back("member " + quote(member) + memberOfFile + " has the wrong type — ignored");
            break;
          case JsonFields::MemberFate::kUnknown:
            skipped.push_back("member " + quote(member) + memberOfFile + " is not a setting — ignored");
            break;
          // A null member is neither credited to the file nor warned about.
          case JsonFields::MemberFate::kNull:
            break;
        }
      };
      std::string reason;
      // An unreadable file and one that is not a JSON object end alike: no member is applied, the
      // reason is told once, and the values from the variables stand.
      if (Result<std::string> content = readRegularFileOrError(cleaned, kMaxConfigFileBytes); !content) {
        reason = unreadableReason(content.error(), cleaned);
      } else if (!applyConfigFile(*content, cfg, observe)) {
        reason = "not a JSON object";
      }
      if (!reason.empty()) {
        warn("KORVA_AGENT_CONFIG_FILE " + quote(file) + " not used: " + reason);
      }
      for (const std::string& text : skipped) warn(text);
    }
  }

  // Has to follow the file, whose "version" member was written into cfg.Version and is replaced
  // here.
  auto [version, versionSource] = resolveVersionWithSource(env, build.Version);
  cfg.Version = version;
  // Reduces the detailed source to the words used for the other settings: "env
  // KORVA_AGENT_VERSION" becomes "environment" and "build ldflags" becomes "build".
  from("KORVA_AGENT_VERSION", versionSource == "default"         ? "default"
                              : versionSource.starts_with("env") ? "environment"
                                                                 : "build");
  // A blank name is replaced silently, a placeholder with a warning. The warning comes first
  // because origin reads the source that is reset below.
  if (isBlank(cfg.AgentName) || isPlaceholder(cfg.AgentName, kPlaceholderAgentName)) {
    if (!isBlank(cfg.AgentName)) {
      warn("agent name " + quote(cfg.AgentName) + " (" + origin("KORVA_AGENT_NAME") + ") is the placeholder — using " +
           quote(defaultName));
    }
    cfg.AgentName = defaultName;
    from("KORVA_AGENT_NAME", "default");
  }
  if (isBlank(cfg.AgentKey) || isPlaceholder(cfg.AgentKey, kPlaceholderAgentKey)) {
    if (!isBlank(cfg.AgentKey)) {
      // Names where the key was set but does not print its value, unlike the warning for the agent
      // name.
      warn("agent key (" + origin("KORVA_AGENT_KEY") + ") is the placeholder — using the host's own key");
    }
    cfg.AgentKey = defaultKey;
    from("KORVA_AGENT_KEY", "default");
  }
  // Values out of range: the nearest allowed one, or the default where below
  // the range is a mistake rather than a wish.
  auto atLeast = [&](std::string_view name, int64_t& value, int64_t minimum, int64_t replacement,
                     std::string_view what) {
    // Minimum and replacement are separate: a heartbeat of 5 is raised to its minimum of 10, while
    // 0 failures before failover becomes the default 3, not the minimum 1. The recorded source
    // stays that of the rejected value.
    if (value >= minimum) return;
    warn(std::string(what) + " " + std::to_string(value) + " (" + origin(name) + ") is below " +
         std::to_string(minimum) + " — using " + std::to_string(replacement));
    value = replacement;
  };
  atLeast("KORVA_HEARTBEAT_SECONDS", cfg.IntervalSec, kMinIntervalSec, kMinIntervalSec, "heartbeat interval");
  atLeast("KORVA_FAILOVER_AFTER_FAILURES", cfg.FailoverAfterFailures, 1, kDefaultFailoverAfterFailures,
          "failover after failures");
  atLeast("KORVA_AGENT_UPDATE_HEALTH_SECONDS", cfg.UpdateHealthWindowSec, 1, kDefaultUpdateHealthWindowSec,
          "update health window");
  // The minimum is 0 here, so a probation of zero seconds is kept and -1 becomes 600.
  atLeast("KORVA_AGENT_UPDATE_PROBATION_SECONDS", cfg.UpdateProbationSec, 0, kDefaultUpdateProbationSec,
          "update probation");
  atLeast("KORVA_AGENT_UPDATE_MAX_BYTES", cfg.UpdateMaxBytes, 1, kDefaultUpdateMaxBytes, "update size limit");
  // The environment's reader already replaces a blank mode, but the file can still set an empty
  // one.
  if (cfg.RestartMode.empty()) cfg.RestartMode = kDefaultRestartMode;
  // Trimmed and lower-cased in a copy for the comparison; cfg.RestartMode keeps its text. An
  // unknown mode brings a warning and does not stop the start.
  if (std::string mode = toLowerASCII(trimSpace(cfg.RestartMode));
      mode != "exec" && mode != "systemd" && mode != "nssm" && mode != "winsw") {
    warn("restart mode " + quote(cfg.RestartMode) + " (" + origin("KORVA_AGENT_RESTART_MODE") +
         ") is not one of exec, systemd, nssm, winsw — an update could not restart the agent");
  }

  // A list of update keys is new to its setting, so a bad key in it stops the
  // start, where it is cheap to mend, rather than an update much later. One
  // key is read only when an update is checked, as it always was.
  if (isUpdatePublicKeyList(cfg.UpdatePublicKey)) {
    // Decoded just to find out whether each key is good; the keys are dropped and cfg keeps the
    // text.
    if (Result<std::vector<Ed25519PublicKey>> keys = decodeUpdatePublicKeys(cfg.UpdatePublicKey); !keys) {
      return wrap("invalid KORVA_AGENT_UPDATE_PUBLIC_KEY", keys.error());
    }
  }

  // Both flags can come from the file, so this has to wait until it has been applied.
  Result<std::string> hub = normalizeEndpointURL(cfg.HubURL, cfg.AllowIPTargets, cfg.AllowHTTPTargets);
  if (!hub) {
    Error refused = wrap("invalid KORVA_HUB_URL", hub.error());
    if (report != nullptr) {
      // The error is built before cfg is moved away. cfg.HubURL has not been overwritten yet, so
      // the report's copy shows the refused URL as it was given.
      notes.HubURLError = refused.message();
      notes.Refused = std::move(cfg);
      *report = std::move(notes);
    }
    return refused;
  }
  cfg.HubURL = std::move(*hub);
  // Compared after normalization, so a placeholder that someone set explicitly gets the same
  // warning as one that came from the default.
  if (cfg.HubURL == kPlaceholderHubURL) {
    warn("KORVA_HUB_URL is not set — heartbeats go to the placeholder " + std::string(kPlaceholderHubURL) +
         ", which no hub answers");
  }

  // A proxy that cannot be used stops the agent as a bad hub URL does: going
  // around it would reach out in a way the operator ruled out.
  cfg.ProxyURL = std::string(trimSpace(cfg.ProxyURL));
  if (!cfg.ProxyURL.empty()) {
    // Parsed for its verdict alone; the trimmed text stays in cfg.
    if (Result<proxySetting> proxy = parseProxyURL(cfg.ProxyURL); !proxy) {
      return wrap("invalid KORVA_AGENT_PROXY_URL", proxy.error());
    }
  }
  // The variable was trimmed when it was read, but a value from the file arrives as written.
  cfg.NoProxy = std::string(trimSpace(cfg.NoProxy));
  std::vector<std::string> refused;
  // The parsed list is discarded, as this call is made for the entries it turns down. Each brings
  // a warning and none stops the start.
  static_cast<void>(parseNoProxyList(cfg.NoProxy, &refused));
  for (const std::string& entry : refused) {
    warn("no-proxy entry " + quote(entry) + " (" + origin("KORVA_AGENT_NO_PROXY") +
         ") is not a host name, .domain suffix, IP address or * — ignored");
  }
  if (!cfg.NoProxy.empty() && cfg.ProxyURL.empty()) {
    warn("KORVA_AGENT_NO_PROXY is set but KORVA_AGENT_PROXY_URL is not — every request goes directly anyway");
  }

  // A backup is optional, so a refused one is cleared and loading goes on, where a refused main
  // hub URL ends it. It passes through the same rules for IP and HTTP targets.
  if (isBlank(cfg.BackupHubURL)) {
    cfg.BackupHubURL.clear();
  } else if (Result<std::string> backup =
                 normalizeEndpointURL(cfg.BackupHubURL, cfg.AllowIPTargets, cfg.AllowHTTPTargets);
             backup) {
    cfg.BackupHubURL = std::move(*backup);
  } else {
    // Goes to out without the "WARN: " prefix, so warn is bypassed and the text is added to the
    // notes by hand.
    out << "⚠ backup URL ignored: " << backup.error().message() << "\n";
    notes.Warnings.push_back("backup URL ignored: " + backup.error().message());
    cfg.BackupHubURL.clear();
  }
  // Done last, because the helpers above hold references to notes and must not be used once it has
  // been moved from.
  if (report != nullptr) *report = std::move(notes);
  return cfg;
}

}  // namespace tessel
