/*
 * Prints a diagnostic report to a stream and turns it into an exit status. The configuration is
 * reported first (each setting with its source, the warnings, the update keys), then the state
 * directory is examined, then each configured hub. A hub is checked in stages that build on each
 * other: parse the URL, resolve the name, open a TCP connection, send one real request. The first
 * stage that fails ends that hub's check. Helpers return text or a verdict, and the shared line
 * printer shows it as OK or FAILED. Secrets are masked before they reach the stream, so new output
 * should go through the same helpers.
 */
#include "agent/check.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "base/signature.h"
#include "base/text.h"
#include "config/endpoint_url.h"
#include "config/link_code.h"
#include "config/proxy.h"
#include "config/url.h"
#include "diag/log.h"
#include "diag/redact.h"
#include "hub/http_client.h"

namespace tessel {
namespace {

using std::chrono::milliseconds;

// What the check prints of a hub URL: scheme, host, port and path; never
// user information, a query or a fragment, which may hold secrets.
std::string shownURL(const std::string& url) {
  // A URL that does not parse gives a fixed placeholder and not the raw text, because the parts to
  // be left out cannot be told apart in it.
  Result<urlParts> parts = parseURL(url);
  if (!parts) return "[unparsable URL]";
  std::string shown = parts->Scheme + "://" + parts->Host;
  if (parts->HasPort) shown += ":" + parts->Port;
  return shown + (parts->RawPath.empty() ? parts->Path : parts->RawPath);
}

// Makes an empty setting visible in the listing, where a bare gap would look like a printing
// mistake.
std::string orNotSet(const std::string& value) { return value.empty() ? "(not set)" : value; }

// The proxy as the check shows it: never its credentials.
std::string shownProxy(const std::string& url) {
  // Three outcomes are kept apart: empty means no proxy is set, an unreadable value is admitted
  // without being echoed since it may hold credentials, and a readable one shows its address plus
  // a note when credentials exist.
  if (url.empty()) return "(not set)";
  Result<proxySetting> proxy = parseProxyURL(url);
  if (!proxy) return "(set, cannot be read)";
  return proxy->address() + (proxy->HasCredentials ? " (credentials set, not shown)" : "");
}
std::string yesNo(bool value) { return value ? "true" : "false"; }

// The effective value of one setting as the check shows it; secrets masked.
std::string shownValue(const Os& os, const Config& cfg, std::string_view name) {
  // Names are matched exactly and the value comes from the loaded configuration, except for the
  // few settings read from the environment or worked out through os. A setting added to
  // configSettings() needs a branch here as well, or it is listed as "?".
  if (name == "KORVA_HUB_URL") return shownURL(cfg.HubURL);
  if (name == "KORVA_BACKUP_HUB_URL") return cfg.BackupHubURL.empty() ? "(not set)" : shownURL(cfg.BackupHubURL);
  // Tokens are reduced to set or not set; no part of the value is printed, unlike the agent key,
  // which goes through maskAgentKey.
  if (name == "KORVA_AGENT_TOKEN") return cfg.SecretToken.empty() ? "(not set)" : "(set, not shown)";
  if (name == "KORVA_CLAIM_TOKEN") return cfg.ClaimToken.empty() ? "(not set)" : "(set, not shown)";
  if (name == "KORVA_AGENT_NAME") return cfg.AgentName;
  if (name == "KORVA_AGENT_KEY") return maskAgentKey(cfg.AgentKey);
  if (name == "KORVA_HEARTBEAT_SECONDS") return std::to_string(cfg.IntervalSec);
  if (name == "KORVA_HEARTBEAT_SPREAD") return yesNo(cfg.HeartbeatSpread);
  if (name == "KORVA_AGENT_VERSION") return cfg.Version;
  if (name == "KORVA_AGENT_UPDATE_PUBLIC_KEY") return orNotSet(cfg.UpdatePublicKey);
  if (name == "KORVA_ALLOW_IP_TARGETS") return yesNo(cfg.AllowIPTargets);
  if (name == "KORVA_ALLOW_HTTP_TARGETS") return yesNo(cfg.AllowHTTPTargets);
  if (name == "KORVA_AGENT_ALLOW_HTTP_UPDATE_DOWNLOADS") return yesNo(cfg.AllowHTTPUpdateDownloads);
  if (name == "KORVA_AGENT_ALLOW_UNSIGNED_UPDATES") return yesNo(cfg.AllowUnsignedUpdates);
  if (name == "KORVA_AGENT_CA_CERT_FILE") return orNotSet(cfg.CACertFile);
  if (name == "KORVA_AGENT_PROXY_URL") return shownProxy(cfg.ProxyURL);
  if (name == "KORVA_AGENT_NO_PROXY") return orNotSet(cfg.NoProxy);
  if (name == "KORVA_FAILOVER_AFTER_FAILURES") return std::to_string(cfg.FailoverAfterFailures);
  if (name == "KORVA_AGENT_RESTART_MODE") return cfg.RestartMode;
  if (name == "KORVA_AGENT_SERVICE_NAME") return orNotSet(cfg.ServiceName);
  if (name == "KORVA_AGENT_SERVICE_WRAPPER_PATH") return orNotSet(cfg.ServiceWrapperPath);
  if (name == "KORVA_AGENT_RESTART_REQUEST_FILE") return orNotSet(cfg.RestartRequestFile);
  if (name == "KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE") return yesNo(cfg.AllowUpdateDowngrade);
  if (name == "KORVA_AGENT_UPDATE_HEALTH_SECONDS") return std::to_string(cfg.UpdateHealthWindowSec);
  if (name == "KORVA_AGENT_UPDATE_PROBATION_SECONDS") return std::to_string(cfg.UpdateProbationSec);
  if (name == "KORVA_AGENT_UPDATE_MAX_BYTES") return std::to_string(cfg.UpdateMaxBytes);
  if (name == "KORVA_AGENT_TRAY_ENABLED") return yesNo(cfg.TrayEnabled);
  if (name == "KORVA_AGENT_TRAY_ALLOW_UPDATE_NOW") return yesNo(cfg.TrayAllowUpdateNow);
  if (name == "KORVA_AGENT_CONFIG_FILE") return orNotSet(os.env.get("KORVA_AGENT_CONFIG_FILE"));
  if (name == "KORVA_INVOKED_BY") return resolveInvokedBy(os.env, cfg);
  if (name == "KORVA_METRICS_SECONDS") {
    // Shows the value after its lower bound of 30: unset gives 60, 10 gives 30 and 120 stays 120.
    return std::to_string(std::max<int64_t>(getEnvInt(os.env, "KORVA_METRICS_SECONDS", 60), 30));
  }
  if (name == "KORVA_AGENT_STATE_DIR") return stateDirectory(os);
  // Reached only by a name that has no branch above.
  return "?";
}

// Warnings only the check gives: settings that hold together badly.
std::vector<std::string> combinationWarnings(const Config& cfg) {
  std::vector<std::string> out;
  // With unsigned updates allowed a missing key is no obstacle, so the warning needs both
  // conditions.
  if (isBlank(cfg.UpdatePublicKey) && !cfg.AllowUnsignedUpdates) {
    out.push_back(
        "no update public key (KORVA_AGENT_UPDATE_PUBLIC_KEY): the agent refuses every update the hub "
        "announces");
  }
  // Normalized once so that the comparisons below ignore case and surrounding spaces: " SystemD "
  // is treated as "systemd".
  const std::string mode = toLowerASCII(trimSpace(cfg.RestartMode));
  if ((mode == "systemd" || mode == "nssm") && cfg.ServiceName.empty()) {
    out.push_back("restart mode " + mode + " needs KORVA_AGENT_SERVICE_NAME: an update could not restart the agent");
  }
  if (mode == "winsw" && cfg.ServiceWrapperPath.empty()) {
    out.push_back("restart mode winsw needs KORVA_AGENT_SERVICE_WRAPPER_PATH: an update could not restart the agent");
  }
  if (mode != "systemd" && !cfg.RestartRequestFile.empty()) {
    out.push_back("KORVA_AGENT_RESTART_REQUEST_FILE is used only with restart mode systemd — ignored");
  }
  return out;
}

// The update keys by their fingerprints, which is how a signature check in the
// diagnostic log names the key that verified it.
void listUpdateKeys(std::ostream& out, const Config& cfg) {
  out << "\nUpdate keys (fingerprint: the first 8 hex digits of the key's SHA-256)\n";
  // Blank is handled before decoding, so that having no key is listed as "(none)" and not as a key
  // that cannot be read.
  if (isBlank(cfg.UpdatePublicKey)) {
    out << "  (none)\n";
    return;
  }
  Result<std::vector<Ed25519PublicKey>> keys = decodeUpdatePublicKeys(cfg.UpdatePublicKey);
  if (!keys) {
    out << "  cannot be read: " << keys.error().message() << " — every update will be refused\n";
    return;
  }
  // Keys are numbered from 1, in the order the decoder returned them.
  for (size_t i = 0; i < keys->size(); ++i) out << "  " << i + 1 << "  " << updateKeyFingerprint((*keys)[i]) << "\n";
}

// One step's line: "  name  OK detail" or "  name  FAILED detail".
void step(std::ostream& out, std::string_view name, bool ok, const std::string& detail) {
  std::string padded(name);
  // Pads the name to a fixed column, so "URL" gets 15 spaces and "name resolution" gets 3. A name
  // longer than 18 characters would be cut, so step names must stay shorter than that.
  padded.resize(18, ' ');
  out << "  " << padded << (ok ? "OK" : "FAILED") << (detail.empty() ? "" : " — " + detail) << "\n";
}

// Where to connect, in the form getaddrinfo takes: a bare host and a port that is filled in even
// when the URL names none.
struct Endpoint {
  std::string host;  // brackets of an IP literal removed
  std::string port;
  bool https = true;
};

std::optional<Endpoint> endpointOf(const std::string& url) {
  Result<urlParts> parts = parseURL(url);
  if (!parts) return std::nullopt;
  Endpoint e;
  // The scheme is compared in lower case, so "HTTPS" counts as https. It also selects the default
  // port below.
  e.https = toLowerASCII(parts->Scheme) == "https";
  e.host = parts->Host;
  // An IPv6 literal stands in brackets inside a URL, but the resolver expects it without them. The
  // size test keeps front() and back() off an empty host.
  if (e.host.size() >= 2 && e.host.front() == '[' && e.host.back() == ']') e.host = e.host.substr(1, e.host.size() - 2);
  // An explicit port wins; a missing or empty one becomes 443 for https and 80 otherwise.
  e.port = parts->HasPort && !parts->Port.empty() ? parts->Port : (e.https ? "443" : "80");
  return e;
}

std::string addressText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST] = "";
  // NI_NUMERICHOST keeps this a pure conversion with no reverse lookup, so it cannot stall on a
  // name server. On failure "?" stands in for the address.
  if (getnameinfo(addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "?";
  return host;
}

// Connects to one address within the time left; the system's reason when it
// cannot.
std::string connectWithin(const addrinfo* ai, milliseconds limit) {
  // A non-blocking socket makes connect return at once, which leaves the waiting to poll and so
  // keeps it within the limit. A blocking connect would follow the system's own, much longer
  // timeout.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return std::strerror(errno);
  std::string failure;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; any
    // other error is final.
    if (errno != EINPROGRESS) {
      failure = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      int soError = 0;
      socklen_t size = sizeof soError;
      // Zero from poll means the time ran out. The limit is given in whole seconds, so 10000 ms
      // reads "10 s".
      if (ready == 0) {
        failure = "no answer within " + std::to_string(limit.count() / 1000) + " s";
      } else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &size) != 0) {
        // The reason must be copied before close runs, since close may change errno.
        failure = std::strerror(errno);
      } else if (soError != 0) {
        // Writability only says that the attempt has ended, not how. SO_ERROR holds the outcome: 0
        // for connected, otherwise the reason, such as a refused connection.
        failure = std::strerror(soError);
      }
    }
  }
  ::close(fd);
  // An empty string means the connection was made; callers test for exactly that.
  return failure;
}

