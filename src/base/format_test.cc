/*
 * Pins the exact text of quote(), listText() and boolText(), using a table of inputs and expected
 * results for quote().
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

TEST(FormatTest, QuoteEscapesLikeTheConsoleFormat) {
  struct Case {
    // std::string rather than a C string, so that a row can hold a NUL byte by giving its length.
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"ftp", R"("ftp")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r", R"("tab\there\nnl\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x9a\xa0", "\"caf\xc3\xa9 \xe2\x9a\xa0\""},  // printable UTF-8 stays
      {"bad\xff\xc3", R"("bad\xff\xc3")"},                          // invalid bytes one by one
      {"\xc2\x85", R"("\u0085")"},                                   // C1 control
      {"\xef\xbb\xbf", R"("\ufeff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatTest, ListAndBool) {
  EXPECT_EQ(listText({}), "[]");
  // Items are not quoted, so "b c" reads like two items in the result.
  EXPECT_EQ(listText({"a", "b c", "d"}), "[a b c d]");
  EXPECT_STREQ(boolText(true), "true");
  EXPECT_STREQ(boolText(false), "false");
}

}  // namespace
}  // namespace tessel
