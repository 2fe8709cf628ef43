#include "config/url.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// The parts as "scheme|userinfo|host|port|path|query|fragment", with "-" for
// an absent optional part, or "error: " and the error text.
std::string parts(std::string_view raw) {
  Result<urlParts> url = parseURL(raw);
  if (!url) return "error: " + url.error().message();
  auto opt = [](bool has, const std::string& s) { return has ? s : std::string("-"); };
  return url->Scheme + "|" + opt(url->HasUserInfo, url->UserInfo) + "|" + opt(url->HasAuthority, url->Host) + "|" +
         opt(url->HasPort, url->Port) + "|" + url->Path + "|" + opt(url->HasQuery, url->Query) + "|" + url->Fragment;
}

TEST(ParseURL, SplitsByTheGenericSyntax) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"HTTPS://Example.COM/", "HTTPS|-|Example.COM|-|/|-|"},
      {"https://a@b:c@h:8443/p%20q?x=1?y#f#g", "https|a@b:c|h|8443|/p q|x=1?y|f#g"},
      {"https://h:/x", "https|-|h||/x|-|"},
      {"https://[::1]:8443", "https|-|[::1]|8443||-|"},
      {"https://[fe80::1%25eth0]/", "https|-|[fe80::1%25eth0]|-|/|-|"},
      {"https://:443", "https|-||443||-|"},
      {"https://h?", "https|-|h|-|||"},
      {"h.example/x", "|-|-|-|h.example/x|-|"},
      {"//h.example/x", "|-|h.example|-|/x|-|"},
      {"mailto:someone", "mailto|-|-|-|someone|-|"},
      {"a+b-c.d:x", "a+b-c.d|-|-|-|x|-|"},
      {"https://hüb.example/", "https|-|hüb.example|-|/|-|"},
      // Refused.
      {":x", "error: missing protocol scheme"},
      {"1a:b", "error: first path segment in URL cannot contain colon"},
      {"https://h/a%zz", "error: invalid URL escape \"%zz\""},
      {"https://h/a%2", "error: invalid URL escape \"%2\""},
      {"https://h/?q=50%", "error: invalid URL escape \"%\""},
      {"https://h/#%x1", "error: invalid URL escape \"%x1\""},
      {"https://h:8443abc/x", "error: invalid port \":8443abc\" after host"},
      {"https://h:abc/", "error: invalid port \":abc\" after host"},
      {"https://[::1]x/", "error: invalid port \"x\" after host"},
      {"https://[::1/", "error: missing ']' in host"},
      {"https://h<x>/", "error: invalid character \"<\" in host name"},
      {"https://::1/", "error: invalid character \":\" in host name"},
      {"https://u:p w@h/", "error: invalid userinfo"},
      {"https://u:p%zz@h/", "error: invalid userinfo"},
      {"https://h/\ta", "error: invalid control character in URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(parts(c.raw), c.want) << c.raw;
}

TEST(ParseURL, WritesBackWhatItWasGiven) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"HTTPS://us%65r:pw@Example.COM:8443/a%2Fb;c=d/~x?Q=%41&b#Frag",
       "https://us%65r:pw@Example.COM:8443/a%2Fb;c=d/~x?Q=%41&b#Frag"},
      {"https://h/a?", "https://h/a?"},
      {"https://h/a#", "https://h/a"},
      {"https://h:/a", "https://h:/a"},
      {"https://h/a b\"c", "https://h/a%20b%22c"},
      // Blanks and quotes, wherever they were accepted, go out escaped.
      {"https://u'@h'x/a'b?q= \"'#f \"'", "https://u%27@h%27x/a%27b?q=%20%22%27#f%20%22%27"},
      {"https://[::1]:1/", "https://[::1]:1/"},
      {"h.example/x?y", "h.example/x?y"},
  };
  for (const Case& c : cases) {
    Result<urlParts> url = parseURL(c.raw);
    ASSERT_TRUE(url) << c.raw << ": " << url.error().message();
    EXPECT_EQ(url->toString(), c.want) << c.raw;
  }
}

// A path that must be escaped again is written so that it reads back as the
// same path: not as an authority, nor as a scheme.
TEST(ParseURL, WrittenPathReadsBackAsThePath) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"https:/%2Fevil.example/x|y", "https:/%2Fevil.example/x%7Cy"},
      {"%2F%2Fh/x|", "/%2Fh/x%7C"},
      {"a%3Ab|/c:d", "a%3Ab%7C/c:d"},
  };
  for (const Case& c : cases) {
    Result<urlParts> url = parseURL(c.raw);
    ASSERT_TRUE(url) << c.raw << ": " << url.error().message();
    EXPECT_EQ(url->toString(), c.want) << c.raw;
    EXPECT_EQ(parts(url->toString()), parts(c.raw)) << c.raw;
  }
}

TEST(ParseURL, EscapesAChangedPathFromItsDecodedForm) {
  Result<urlParts> url = parseURL("https://h/a%2Fb?q");
  ASSERT_TRUE(url);
  url->Path += "/c d?#%";
  EXPECT_EQ(url->toString(), "https://h/a/b/c%20d%3F%23%25?q");
}

}  // namespace
}  // namespace tessel
