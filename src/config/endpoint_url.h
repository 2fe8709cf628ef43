// Hub URL rules: vetting and normalising a configured or hub-requested hub URL,
// deriving the hub's other endpoints from it, and the two scheme tests used to
// vet download URLs. Pure text operations: no network, no state, safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tessel {

// The path a hub URL gets when it names none.
inline constexpr std::string_view kDefaultHubPath = "/api/report";

// Vets raw as a hub URL and gives it normalised: blanks trimmed, "https://" put
// in front of a text without "://", the scheme lower-cased, an empty or "/"
// path made "/api/report", everything else kept as given. Fails with
// "empty URL", the URL parser's own error (a port with other than digits among
// them), "unsupported scheme ...", the plain-http error (unless allowHTTP),
// "host is missing", "invalid port %q" for a port above 65535, or the IP-host
// error (unless allowIP). Host names are never resolved.
Result<std::string> normalizeEndpointURL(std::string_view raw, bool allowIP, bool allowHTTP);

// Whether a URL's host (as given, brackets kept, without port) names an IP
// address rather than a DNS name: any bracketed host (an IPv6 literal, with or
// without a zone id), or one that, percent-decoded and trimmed, the resolver
// would read as an IPv4 or IPv6 address. This is the test behind the IP-host
// rule of normalizeEndpointURL; the HTTP client applies it to redirects.
bool isIPHost(std::string_view host);

// The endpoints derived from a hub URL ending in ".../report": the suffix is
// appended to the path after up to two trailing "/" are removed; the claim
// endpoint replaces a final "/report" with "/tessel/claim". Scheme, host, port,
// query and fragment carry over. A URL the parser refuses is joined as text.
std::string metricsURLFromHubURL(std::string_view hubURL);
std::string claimURLFromHubURL(std::string_view hubURL);
std::string updateStatusURLFromHubURL(std::string_view hubURL);
std::string exitStatusURLFromHubURL(std::string_view hubURL);
std::string startupURLFromHubURL(std::string_view hubURL);

// True when raw, trimmed, parses as a URL whose scheme is https (http), in any
// letter case. Nothing is put in front, so a text without a scheme gives false.
bool isHTTPSURL(std::string_view raw);
bool isHTTPURL(std::string_view raw);

}  // namespace tessel
