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

// What a hostile text could do on a terminal (move the cursor, rewrite the
// line, set the title or the clipboard, reverse what follows) is defused,
// and a long one is cut at a character boundary; printable text is kept.
TEST(TextTest, CleanHubTextDefusesControlsAndCuts) {
  const std::string e = "\xc3\xa9";  // a two-byte character
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"printable text is kept byte for byte", "Acme \xe2\x80\x93 Oslo " + e + " \xf0\x9f\x98\x80 ~",
       "Acme \xe2\x80\x93 Oslo " + e + " \xf0\x9f\x98\x80 ~"},
      {"escape sequences", "\x1b[2J\x1b]52;c;cGF3bmVk\x07ok", "?[2J?]52;c;cGF3bmVk?ok"},
      {"CR, LF, TAB and DEL", "a\rb\nc\td\x7f", "a?b?c?d?"},
      {"C1 CSI as UTF-8", "\xc2\x9b\x33\x31m red \xc2\x80\xc2\x9f", "?31m red ??"},
      {"a lone 0x9B and other invalid bytes", "\x9b\x33\x31m\xff\xc3", "?31m??"},
      {"bidirectional embeddings, overrides and isolates",
       "\xe2\x80\xaainvoice\xe2\x80\xaegpj.exe\xe2\x81\xa6\xe2\x81\xa9", "?invoice?gpj.exe??"},
      {"bidirectional marks", "a\u200eb\u200fc\u061cz", "a?b?c?z"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a?b?c"},
      {"their neighbours are kept", "\u200d\u202f\u061b", "\u200d\u202f\u061b"},
      {"exactly 512 bytes are not cut", std::string(510, 'a') + e, std::string(510, 'a') + e},
      {"513 bytes are cut before the character that crosses 512", std::string(511, 'a') + e,
       std::string(511, 'a') + "\xe2\x80\xa6"},
      {"a long text is cut", std::string(1 << 20, 'x'), std::string(512, 'x') + "\xe2\x80\xa6"},
      {"replacements count as what is shown", std::string(600, '\n'), std::string(512, '?') + "\xe2\x80\xa6"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanHubText(c.in), c.want) << c.name;
  EXPECT_EQ(cleanShownText("abc" + e, 4), "abc\xe2\x80\xa6");
}

// A run of plain text is cut where the bound falls, also right at its end,
// and what follows it still counts.
TEST(TextTest, CleanShownTextCutsPlainTextAtTheBound) {
  struct Case {
    std::string in;
    size_t maxBytes;
    std::string want;
  } cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\u2026"},
      {"abcd\n", 4, "abcd\u2026"},
      {"ab\ncd", 4, "ab?c\u2026"},
      {"abc\xc3\xa9", 5, "abc\xc3\xa9"},
      {"a", 0, "\u2026"},
      {"", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanShownText(c.in, c.maxBytes), c.want) << c.in << " in " << c.maxBytes;
}

}  // namespace
}  // namespace tessel
