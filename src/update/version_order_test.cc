/*
 * Checks the version order and the update rules with tables of cases. The first table goes through
 * compareVersions in both directions, so an order that holds only one way round is caught. The
 * second compares the whole message of checkUpdateVersion, with and without leave to downgrade.
 */
#include "update/version_order.h"

#include <gtest/gtest.h>

#include <string>

namespace tessel {
namespace {

TEST(VersionOrderTest, Order) {
  // Besides plain order, the rows pin the limits: the largest 64-bit number still compares, one
  // more does not, and "beta.2" sorts before "beta.11" because numeric identifiers are not
  // compared as text.
  struct Case {
    const char* a;
    const char* b;
    int want;  // -1, 0, 1; 2: cannot be ordered
  } cases[] = {
      {"1.0.0", "2.0.0", -1},
      {"1.10.0", "1.9.0", 1},
      {" v1.2.3 ", "1.2.3", 0},
      {"V1.2.3", "v1.2.3", 0},
      {"1.2.3+build.7", "1.2.3", 0},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-rc.01", 0},
      {"0.0.0-dev", "0.0.1-dev", -1},
      {"18446744073709551615.0.0", "1.0.0", 1},
      {"1.0", "1.0.0", 2},
      {"1.0.0.0", "1.0.0", 2},
      {"vv1.0.0", "1.0.0", 2},
      {"1.0.x", "1.0.0", 2},
      {"1.0.0-", "1.0.0", 2},
      {"1.0.0-a..b", "1.0.0", 2},
      {"-1.0.0", "1.0.0", 2},
      {"", "1.0.0", 2},
      {"1.0.0\n", "1.0.0", 0},
      {"18446744073709551616.0.0", "1.0.0", 2},
  };
  for (const Case& c : cases) {
    std::optional<int> got = compareVersions(c.a, c.b);
    // Only the sign of the result is promised, so it is reduced to -1, 0 or 1 before comparing; 2
    // stands for no result.
    int norm = got ? (*got < 0 ? -1 : *got > 0 ? 1 : 0) : 2;
    EXPECT_EQ(norm, c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, and 0 must stay 0.
    if (c.want != 2) {
      std::optional<int> back = compareVersions(c.b, c.a);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back < 0 ? -1 : *back > 0 ? 1 : 0, -c.want) << c.b << " vs " << c.a;
    }
  }
}

TEST(VersionOrderTest, UpdateRules) {
  // Spelled out here rather than taken from the code, so that a change to the wording shows up as
  // a failure.
  const std::string hint = " (set KORVA_AGENT_ALLOW_UPDATE_DOWNGRADE=true to allow)";
  // Equal versions are refused whatever allow says, even when they cannot be ordered
  // ("dev-build"). For a lower or unorderable candidate, allow decides.
  struct Case {
    const char* running;
    const char* candidate;
    bool allow;
    std::string want;  // "" when allowed
  } cases[] = {
      {"1.0.0", "1.0.1", false, ""},
      {"1.0.0", "v1.0.0", false, "already running 1.0.0"},
      {"1.0.0", "v1.0.0", true, "already running 1.0.0"},
      {"dev-build", "dev-build", true, "already running dev-build"},
      {"9.0.0", "1.0.1", false, "downgrade from 9.0.0 to 1.0.1 refused" + hint},
      {"9.0.0", "1.0.1", true, ""},
      {"1.0.0", "1.0.0-rc.1", false, "downgrade from 1.0.0 to 1.0.0-rc.1 refused" + hint},
      {"1.0.0", "latest", false, "version \"latest\" cannot be ordered against 1.0.0" + hint},
      {"1.0.0", "latest", true, ""},
  };
  for (const Case& c : cases) {
    Error err = checkUpdateVersion(c.running, c.candidate, c.allow);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.running << " -> " << c.candidate;
  }
}

}  // namespace
}  // namespace tessel
