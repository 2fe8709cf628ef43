/*
 * Checks that success stays empty when wrapped, that messages join and causes survive, that
 * sentinels match by address, and that a Result holds a value or an error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessel {
namespace {

const Sentinel errTestSentinel{"test sentinel"};
const Sentinel errOtherSentinel{"test sentinel"};  // same text, other identity

TEST(ErrorTest, SuccessIsEmptyAndWrappingItStaysSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  // This lets a caller wrap whatever an operation returned without testing it for failure first.
  EXPECT_FALSE(wrap("prefix", ok));
}

TEST(ErrorTest, WrappingJoinsMessagesAndKeepsTheCause) {
  Error err = wrap("postJSON request", wrap("dial", newError("connection refused")));
  EXPECT_EQ(err.message(), "postJSON request: dial: connection refused");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "dial: connection refused");
  EXPECT_EQ(errnoError("open /x", ENOENT).message(), "open /x: No such file or directory");
}

// A sentinel must be found by identity at any depth, never by its text.
TEST(ErrorTest, SentinelIsRecognisedThroughWrapsByIdentity) {
  Error direct = errTestSentinel;
  Error deep = wrap("a", wrap("b", wrap("c", direct)));
  EXPECT_TRUE(is(direct, errTestSentinel));
  EXPECT_TRUE(is(deep, errTestSentinel));
  EXPECT_EQ(deep.message(), "a: b: c: test sentinel");
  // The chain ends in a sentinel with this very text, so only comparing addresses can tell the two
  // apart.
  EXPECT_FALSE(is(deep, errOtherSentinel));
  EXPECT_FALSE(is(newError("test sentinel"), errTestSentinel));
  // An empty error ends the search before the first comparison.
  EXPECT_FALSE(is(Error(), errTestSentinel));
}

TEST(ErrorTest, ResultHoldsAValueOrAnError) {
  Result<int> good = 7;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = newError("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace tessel