// What a reply to the probe tells; false when the agent could not work with
// this hub as configured.
bool judgeReply(const HTTPResponse& reply, std::string* detail) {
  const int code = reply.StatusCode;
  // The status text comes from the hub, so it passes through cleanHubText before it is printed.
  const std::string status = cleanHubText(reply.Status);
  // The probe posts an empty JSON object, which a hub may well reject as incomplete. 400 and 422
  // therefore count as success: they complain about the content, not about the path or the token.
  if ((code >= 200 && code <= 299) || code == 400 || code == 422) {
    *detail = "the hub answered " + status + " to the probe: it takes the token at this path";
    return true;
  }
  if (code == 401 || code == 403) {
    *detail = "the hub answered " + status + ": it refuses the token — check KORVA_AGENT_TOKEN";
  } else if (code == 404) {
    *detail = "the hub answered " + status +
              ": no such path — check the path in the hub URL (the heartbeat "
              "endpoint; /api/report when none is given)";
  } else if (code == 405) {
    *detail = "the hub answered " + status + ": this path takes no heartbeats — check the path in the hub URL";
  } else {
    *detail = "the hub answered " + status;
  }
  // Every code outside the accepted group ends here, including redirects and 5xx replies, which
  // get the bare status with no advice.
  return false;
}

// A hint for a request that got no reply, from the client's error text.
std::string hintFor(const std::string& error) {
  // Matching is done on lower-cased text and the first group that matches decides the hint. The
  // result is empty when nothing matches, so callers can append it unconditionally.
  const std::string text = toLowerASCII(error);
  if (text.find("issuer certificate") != std::string::npos || text.find("self-signed") != std::string::npos ||
      text.find("self signed") != std::string::npos || text.find("certificate verify failed") != std::string::npos) {
    return " — the hub's certificate is not signed by a trusted authority: if the hub has an authority of its "
           "own, set KORVA_AGENT_CA_CERT_FILE to its PEM file";
  }
  if (text.find("does not match") != std::string::npos ||
      text.find("no alternative certificate subject") != std::string::npos) {
    return " — the hub's certificate is for another name: use the name the certificate gives in the hub URL";
  }
  if (text.find("expired") != std::string::npos) return " — the hub's certificate has expired, or this clock is wrong";
  if (text.find("timed out") != std::string::npos || text.find("timeout") != std::string::npos) {
    return " — the hub did not answer in time";
  }
  return "";
}

