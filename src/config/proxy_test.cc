#include "config/proxy.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(ParseProxyURL, ReadsWhatAnOperatorWrites) {
  struct Case {
    const char* url;
    const char* address;  // "" when refused
    const char* user;
    const char* password;
  } cases[] = {
      {"http://proxy.corp:3128", "http://proxy.corp:3128", "", ""},
      {"HTTP://Proxy.Corp:3128/", "http://proxy.corp:3128", "", ""},
      {"http://proxy.corp", "http://proxy.corp:80", "", ""},
      {"http://10.1.2.3:8080", "http://10.1.2.3:8080", "", ""},  // an IP proxy is fine: the IP rule is for targets
      {"http://[::1]:3128", "http://[::1]:3128", "", ""},
      {"http://alice:s3cret@proxy.corp:3128", "http://proxy.corp:3128", "alice", "s3cret"},
      {"http://al%40ce:p%3Ass%40w0rd@proxy.corp:3128", "http://proxy.corp:3128", "al@ce", "p:ss@w0rd"},
      {"http://alice@proxy.corp:3128", "http://proxy.corp:3128", "alice", ""},
  };
  for (const Case& c : cases) {
    Result<proxySetting> got = parseProxyURL(c.url);
    ASSERT_TRUE(got) << c.url << ": " << got.error().message();
    EXPECT_EQ(got->address(), c.address) << c.url;
    EXPECT_EQ(got->User, c.user) << c.url;
    EXPECT_EQ(got->Password, c.password) << c.url;
    EXPECT_EQ(got->HasCredentials, std::string(c.url).find('@') != std::string::npos) << c.url;
  }
}

// Refused with a reason, and no error text ever holds the credentials.
TEST(ParseProxyURL, RefusesWhatIsNoProxyWithoutShowingCredentials) {
  struct Case {
    const char* url;
    const char* error;
  } cases[] = {
      {"socks5://u:pw-secret@proxy.corp:1080",
       "unsupported proxy scheme \"socks5\" (use http://[user:password@]host:port)"},
      {"ftp://proxy.corp:21", "unsupported proxy scheme \"ftp\" (use http://[user:password@]host:port)"},
      {"http://u:pw-secret@proxy.corp:3128/path", "a proxy URL has no path (use http://[user:password@]host:port)"},
      {"http://u:pw-secret@proxy.corp:3128/?a=b", "a proxy URL has no query (use http://[user:password@]host:port)"},
      {"http://u:pw-secret@proxy.corp:3128#x", "a proxy URL has no fragment (use http://[user:password@]host:port)"},
      {"proxy.corp:3128", "not a proxy URL (use http://[user:password@]host:port)"},
      {"http://u:pw-secret\x01@proxy.corp:3128", "not a proxy URL (use http://[user:password@]host:port)"},
      {"http://u:pw-secret^@proxy.corp:3128", "not a proxy URL (use http://[user:password@]host:port)"},
      {"http://u:pw-secret@:3128", "the proxy URL names no host (use http://[user:password@]host:port)"},
      {"http://u:pw-secret@proxy.corp:99999", "invalid proxy port \"99999\""},
      {"http://u:pw-secret@proxy.corp:0", "invalid proxy port \"0\""},
      {"http://u:pw%zzsecret@proxy.corp:3128", "not a proxy URL (use http://[user:password@]host:port)"},
  };
  for (const Case& c : cases) {
    Result<proxySetting> got = parseProxyURL(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().message(), c.error) << c.url;
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos) << c.url;
  }
}

TEST(NoProxyList, MatchesNamesSuffixesAddressesAndAll) {
  struct Case {
    const char* list;
    const char* host;
    bool direct;
  } cases[] = {
      {"hub.corp", "hub.corp", true},
      {"hub.corp", "HUB.Corp.", true},
      {"hub.corp", "www.hub.corp", false},  // a name is only itself
      {"hub.corp", "nothub.corp", false},
      {".corp", "hub.corp", true},
      {".corp", "a.b.corp", true},
      {".corp", "corp", false},
      {".corp", "hubcorp", false},
      {" other.example , .Corp ", "hub.corp", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.1", "localhost", false},  // names are not resolved
      {"::1", "[::1]", true},
      {"[::1]", "[0:0:0:0:0:0:0:1]", true},
      {"::1", "127.0.0.1", false},
      {"*", "anything.example", true},
      {"*", "[::1]", true},
      {"", "hub.corp", false},
      {" , ,", "hub.corp", false},
      {"10.0.0.0/8", "10.1.2.3", false},  // refused at load: no networks
      {"hub.corp:443", "hub.corp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bypassesProxy(parseNoProxyList(c.list), c.host), c.direct) << "\"" << c.list << "\" " << c.host;
  }
}

TEST(NoProxyList, RefusedEntriesAreNamed) {
  std::vector<std::string> refused;
  std::vector<noProxyEntry> entries =
      parseNoProxyList("ok.example, 10.0.0.0/8 ,hub.corp:443,, two words ,.,*, .fine", &refused);
  EXPECT_EQ(refused, (std::vector<std::string>{"10.0.0.0/8", "hub.corp:443", "two words", "."}));
  EXPECT_EQ(entries.size(), 3u);
}

}  // namespace
}  // namespace tessel
