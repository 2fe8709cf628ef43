// The HTTP proxy the operator may put between the agent and everything it
// reaches (KORVA_AGENT_PROXY_URL), and the hosts reached directly all the
// same (KORVA_AGENT_NO_PROXY). Without a proxy URL the agent connects
// directly, whatever the environment's proxy variables say.
//
// The proxy URL may carry credentials. They are a secret: nothing here puts
// them in an error text or in the shown form of the proxy, and they go to the
// HTTP library as user name and password of their own, never inside a URL.
//
// Pure functions on values; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessel {

struct proxySetting {
  std::string Scheme;  // "http" or "https", lower case
  std::string Host;    // as the URL gives it, an IPv6 literal in brackets
  std::string Port;    // digits; the scheme's default when the URL names none
  std::string User;    // percent-decoded; empty when the URL has no user information
  std::string Password;
  bool HasCredentials = false;

  // "scheme://host:port": what the HTTP library is given and what the
  // operator is shown. Never the credentials.
  std::string address() const { return Scheme + "://" + Host + ":" + Port; }
  // "host:port", for error texts (a URL there would be redacted whole).
  std::string hostPort() const { return Host + ":" + Port; }
};

// Reads a proxy URL (already trimmed; not empty): "http://[user[:password]@]
// host[:port]" with an optional "/" after it, or the same with https when
// the HTTP library can speak TLS to a proxy. Any other scheme, a path, a
// query or a fragment is refused. The error texts never contain the URL or
// any part of its user information.
Result<proxySetting> parseProxyURL(std::string_view url);

// Whether the HTTP library can reach a proxy over TLS (https:// proxies).
bool httpsProxySupported();

// One entry of a no-proxy list: "*", a ".domain" suffix, an IP address
// (IPv6 with or without brackets) or a host name; compared without regard
// to letter case.
struct noProxyEntry {
  enum class Kind { kAll, kSuffix, kAddress, kName };
  Kind kind = Kind::kName;
  std::string text;  // lower case; the suffix with its leading "."; the address without brackets
};

// Splits a comma-separated no-proxy list. Blank entries are skipped; an entry
// that is none of the kinds above (a port, a path, a network in CIDR form,
// a blank inside) goes to refused, as written, trimmed.
std::vector<noProxyEntry> parseNoProxyList(std::string_view list, std::vector<std::string>* refused = nullptr);

// Whether host (as a URL gives it: lower or mixed case, an IPv6 literal in
// brackets) is to be reached directly: it equals a name or an address of the
// list, or ends with one of its ".domain" suffixes, or the list holds "*". A
// name matches only itself: "example.com" does not take "www.example.com",
// ".example.com" does (and not "example.com").
bool bypassesProxy(const std::vector<noProxyEntry>& list, std::string_view host);

}  // namespace tessel
