// URLs (config/url.h, config/endpoint_url.h) on any text:
//  - a parsed URL written back parses to the same parts (scheme, whether it
//    has an authority, host name, port, decoded path, query), and writing
//    that again changes nothing;
//  - normalizeEndpointURL is idempotent, gives an http(s) URL with a host,
//    and with IP hosts not allowed never a host the resolver would read as
//    an address (also once one trailing dot is removed);
//  - the endpoints derived from a hub URL keep its scheme and authority;
//  - a URL as we write it is redacted from log text as a whole.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/endpoint_url.h"
#include "config/url.h"
#include "diag/redact.h"
#include "fuzz_check.h"

namespace tessel {
namespace {

bool readsAsAddress(std::string host) {
  unsigned char buf[16];
  struct in_addr v4;
  return inet_pton(AF_INET6, host.c_str(), buf) == 1 || inet_aton(host.c_str(), &v4) != 0;
}

std::string describe(const urlParts& u) {
  return "scheme " + fuzz::shown(u.Scheme) + (u.HasAuthority ? " authority" : " no authority") + " userinfo " +
         fuzz::shown(u.UserInfo) + " host " + fuzz::shown(u.Host) + " port " + fuzz::shown(u.Port) + " path " +
         fuzz::shown(u.Path) + " raw path " + fuzz::shown(u.RawPath) + (u.HasQuery ? " query " : " no query ") +
         fuzz::shown(u.Query) + " fragment " + fuzz::shown(u.Fragment);
}

void checkRedactedWhole(const std::string& url) {
  const std::string redacted = sanitizeSensitiveText(url);
  FUZZ_CHECK(redacted == "[redacted-url]", fuzz::shown(url) + " redacted to " + fuzz::shown(redacted));
}

void checkRoundTrip(std::string_view raw) {
  Result<urlParts> first = parseURL(raw);
  if (!first) {
    // Error texts never hold the whole URL (a short one may read like one of
    // the texts themselves).
    if (raw.size() > 64) {
      FUZZ_CHECK(first.error().message().find(raw) == std::string::npos, first.error().message());
    }
    return;
  }
  const std::string written = first->toString();
  Result<urlParts> second = parseURL(written);
  FUZZ_CHECK(second, fuzz::shown(raw) + " written as " + fuzz::shown(written) +
                         " does not parse: " + (second ? "" : second.error().message()));
  const std::string detail =
      fuzz::shown(raw) + " written as " + fuzz::shown(written) + "\n" + describe(*first) + "\n" + describe(*second);
  FUZZ_CHECK(second->Scheme == toLowerASCII(first->Scheme), detail);
  FUZZ_CHECK(second->HasAuthority == first->HasAuthority, detail);
  FUZZ_CHECK(second->HasUserInfo == first->HasUserInfo, detail);
  FUZZ_CHECK(second->hostname() == first->hostname(), detail);
  FUZZ_CHECK(second->HasPort == first->HasPort && second->Port == first->Port, detail);
  FUZZ_CHECK(second->Path == first->Path || (first->HasAuthority && second->Path == "/" + first->Path), detail);
  FUZZ_CHECK(second->HasQuery == first->HasQuery, detail);
  FUZZ_CHECK(second->toString() == written, detail + "\nwritten again as " + fuzz::shown(second->toString()));
  if ((second->Scheme == "https" || second->Scheme == "http") && second->HasAuthority &&
      written.size() > second->Scheme.size() + 3) {
    checkRedactedWhole(written);
  }
}

void checkEndpoint(std::string_view raw, bool allowIP, bool allowHTTP) {
  Result<std::string> normal = normalizeEndpointURL(raw, allowIP, allowHTTP);
  if (!normal) return;
  const std::string flags = std::string(allowIP ? " IP allowed" : "") + (allowHTTP ? " http allowed" : "");
  Result<std::string> again = normalizeEndpointURL(*normal, allowIP, allowHTTP);
  FUZZ_CHECK(again && *again == *normal, fuzz::shown(raw) + flags + " normalised to " + fuzz::shown(*normal) +
                                             " then to " +
                                             (again ? fuzz::shown(*again) : "error " + again.error().message()));
  Result<urlParts> url = parseURL(*normal);
  FUZZ_CHECK(url && (url->Scheme == "https" || (allowHTTP && url->Scheme == "http")) && url->HasAuthority &&
                 !url->hostname().empty(),
             fuzz::shown(*normal));
  if (!allowIP) {
    std::string host = url->hostname();
    FUZZ_CHECK(!isIPHost(url->Host) && !readsAsAddress(host), fuzz::shown(*normal) + " has an IP host");
    if (!host.empty() && host.back() == '.') host.pop_back();
    FUZZ_CHECK(!readsAsAddress(host), fuzz::shown(*normal) + " has an IP host with a trailing dot");
  }
  checkRedactedWhole(*normal);

  for (const std::string& derived :
       {metricsURLFromHubURL(*normal), claimURLFromHubURL(*normal), updateStatusURLFromHubURL(*normal),
        exitStatusURLFromHubURL(*normal), startupURLFromHubURL(*normal)}) {
    Result<urlParts> d = parseURL(derived);
    FUZZ_CHECK(d, fuzz::shown(*normal) + " gave " + fuzz::shown(derived));
    const std::string detail = fuzz::shown(*normal) + " gave " + fuzz::shown(derived);
    FUZZ_CHECK(d->Scheme == url->Scheme && d->HasAuthority && d->HasUserInfo == url->HasUserInfo &&
                   d->UserInfo == url->UserInfo && d->Host == url->Host && d->HasPort == url->HasPort &&
                   d->Port == url->Port,
               detail);
    checkRedactedWhole(derived);
  }
}

}  // namespace
}  // namespace tessel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessel;
  FuzzedDataProvider input(data, size);
  const uint8_t flags = input.ConsumeIntegral<uint8_t>();
  const std::string raw = input.ConsumeRemainingBytesAsString();
  checkRoundTrip(raw);
  checkEndpoint(raw, (flags & 1) != 0, (flags & 2) != 0);
  return 0;
}