// The error of the probe to url, redacted as everywhere, except that url
// itself, which the operator gave, is shown as shownURL shows it.
std::string probeErrorText(const Error& err, const std::string& url) {
  const std::string text = err.message();
  const std::string request = "Post \"" + url + "\"";
  // The swap of the URL is done only when the text begins with exactly this request prefix. Any
  // other shape is redacted as a whole, so an unexpected wording cannot bring the full URL
  // through.
  if (!text.starts_with(request)) return safeErrorText(err);
  // Only the prefix is replaced by its short form; what follows it is still sanitized.
  return "Post \"" + shownURL(url) + "\"" + sanitizeSensitiveText(std::string_view(text).substr(request.size()));
}

// Decides only which step gets the blame for a failed https request. It is broader than hintFor,
// so an error can count as a TLS failure and still have no hint.
bool tlsFailure(const std::string& error) {
  const std::string text = toLowerASCII(error);
  return text.find("ssl") != std::string::npos || text.find("tls") != std::string::npos ||
         text.find("certificate") != std::string::npos;
}

// The steps against one hub; whether the agent can work with it.
bool checkHub(std::ostream& out, const Config& cfg, std::string_view title, const std::string& url,
              milliseconds timeout) {
  out << "\n" << title << " " << shownURL(url) << "\n";
  std::optional<Endpoint> e = endpointOf(url);
  if (!e) {
    step(out, "URL", false, "cannot be read");
    return false;
  }
  // Through a proxy, the name and the connection checked are the proxy's;
  // the hub's name is resolved by the proxy.
  std::optional<proxySetting> proxy;
  // The exclusion list is matched against the hub's host, already free of brackets, because the
  // question is whether this hub is reached directly.
  if (!cfg.ProxyURL.empty() && !bypassesProxy(parseNoProxyList(cfg.NoProxy), e->host)) {
    if (Result<proxySetting> p = parseProxyURL(cfg.ProxyURL); p) proxy = std::move(*p);
  }
  // From here dial is the peer the socket talks to, the hub or the proxy, while e stays the hub.
  // The lines about the tunnel and TLS need the hub even when a proxy is in between.
  Endpoint dial = *e;
  std::string whose = "the hub";
  if (proxy) {
    dial.host = proxy->Host;
    if (dial.host.size() >= 2 && dial.host.front() == '[') dial.host = dial.host.substr(1, dial.host.size() - 2);
    dial.port = proxy->Port;
    whose = "the proxy";
  }
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted. Fixing the socket type avoids getting each address
  // once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // getaddrinfo returns its own error codes; only EAI_SYSTEM means that the reason is in errno. On
  // failure there is no list to free, so returning here leaks nothing.
  if (int err = ::getaddrinfo(dial.host.c_str(), dial.port.c_str(), &hints, &found); err != 0) {
    step(out, "name resolution", false,
         std::string(err == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(err)) +
             (proxy ? " — is the proxy's host name in KORVA_AGENT_PROXY_URL right?" : " — is the host name right?"));
    return false;
  }
  std::vector<std::string> addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    std::string a = addressText(ai->ai_addr, ai->ai_addrlen);
    // Duplicates are dropped from the printed list only; the connection loop below walks the
    // resolver's full list.
    if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
  }
  step(out, "name resolution", true, (proxy ? "proxy " + proxy->address() + ": " : "") + listText(addresses));

  std::string connected, failure;
  // Addresses are tried in the resolver's order until one accepts. Each attempt has the full
  // timeout, so three silent addresses at 10 s each take about 30 s.
  for (const addrinfo* ai = found; ai != nullptr && connected.empty(); ai = ai->ai_next) {
    std::string why = connectWithin(ai, timeout);
    if (why.empty()) {
      connected = addressText(ai->ai_addr, ai->ai_addrlen);
    } else if (failure.empty()) {
      // The first reason is kept, so later addresses do not replace what the preferred one said.
      failure = why;
    }
  }
  ::freeaddrinfo(found);
  // The address list is already freed here; connected and failure are strings of their own and
  // stay valid.
  if (connected.empty()) {
    step(out, "TCP connection", false,
         failure + " (port " + dial.port + ") — is " + whose + " running there, and no firewall in the way?" +
             (proxy ? " Check the host and port in KORVA_AGENT_PROXY_URL" : ""));
    return false;
  }
  step(out, "TCP connection", true, connected + " port " + dial.port);

  // The probe uses the agent's own HTTP client with the configured CA file and options, so it
  // meets the same certificate and proxy rules. The socket opened above was only a test and is not
  // reused.
  Result<std::shared_ptr<HTTPClient>> client = newHTTPClient(timeout, cfg.CACertFile, httpClientOptionsFor(cfg));
  if (!client) {
    step(out, "TLS", false, client.error().message() + " — check KORVA_AGENT_CA_CERT_FILE");
    return false;
  }
  // Sends a real request with the real token and an empty object as body. judgeReply relies on
  // that body when it accepts 400 and 422.
  Result<HTTPResponse> reply = postJSON(**client, url, Json::object(), cfg.SecretToken);
  // Proxy trouble is sorted out first, so that it is not reported as a fault of the hub or its
  // certificate.
  if (proxy) {
    // The proxy's answer to CONNECT (or its refusal to be used at all); its
    // error text carries what to change.
    const Error* err = reply ? nullptr : &reply.error();
    if (err != nullptr && failedAtTheProxy(*err)) {
      step(out, "proxy CONNECT", false, probeErrorText(*err, url));
      return false;
    }
    // Also reached when the request failed for a reason that is not the proxy's; that failure is
    // then reported by the steps below. An IPv6 host gets its brackets back here, since host:port
    // would be ambiguous without them.
    step(out, "proxy CONNECT", true,
         e->https
             ? "tunnel to " + (e->host.find(':') != std::string::npos ? "[" + e->host + "]" : e->host) + ":" + e->port
             : "not used (plain http goes to the proxy as a whole request)");
  }
  if (!reply) {
    const std::string error = probeErrorText(reply.error(), url);
    // An https error that speaks of TLS or certificates is shown at the TLS step; anything else is
    // shown at the request step.
    if (e->https && tlsFailure(error)) {
      step(out, "TLS", false,
           error + hintFor(error) +
               (proxy ? " (the certificate is the hub's, checked through the tunnel; a proxy that inspects TLS "
                        "needs its own authority in KORVA_AGENT_CA_CERT_FILE)"
                      : ""));
    } else {
      if (e->https) step(out, "TLS", true, "");
      step(out, "request", false, error + hintFor(error));
    }
    return false;
  }
  step(out, "TLS", e->https, e->https ? "certificate trusted" : "not used (plain http)");
  std::string detail;
  bool ok = judgeReply(*reply, &detail);
  step(out, "request", ok, detail);
  return ok;
}

