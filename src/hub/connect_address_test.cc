/*
 * Checks the address rules through the text entry point, under strict rules and with loopback
 * allowed, then the loopback test for hosts. The hosts are literals, localhost names or empty, so
 * no case depends on a DNS server's answer.
 */
#include "hub/connect_address.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

// Every address judged, by kind; IPv4 written as IPv6 counts as IPv4.
TEST(ConnectAddress, RefusedByKind) {
  const std::string loopback = "a loopback address", linkLocal = "a link-local address",
                    unspecified = "an unspecified address";
  struct Case {
    const char* address;
    std::string whyStrict;  // "" allowed
    bool refusedWithLoopbackAllowed;
  } cases[] = {
      {"127.0.0.1", loopback, false},
      {"127.255.255.254", loopback, false},
      {"::1", loopback, false},
      {"::ffff:127.0.0.1", loopback, false},
      {"169.254.169.254", linkLocal, true},
      {"169.254.0.1", linkLocal, true},
      {"fe80::1", linkLocal, true},
      {"febf::1", linkLocal, true},
      {"::ffff:169.254.169.254", linkLocal, true},
      {"0.0.0.0", unspecified, true},
      {"0.1.2.3", unspecified, true},
      {"::", unspecified, true},
      {"10.0.0.1", "", false},
      {"172.16.5.4", "", false},
      {"192.168.1.1", "", false},
      {"169.253.255.255", "", false},
      {"169.255.0.1", "", false},
      {"128.0.0.1", "", false},
      {"fec0::1", "", false},
      {"fd00::1", "", false},
      {"2001:db8::1", "", false},
      {"::2", "", false},
      {"not an address", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const std::string strict = refusedConnectAddressText(c.address, connectRules{});
    if (c.whyStrict.empty()) {
      EXPECT_EQ(strict, "");
    } else {
      // The message carries the address as inet_ntop prints it, so a refused row must be written
      // in that same form.
      EXPECT_EQ(strict, "connection to " + std::string(c.address) + " refused: " + c.whyStrict +
                            " (set KORVA_ALLOW_IP_TARGETS=true)");
    }
    EXPECT_EQ(!refusedConnectAddressText(c.address, connectRules{.AllowLoopback = true}).empty(),
              c.refusedWithLoopbackAllowed);
  }
}

TEST(ConnectAddress, HubOnLoopback) {
  // "LOCALHOST." needs both the lower-casing and the removal of the final dot to match.
  for (const char* host : {"127.0.0.1", "127.0.0.2", "[::1]", "localhost", "LOCALHOST.", "hub.localhost"}) {
    EXPECT_TRUE(hostIsOnLoopback(host)) << host;
  }
  for (const char* host : {"10.0.0.1", "[fe80::1]", "169.254.169.254", "", "[]", "0.0.0.0"}) {
    EXPECT_FALSE(hostIsOnLoopback(host)) << host;
  }
}

}  // namespace
}  // namespace tessel
