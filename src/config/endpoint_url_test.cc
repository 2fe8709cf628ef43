#include "config/endpoint_url.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// The URL, or "error: " and the error text.
std::string normalized(std::string_view raw, bool allowIP, bool allowHTTP) {
  Result<std::string> url = normalizeEndpointURL(raw, allowIP, allowHTTP);
  return url ? *url : "error: " + url.error().message();
}

constexpr const char* kHTTPRefused = "error: http URL not allowed (use https or set KORVA_ALLOW_HTTP_TARGETS=true)";

TEST(NormalizeEndpointURL, AcceptsAndRewritesOnlyWhatItMust) {
  struct Case {
    const char* raw;
    bool allowIP, allowHTTP;
    const char* want;
  } cases[] = {
      {"  hub.example.com  ", false, false, "https://hub.example.com/api/report"},
      {"hub.example.com:8443", false, false, "https://hub.example.com:8443/api/report"},
      {"HTTPS://Hub.Example.COM/", false, false, "https://Hub.Example.COM/api/report"},
      {"https://h.example/custom/", false, false, "https://h.example/custom/"},
      {"https://h.example//", false, false, "https://h.example//"},
      {"https://h.example/r?site=3&x=%2F#frag", false, false, "https://h.example/r?site=3&x=%2F#frag"},
      {"https://h.example?", false, false, "https://h.example/api/report?"},
      {"https://us%65r:p%40ss@H.example:8443", false, false, "https://us%65r:p%40ss@H.example:8443/api/report"},
      {"https://h.example/a%2Fb/%7Ex", false, false, "https://h.example/a%2Fb/%7Ex"},
      {"https://h.example/a b", false, false, "https://h.example/a%20b"},
      {"https://h.example/%2F", false, false, "https://h.example/%2F"},  // decodes to "//", not "/"
      {"https://localhost", false, false, "https://localhost/api/report"},
      {"\t https://h.example \n", false, false, "https://h.example/api/report"},
      // Plain http and IP hosts only when allowed.
      {"http://h.example/x", false, false, kHTTPRefused},
      {"HTTP://h.example", false, true, "http://h.example/api/report"},
      {"https://10.0.0.5/api/report", false, false,
       "error: IP host \"10.0.0.5\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"[::1]:8443", false, false,
       "error: IP host \"::1\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"https://10.0.0.5", true, false, "https://10.0.0.5/api/report"},
      {"https://[::1]:8443", true, false, "https://[::1]:8443/api/report"},
      // A zone id keeps an IPv6 literal from reading as an address; brackets
      // alone make it an IP host.
      {"https://[fe80::1%25eth0]/", false, false,
       "error: IP host \"fe80::1%eth0\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"https://[fe80::1%25eth0]/", true, false, "https://[fe80::1%25eth0]/api/report"},
      // An escaped host must not slip past the IP rule.
      {"https://10.0.0.%35/", false, false,
       "error: IP host \"10.0.0.5\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      // Numeric forms that the HTTP client and the resolver read as IPv4 addresses.
      {"https://010.0.0.1", false, false,
       "error: IP host \"010.0.0.1\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"https://2130706433", false, false,
       "error: IP host \"2130706433\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"https://10.0.0.5.example", false, false, "https://10.0.0.5.example/api/report"},
      // One trailing dot, the root of a fully qualified name, leaves an address an address.
      {"https://127.0.0.1./", false, false,
       "error: IP host \"127.0.0.1.\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"https://2130706433.", false, false,
       "error: IP host \"2130706433.\" is not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)"},
      {"https://127.0.0.1./", true, false, "https://127.0.0.1./api/report"},
      {"https://hub.example./", false, false, "https://hub.example./api/report"},
      // Blanks before an empty fragment, which is dropped, end the text.
      {"https://h.example/?a\u00a0#", false, false, "https://h.example/api/report?a"},
      {"https://h.example/x\u3000 # ", false, false, "https://h.example/x"},
      // Log redaction ends a URL at a blank or a quote: none is written back.
      {"https://u:pa'ss@hub.example/x", false, false, "https://u:pa%27ss@hub.example/x"},
      {"https://hub.example/x?a=1 b=SECRET", false, false, "https://hub.example/x?a=1%20b=SECRET"},
      {"https://hub.example/it's/x?q=\"a\"#b c'd", false, false, "https://hub.example/it%27s/x?q=%22a%22#b%20c%27d"},
      // Refusals.
      {"", false, false, "error: empty URL"},
      {" \t ", false, false, "error: empty URL"},
      {"ftp://h.example/x", false, false, "error: unsupported scheme \"ftp\""},
      {"hub.example/?next=https://x", false, false, "error: unsupported scheme \"\""},
      {":443", false, false, "error: host is missing"},
      {"https:///api/report", false, false, "error: host is missing"},
      {"https://%20/", false, false, "error: host is missing"},
      {"https://h.example/a%zz//", false, false, "error: invalid URL escape \"%zz\""},
      {"https://h.example:84x/", false, false, "error: invalid port \":84x\" after host"},
      {"localhost:99999", false, false, "error: invalid port \"99999\""},
      {"https://h.example:65536/api/report", false, false, "error: invalid port \"65536\""},
      {"https://h.example:184467440737095516160", false, false, "error: invalid port \"184467440737095516160\""},
      {"https://[::1]:70000", true, false, "error: invalid port \"70000\""},
      {"localhost:8443x", false, false, "error: invalid port \":8443x\" after host"},
      {"https://h.example:65535", false, false, "https://h.example:65535/api/report"},
      {"https://h.example:0443", false, false, "https://h.example:0443/api/report"},
      {"https://h.example:/x", false, false, "https://h.example:/x"},
      {"https://h example/", false, false, "error: invalid character \" \" in host name"},
      {"https://h.example/\x7f", false, false, "error: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalized(c.raw, c.allowIP, c.allowHTTP), c.want)
        << "raw=" << c.raw << " allowIP=" << c.allowIP << " allowHTTP=" << c.allowHTTP;
    // What it gives, it gives again unchanged.
    if (!std::string_view(c.want).starts_with("error: ")) {
      EXPECT_EQ(normalized(c.want, c.allowIP, c.allowHTTP), c.want) << "normalised again: " << c.want;
    }
  }
}

TEST(EndpointDerivation, AppendsSuffixesAndKeepsTheRest) {
  struct Case {
    const char* hub;
    const char* metrics;
    const char* claim;
    const char* updateStatus;
    const char* exit;
    const char* startup;
  } cases[] = {
      {"https://h.example/api/report", "https://h.example/api/report/metrics", "https://h.example/api/tessel/claim",
       "https://h.example/api/report/update-status", "https://h.example/api/report/exit",
       "https://h.example/api/report/startup"},
      {"https://h.example/api/report/", "https://h.example/api/report/metrics", "https://h.example/api/tessel/claim",
       "https://h.example/api/report/update-status", "https://h.example/api/report/exit",
       "https://h.example/api/report/startup"},
      {"https://u:p@H.example:8443/api/report?site=3#f", "https://u:p@H.example:8443/api/report/metrics?site=3#f",
       "https://u:p@H.example:8443/api/tessel/claim?site=3#f",
       "https://u:p@H.example:8443/api/report/update-status?site=3#f",
       "https://u:p@H.example:8443/api/report/exit?site=3#f", "https://u:p@H.example:8443/api/report/startup?site=3#f"},
      {"https://h.example/api/report?", "https://h.example/api/report/metrics?", "https://h.example/api/tessel/claim?",
       "https://h.example/api/report/update-status?", "https://h.example/api/report/exit?",
       "https://h.example/api/report/startup?"},
      {"https://h.example/hub//", "https://h.example/hub/metrics", "https://h.example/hub/tessel/claim",
       "https://h.example/hub/update-status", "https://h.example/hub/exit", "https://h.example/hub/startup"},
      {"https://h.example/report", "https://h.example/report/metrics", "https://h.example/tessel/claim",
       "https://h.example/report/update-status", "https://h.example/report/exit", "https://h.example/report/startup"},
      {"https://h.example/", "https://h.example/metrics", "https://h.example/tessel/claim",
       "https://h.example/update-status", "https://h.example/exit", "https://h.example/startup"},
      // Only "/report" in exactly this case is replaced.
      {"https://h.example/api/REPORT", "https://h.example/api/REPORT/metrics",
       "https://h.example/api/REPORT/tessel/claim", "https://h.example/api/REPORT/update-status",
       "https://h.example/api/REPORT/exit", "https://h.example/api/REPORT/startup"},
      // Two slashes after "/report" both go, and the claim keeps the "/report".
      {"https://h.example/api/report//", "https://h.example/api/report/metrics",
       "https://h.example/api/report/tessel/claim", "https://h.example/api/report/update-status",
       "https://h.example/api/report/exit", "https://h.example/api/report/startup"},
      // A changed path is written escaped from its decoded form.
      {"https://h.example/a%20b/report", "https://h.example/a%20b/report/metrics",
       "https://h.example/a%20b/tessel/claim", "https://h.example/a%20b/report/update-status",
       "https://h.example/a%20b/report/exit", "https://h.example/a%20b/report/startup"},
      // Unparsable: trailing slashes cut, suffix appended to the text.
      {"https://h.example/a%zz//", "https://h.example/a%zz/metrics", "https://h.example/a%zz/tessel/claim",
       "https://h.example/a%zz/update-status", "https://h.example/a%zz/exit", "https://h.example/a%zz/startup"},
      {"https://h.example/report%zz/", "https://h.example/report%zz/metrics",
       "https://h.example/report%zz/tessel/claim", "https://h.example/report%zz/update-status",
       "https://h.example/report%zz/exit", "https://h.example/report%zz/startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hub);
    EXPECT_EQ(metricsURLFromHubURL(c.hub), c.metrics);
    EXPECT_EQ(claimURLFromHubURL(c.hub), c.claim);
    EXPECT_EQ(updateStatusURLFromHubURL(c.hub), c.updateStatus);
    EXPECT_EQ(exitStatusURLFromHubURL(c.hub), c.exit);
    EXPECT_EQ(startupURLFromHubURL(c.hub), c.startup);
  }
}

// No scheme is put in front, and an unparsable text is neither.
TEST(SchemeTests, LookOnlyAtAParsedScheme) {
  struct Case {
    const char* raw;
    bool https, http;
  } cases[] = {
      {"https://h.example/f.bin", true, false},
      {"  HTTPS://h.example/f.bin  ", true, false},
      {"http://h.example/f.bin", false, true},
      {"HtTp://10.0.0.5/f", false, true},
      {"h.example/f.bin", false, false},
      {"ftp://h.example/f", false, false},
      {"https://h.example/a%zz", false, false},
      {"httpss://h.example/", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isHTTPSURL(c.raw), c.https) << c.raw;
    EXPECT_EQ(isHTTPURL(c.raw), c.http) << c.raw;
  }
}

}  // namespace
}  // namespace tessel