// Where a directory that does not exist yet would be made: its nearest
// ancestor that exists, and why the directory could not be made there ("" when
// it could).
std::string whyNotMadeUnder(const std::string& dir, std::string* ancestor) {
  // Starts from the cleaned path and climbs one parent at a time while the path does not exist. If
  // only /var/lib exists of /var/lib/a/b, two steps up make /var/lib the ancestor.
  std::string at = cleanPath(dir);
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    // Only "does not exist" justifies climbing. Any other error, such as a denied search, is
    // itself the reason.
    if (errno != ENOENT) return at + ": " + std::strerror(errno);
    const std::string parent = dirOf(at);
    // dirOf returns its argument unchanged at the top, and without this test the loop would not
    // end there.
    if (parent == at) return at + ": " + std::strerror(ENOENT);
    at = parent;
  }
  *ancestor = at;
  if (!S_ISDIR(st.st_mode)) return at + ": " + std::strerror(ENOTDIR);
  // Making an entry in a directory takes both write and search permission. access tests the real
  // user ID of the process, so the answer holds for the user who runs the check.
  if (::access(at.c_str(), W_OK | X_OK) != 0) return at + ": " + std::strerror(errno);
  return "";
}

// Whether the agent's files can be written where they go. Nothing is made:
// a state directory that does not exist yet is reported with whether the
// agent could make it.
bool checkFiles(std::ostream& out, const Os& os) {
  out << "\nFiles\n";
  const std::string dir = stateDirectory(os);
  std::string problem, detail;
  // An empty problem means usable throughout this function; detail only adds a remark to the good
  // case.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      problem = std::strerror(ENOTDIR);
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      problem = std::strerror(errno);
    }
  } else if (errno != ENOENT) {
    // Any stat error except a missing path counts as a problem. A missing directory is judged by
    // its nearest existing ancestor instead.
    problem = std::strerror(errno);
  } else {
    std::string ancestor;
    if (std::string why = whyNotMadeUnder(dir, &ancestor); !why.empty()) {
      problem = "does not exist and cannot be made (" + why + ")";
    } else {
      detail = " (does not exist yet; the agent makes it under " + ancestor + ")";
    }
  }
  step(out, "state directory", problem.empty(), dir + (problem.empty() ? detail : ": " + problem));
  // Repeats the verdict reached for the state directory; this path is printed but not tested
  // itself.
  step(out, "link state", problem.empty(), linkCodeConfigPath(os));
  if (problem.empty()) {
    step(out, "diagnostic log", true, joinPath(dir, kLogFileName));
  } else {
    step(out, "diagnostic log", false, "not in the state directory, which cannot be used");
  }
  return problem.empty();
}

}  // namespace

