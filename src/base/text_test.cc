#include "base/text.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},   // no-break space, ideographic space
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},  // zero-width space is not white space
      {"\xff x \xff", "\xff x \xff"},    // invalid bytes are not trimmed
  };
  for (const Case& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(isBlank(" \n"));
  EXPECT_FALSE(isBlank(" x "));
}

TEST(TextTest, CaseHelpersTouchOnlyASCII) {
  EXPECT_EQ(toLowerASCII("SystemD \xc3\x89"), "systemd \xc3\x89");
  EXPECT_TRUE(equalFoldASCII("Hub_URL", "hub_url"));
  EXPECT_FALSE(equalFoldASCII("hub_url", "hub_urls"));
}

TEST(TextTest, DecodeUTF8RefusesMalformedSequences) {
  struct Case {
    std::string in;
    size_t want;
  } cases[] = {
      {"a", 1}, {"\xc3\xa9", 2}, {"\xe2\x9a\xa0", 3}, {"\xf0\x9f\x98\x80", 4},
      {"\xc0\xaf", 0},          // overlong
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xf0\x9f\x98", 0},      // truncated
      {"\x80", 0},
  };
  for (const Case& c : cases) {
    char32_t r = 0;
    EXPECT_EQ(decodeUTF8(c.in, 0, &r), c.want);
  }
}

}  // namespace
}  // namespace tessel
