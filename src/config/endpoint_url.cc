#include "config/endpoint_url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/format.h"
#include "base/number.h"
#include "base/text.h"
#include "config/url.h"

namespace tessel {
namespace {

// inet_aton also takes the old numeric forms ("010.0.0.1", "10.1",
// "2130706433") that the HTTP client and the resolver connect to as addresses,
// so they count as IP hosts too.
bool isIPAddress(const std::string& host) {
  unsigned char buf[16];
  struct in_addr v4;
  return inet_pton(AF_INET6, host.c_str(), buf) == 1 || inet_aton(host.c_str(), &v4) != 0;
}

// The parser has already made sure a port holds digits only. An empty port
// ("host:") means the scheme's own, as it does for the HTTP client.
bool portInRange(const std::string& port) {
  if (port.empty()) return true;
  std::optional<uint64_t> value = parseUnsigned(port);
  return value && *value <= 65535;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

void dropTrailingSlash(std::string& path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
}

constexpr std::string_view kReport = "/report";
constexpr std::string_view kClaimSuffix = "/tessel/claim";

// claim: a final "/report" becomes the suffix instead of staying in front of it.
std::string deriveEndpoint(std::string_view hubURL, std::string_view suffix, bool claim) {
  Result<urlParts> url = parseURL(hubURL);
  if (!url) {
    std::string joined(hubURL);
    while (!joined.empty() && joined.back() == '/') joined.pop_back();
    return joined + std::string(suffix);
  }
  std::string path = url->Path;
  dropTrailingSlash(path);
  if (claim && endsWith(path, kReport)) {
    path.resize(path.size() - kReport.size());
  } else if (!endsWith(path, kReport)) {
    dropTrailingSlash(path);
  }
  url->Path = path + std::string(suffix);
  return url->toString();
}

bool hasScheme(std::string_view raw, std::string_view scheme) {
  Result<urlParts> url = parseURL(trimSpace(raw));
  return url && equalFoldASCII(url->Scheme, scheme);
}

}  // namespace

Result<std::string> normalizeEndpointURL(std::string_view raw, bool allowIP, bool allowHTTP) {
  std::string text(trimSpace(raw));
  // An empty fragment is not written back, so what stood before it must be
  // trimmed as the end of the text: else the result, normalised again, would
  // lose the blanks it still ends with.
  if (size_t hash = text.find('#'); hash != std::string::npos && hash + 1 == text.size()) {
    text = std::string(trimSpace(text.substr(0, hash)));
  }
  if (text.empty()) return newError("empty URL");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  Result<urlParts> url = parseURL(text);
  if (!url) return url.error();
  url->Scheme = toLowerASCII(url->Scheme);
  if (url->Scheme != "https" && url->Scheme != "http") {
    return newError("unsupported scheme " + quote(url->Scheme));
  }
  if (url->Scheme == "http" && !allowHTTP) {
    return newError("http URL not allowed (use https or set KORVA_ALLOW_HTTP_TARGETS=true)");
  }
  std::string host = url->hostname();
  if (host.empty()) return newError("host is missing");
  // Refused here rather than by the HTTP client on every heartbeat.
  if (url->HasPort && !portInRange(url->Port)) return newError("invalid port " + quote(url->Port));
  if (!allowIP && isIPHost(url->Host)) {
    return newError("IP host " + quote(host) + " is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)");
  }
  if (url->Path.empty() || url->Path == "/") url->Path = std::string(kDefaultHubPath);
  return url->toString();
}

bool isIPHost(std::string_view host) {
  // Brackets hold IP literals only; "[fe80::1%25eth0]" is no name either,
  // though its zone id keeps it from reading as an address.
  if (!host.empty() && host.front() == '[') return true;
  urlParts parts;
  parts.Host = std::string(host);
  const std::string name = parts.hostname();
  if (isIPAddress(name)) return true;
  // The resolver reads one trailing dot as the root of a fully qualified
  // name, so "127.0.0.1." is an address to it as well.
  return name.size() > 1 && name.back() == '.' && isIPAddress(name.substr(0, name.size() - 1));
}

std::string metricsURLFromHubURL(std::string_view hubURL) { return deriveEndpoint(hubURL, "/metrics", false); }
std::string claimURLFromHubURL(std::string_view hubURL) { return deriveEndpoint(hubURL, kClaimSuffix, true); }
std::string updateStatusURLFromHubURL(std::string_view hubURL) {
  return deriveEndpoint(hubURL, "/update-status", false);
}
std::string exitStatusURLFromHubURL(std::string_view hubURL) { return deriveEndpoint(hubURL, "/exit", false); }
std::string startupURLFromHubURL(std::string_view hubURL) { return deriveEndpoint(hubURL, "/startup", false); }

bool isHTTPSURL(std::string_view raw) { return hasScheme(raw, "https"); }
bool isHTTPURL(std::string_view raw) { return hasScheme(raw, "http"); }

}  // namespace tessel
