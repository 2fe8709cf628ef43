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
#include "base/text.h"
#include "config/endpoint_url.h"

namespace tessel {
namespace {

constexpr int64_t kDefaultIntervalSec = 10;
constexpr int64_t kMinIntervalSec = 10;
constexpr int64_t kDefaultFailoverAfterFailures = 3;
constexpr int64_t kDefaultUpdateHealthWindowSec = 30;
constexpr int64_t kDefaultUpdateMaxBytes = int64_t{256} << 20;
constexpr std::string_view kDefaultRestartMode = "exec";
constexpr std::string_view kFallbackAgentName = "KORVA-NODE";

// The variable as set; empty counts as unset.
std::string envUntrimmed(const Env& env, std::string_view key, std::string_view fallback) {
  std::string value = env.get(key);
  return value.empty() ? std::string(fallback) : value;
}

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
  for (size_t at = text.find(kKelvin); at != std::string::npos; at = text.find(kKelvin, at + 1)) {
    text.replace(at, kKelvin.size(), "K");
  }
  return equalFoldASCII(text, placeholder);
}

// Applies the file's members; false when the content is not one JSON object
// (then nothing is applied). Members of the wrong type are skipped silently.
bool applyConfigFile(std::string_view content, Config& cfg) {
  Result<OrderedJson> doc = parseJSON(content, JsonDocument::kWhole);
  if (!doc || !doc->is_object()) return false;
  JsonFields fields;
  fields.text("hub_url", &cfg.HubURL)
      .text("backup_hub_url", &cfg.BackupHubURL)
      .text("secret_token", &cfg.SecretToken)
      .text("claim_token", &cfg.ClaimToken)
      .text("agent_name", &cfg.AgentName)
      .text("agent_key", &cfg.AgentKey)
      .int64("interval_sec", &cfg.IntervalSec)
      .text("version", &cfg.Version)  // accepted; the resolved version replaces it
      .text("update_public_key", &cfg.UpdatePublicKey)
      .flag("allow_ip_targets", &cfg.AllowIPTargets)
      .flag("allow_http_targets", &cfg.AllowHTTPTargets)
      .flag("allow_http_update_downloads", &cfg.AllowHTTPUpdateDownloads)
      .flag("allow_unsigned_updates", &cfg.AllowUnsignedUpdates)
      .flag("allow_update_downgrade", &cfg.AllowUpdateDowngrade)
      .text("ca_cert_file", &cfg.CACertFile)
      .int64("failover_after_failures", &cfg.FailoverAfterFailures)
      .text("restart_mode", &cfg.RestartMode)
      .text("service_name", &cfg.ServiceName)
      .text("service_wrapper_path", &cfg.ServiceWrapperPath)
      .text("restart_request_file", &cfg.RestartRequestFile)
      .int64("update_health_seconds", &cfg.UpdateHealthWindowSec)
      .int64("update_max_bytes", &cfg.UpdateMaxBytes)
      .flag("tray_enabled", &cfg.TrayEnabled)
      .flag("tray_allow_update_now", &cfg.TrayAllowUpdateNow);
  // Only a non-object fails a skipping decode, and that was ruled out above.
  ignoreError(fields.decode(*doc, WrongType::kSkip));
  return true;
}

// Why the file at path (cleaned, absolute) cannot be read, in the reader's
// own words without the path it puts in front: "no such file or directory",
// "is a directory", "not a regular file", "larger than N bytes".
std::string unreadableReason(const Error& err, const std::string& path) {
  std::string text = err.message();
  for (const std::string& prefix : {"open " + path + ": ", "read " + path + ": "}) {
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
  return parseSigned(env.get(key), PlusSign::kAllowed).value_or(fallback);
}

bool getEnvBool(const Env& env, std::string_view key, bool fallback) {
  std::string text(trimSpace(toLowerASCII(env.get(key))));
  if (text.empty()) return fallback;
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

std::pair<std::string, std::string> resolveVersionWithSource(const Env& env) {
  return resolveVersionWithSource(env, buildVersion);
}

std::pair<std::string, std::string> resolveVersionWithSource(const Env& env, std::string_view builtVersion) {
  if (std::string v(trimSpace(builtVersion)); !v.empty()) return {v, "build ldflags"};
  if (std::string v(trimSpace(env.get("KORVA_AGENT_VERSION"))); !v.empty()) return {v, "env KORVA_AGENT_VERSION"};
  return {"0.0.0-dev", "default"};
}

std::string resolveUpdatePublicKey(const Env& env) { return resolveUpdatePublicKey(env, buildUpdatePublicKey); }

std::string resolveUpdatePublicKey(const Env& env, std::string_view builtKey) {
  return envTrimmed(env, "KORVA_AGENT_UPDATE_PUBLIC_KEY", trimSpace(builtKey));
}

std::string resolveDefaultAgentName(const Host& host) {
  std::string name(trimSpace(host.hostname()));
  return name.empty() ? std::string(kFallbackAgentName) : name;
}

std::string resolveDefaultAgentKey(const Host& host) {
  if (Result<std::string> id = host.hostIdentifier(); id) {
    if (std::string normalized = normalizeMachineID(*id); !normalized.empty()) return "HOST-" + normalized;
  }
  if (std::string normalized = normalizeMachineID(resolveDefaultAgentName(host)); !normalized.empty()) {
    return "HOST-" + normalized;
  }
  return "HOST-UNKNOWN";
}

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
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::string resolveInvokedBy(const Env& env, const Config& cfg) {
  if (std::string by(trimSpace(env.get("KORVA_INVOKED_BY"))); !by.empty()) return by;
  return isBlank(cfg.ServiceName) ? "user" : "service";
}

Result<Config> loadConfig(Os& os) { return loadConfig(os, builtInSettings(), std::cout, std::cerr); }

Result<Config> loadConfig(Os& os, const BuildSettings& build, std::ostream& out, std::ostream& err) {
  const Env& env = os.env;
  std::string defaultName = resolveDefaultAgentName(os.host);
  std::string defaultKey = resolveDefaultAgentKey(os.host);

  Config cfg;
  std::string builtHub = build.HubEndpoint.empty() ? std::string(kPlaceholderHubURL) : build.HubEndpoint;
  cfg.HubURL = envUntrimmed(env, "KORVA_HUB_URL", builtHub);
  cfg.BackupHubURL = envUntrimmed(env, "KORVA_BACKUP_HUB_URL", "");
  cfg.SecretToken = envUntrimmed(env, "KORVA_AGENT_TOKEN", build.SecretToken);
  cfg.ClaimToken = envTrimmed(env, "KORVA_CLAIM_TOKEN", "");
  cfg.AgentName = envUntrimmed(env, "KORVA_AGENT_NAME", defaultName);
  cfg.AgentKey = envUntrimmed(env, "KORVA_AGENT_KEY", defaultKey);
  cfg.IntervalSec = getEnvInt(env, "KORVA_HEARTBEAT_SECONDS", kDefaultIntervalSec);
  cfg.UpdatePublicKey = resolveUpdatePublicKey(env, build.UpdatePublicKey);
  cfg.AllowIPTargets = getEnvBool(env, "KORVA_ALLOW_IP_TARGETS", false);
  cfg.AllowHTTPTargets = getEnvBool(env, "KORVA_ALLOW_HTTP_TARGETS", false);
  cfg.AllowHTTPUpdateDownloads = getEnvBool(env, "KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS", false);
  cfg.AllowUnsignedUpdates = getEnvBool(env, "KORVA_AGENT_ALLOW_UNSIGNED_UPDATES", false);
  cfg.AllowUpdateDowngrade = getEnvBool(env, "KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE", false);
  cfg.CACertFile = envTrimmed(env, "KORVA_AGENT_CA_CERT_FILE", "");
  cfg.FailoverAfterFailures = getEnvInt(env, "KORVA_FAILOVER_AFTER_FAILURES", kDefaultFailoverAfterFailures);
  cfg.RestartMode = toLowerASCII(envTrimmed(env, "KORVA_AGENT_RESTART_MODE", kDefaultRestartMode));
  cfg.ServiceName = envTrimmed(env, "KORVA_AGENT_SERVICE_NAME", "");
  cfg.ServiceWrapperPath = envTrimmed(env, "KORVA_AGENT_SERVICE_WRAPPER_PATH", "");
  cfg.RestartRequestFile = envTrimmed(env, "KORVA_AGENT_RESTART_REQUEST_FILE", "");
  cfg.UpdateHealthWindowSec = getEnvInt(env, "KORVA_AGENT_UPDATE_HEALTH_SECONDS", kDefaultUpdateHealthWindowSec);
  cfg.UpdateMaxBytes = getEnvInt(env, "KORVA_AGENT_UPDATE_MAX_BYTES", kDefaultUpdateMaxBytes);
  cfg.TrayEnabled = getEnvBool(env, "KORVA_AGENT_TRAY_ENABLED", true);
  cfg.TrayAllowUpdateNow = getEnvBool(env, "KORVA_AGENT_TRAY_ALLOW_UPDATE_NOW", true);

  if (std::string file = env.get("KORVA_AGENT_CONFIG_FILE"); !file.empty()) {
    std::string cleaned = cleanPath(file);
    if (cleaned.front() != '/') {
      err << "WARN: KORVA_AGENT_CONFIG_FILE " << quote(file) << " is not an absolute path — ignoring\n";
    } else {
      // The settings stay as they are, but the user who pointed us at the
      // file learns that it did not count.
      std::string reason;
      if (Result<std::string> content = readRegularFileOrError(cleaned, kMaxConfigFileBytes); !content) {
        reason = unreadableReason(content.error(), cleaned);
      } else if (!applyConfigFile(*content, cfg)) {
        reason = "not a JSON object";
      }
      if (!reason.empty()) err << "WARN: KORVA_AGENT_CONFIG_FILE " << quote(file) << " not used: " << reason << "\n";
    }
  }

  cfg.Version = resolveVersionWithSource(env, build.Version).first;
  if (isBlank(cfg.AgentName) || isPlaceholder(cfg.AgentName, kPlaceholderAgentName)) cfg.AgentName = defaultName;
  if (isBlank(cfg.AgentKey) || isPlaceholder(cfg.AgentKey, kPlaceholderAgentKey)) cfg.AgentKey = defaultKey;
  if (cfg.IntervalSec < kMinIntervalSec) cfg.IntervalSec = kMinIntervalSec;
  // Below one is a mistake, not a wish to fail over at once: the default applies.
  if (cfg.FailoverAfterFailures < 1) cfg.FailoverAfterFailures = kDefaultFailoverAfterFailures;
  if (cfg.RestartMode.empty()) cfg.RestartMode = kDefaultRestartMode;
  if (cfg.UpdateHealthWindowSec < 1) cfg.UpdateHealthWindowSec = kDefaultUpdateHealthWindowSec;
  if (cfg.UpdateMaxBytes < 1) cfg.UpdateMaxBytes = kDefaultUpdateMaxBytes;

  Result<std::string> hub = normalizeEndpointURL(cfg.HubURL, cfg.AllowIPTargets, cfg.AllowHTTPTargets);
  if (!hub) return wrap("invalid KORVA_HUB_URL", hub.error());
  cfg.HubURL = std::move(*hub);

  if (isBlank(cfg.BackupHubURL)) {
    cfg.BackupHubURL.clear();
  } else if (Result<std::string> backup =
                 normalizeEndpointURL(cfg.BackupHubURL, cfg.AllowIPTargets, cfg.AllowHTTPTargets);
             backup) {
    cfg.BackupHubURL = std::move(*backup);
  } else {
    out << "⚠ backup URL ignored: " << backup.error().message() << "\n";
    cfg.BackupHubURL.clear();
  }
  return cfg;
}

}  // namespace tessel