int runCheck(Os& os, const Config& cfg, const ConfigReport& report, std::ostream& out, milliseconds timeout) {
  out << "skarvo-tessel check (v" << cfg.Version << ")\n\nSettings (value, then where it came from)\n";
  // The listing follows configSettings(), so its order and completeness come from that table.
  for (const settingName& s : configSettings()) {
    std::string name(s.Env);
    // A 40-character column fits the longest name handled by shownValue, which has 39, and still
    // leaves a space before the value.
    name.resize(40, ' ');
    auto source = report.Sources.find(s.Env);
    out << "  " << name << shownValue(os, cfg, s.Env) << "  ("
        << (source == report.Sources.end() ? "default" : source->second) << ")\n";
  }

  // Works on a copy because the report is const; the warnings from loading come first, those of
  // the check after them.
  std::vector<std::string> warnings = report.Warnings;
  for (std::string& w : combinationWarnings(cfg)) warnings.push_back(std::move(w));
  out << "\nWarnings\n";
  if (warnings.empty()) out << "  (none)\n";
  for (const std::string& w : warnings) out << "  " << w << "\n";

  listUpdateKeys(out, cfg);

  bool ready = checkFiles(out, os);
  // A hub URL already rejected while loading is reported with that reason and not contacted, since
  // the agent would not start with it.
  if (!report.HubURLError.empty()) {
    out << "\nPrimary hub " << shownURL(cfg.HubURL) << "\n";
    step(out, "URL", false, report.HubURLError + " — the agent does not start with it");
    ready = false;
  } else {
    // checkHub stands on the left of && so that it runs even when the file check failed. Swapped,
    // the short circuit would skip the hub and hide its problems.
    ready = checkHub(out, cfg, "Primary hub", cfg.HubURL, timeout) && ready;
  }
  // A failing backup hub adds a remark but leaves ready alone, so the exit status depends on the
  // files and the primary hub only.
  if (!cfg.BackupHubURL.empty() && !checkHub(out, cfg, "Backup hub", cfg.BackupHubURL, timeout)) {
    out << "  (the agent runs without its backup hub, but cannot fail over to it)\n";
  }
  out << "\n"
      << (ready ? "Ready: the agent can run with these settings.\n"
                : "Not ready: the agent cannot work as configured; see FAILED above.\n");
  // Becomes 0 for ready and 1 for not ready; warnings alone do not change it.
  return ready ? 0 : 1;
}

}  // namespace tessel
