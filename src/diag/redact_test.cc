#include "diag/redact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace tessel {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(Redact, SanitizeSensitiveText) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", "   "},
      {" \t\n", " \t\n"},
      {"no urls here", "no urls here"},
      {"GET https://a/b?x=1 failed", "GET [redacted-url] failed"},
      {"http://hub.example:8443/api", "[redacted-url]"},
      // The match runs to the next blank or quote, punctuation included.
      {"(https://a/b)", "([redacted-url]"},
      {"at https://a/b, then", "at [redacted-url] then"},
      {"url \"https://a/b\" and 'http://c/d' ok", "url \"[redacted-url]\" and '[redacted-url]' ok"},
      {"a https://x\tb http://y\rc https://z\fd https://w\ne",
       "a [redacted-url]\tb [redacted-url]\rc [redacted-url]\fd "
       "[redacted-url]\ne"},
      // Vertical tab is not one of the stopping blanks.
      {"https://a\vb c", "[redacted-url] c"},
      // No word boundary needed in front; several URLs, no overlap.
      {"xhttps://a/bhttp://c", "x[redacted-url]"},
      {"https://a https://b", "[redacted-url] [redacted-url]"},
      // Case-sensitive scheme, and at least one character after "://".
      {"HTTPS://a/b Http://c", "HTTPS://a/b Http://c"},
      {"http:// x", "http:// x"},
      {"ftp://a/b", "ftp://a/b"},
      // Bytes that are not valid UTF-8 do not end the URL.
      {"https://a/\xff\x85secret end", "[redacted-url] end"},
      {"https://h/caf\xc3\xa9/x y", "[redacted-url] y"},
      // A value redacted already gets no second marker.
      {"hubURL=https://a/b", "hubURL=[redacted-url]"},
      {"hubURL=[redacted] agentKey=abc...xyz", "hubURL=[redacted] agentKey=[redacted] abc...xyz"},
      {"agentKey=[redacted-url]hubURL=x", "agentKey=[redacted-url]hubURL=[redacted] x"},
      {"hubURL=hubURL=", "hubURL=[redacted] hubURL=[redacted] "},
      {"HUBURL=x agentkey=y", "HUBURL=x agentkey=y"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(sanitizeSensitiveText(c.in), c.want) << quote(c.in);
  }
}

TEST(Redact, LongUrlIsRedactedWhole) {
  // A recursive matcher overflows the stack on input like this.
  std::string url = "https://h/" + std::string(200000, 'a');
  EXPECT_EQ(sanitizeSensitiveText("x " + url + " y"), "x [redacted-url] y");
}

// The URLs found are exactly those of the pattern https?://[^\s"']+ run by a
// regular expression library over single bytes (where \s is tab, line feed,
// form feed, carriage return and space): the first place a URL begins, the
// longest URL there, the search going on after it. Corner cases, then every
// text of up to four pieces, so that the corners also meet each other.
TEST(Redact, UrlsAreThoseOfThePattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  const RE2 url(R"(https?://[^\s"']+)", options);
  ASSERT_TRUE(url.ok());
  auto byPattern = [&](std::string text) {
    RE2::GlobalReplace(&text, url, "[redacted-url]");
    return text;
  };
  using namespace std::string_literals;
  std::vector<std::string> texts = {
      "http://",
      "https://",
      "https:// x",
      "http:/x",
      "https:x",
      "httpx://y",
      "httpss://y",
      "hhttps://a",
      "htthttp://a",
      "http://a'b",
      "http://a\"b",
      "https://\"a",
      "https://'",
      "http://\x85\xa0 x",
      "http://a\vb",
      "http://\t",
      "\thttp://a\tb",
      "http://a\0b c"s,
      "\0https://\0"s,
      "https://a/http://b",
      "http://http://",
      "http://https://",
      "https:///",
      "http:///x",
      "xx http://",
      "http://a\nhttps://b\rhttp://c\fhttps://d",
      "Http://a HTTP://b hTTp://c",
      "https://\xc3\xa4.example/\xc3\xbc path",
      "http" + std::string(100, 's') + "://a",
  };
  const std::string pieces[] = {"http", "s", "h", "ttp", "://", ":/", "/", "x", " ", "\v", "'", "\xff", "\0"s};
  std::vector<std::string> shorter{""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& head : shorter) {
      for (const std::string& piece : pieces) longer.push_back(head + piece);
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
    shorter = std::move(longer);
  }
  int wrong = 0;
  for (const std::string& text : texts) {
    const std::string want = byPattern(text);
    if (sanitizeSensitiveText(text) != want && ++wrong <= 10) {
      ADD_FAILURE() << quote(text) << " gives " << quote(sanitizeSensitiveText(text)) << ", not " << quote(want);
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << texts.size() << " texts";
}

TEST(Redact, SafeErrorText) {
  EXPECT_EQ(safeErrorText(Error()), "");
  EXPECT_EQ(safeErrorText(wrap("postJSON request", newError("Post \"https://hub/api/report\": timeout"))),
            "postJSON request: Post \"[redacted-url]\": timeout");
}

TEST(Redact, MaskAgentKey) {
  const TextCase cases[] = {
      {"", "not set"},
      {" \t ", "not set"},
      {"a", "configured"},
      {"abcdef", "configured"},
      {"  abcdef  ", "configured"},
      {"abcdefg", "abc...efg"},
      {" ak_1234567890 ", "ak_...890"},
      // Bytes, not characters: the cut may split a multi-byte character.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3...\xa9\xc3\xa9"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(maskAgentKey(c.in), c.want) << quote(c.in);
  }
}

TEST(Redact, RedactPathForLog) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"/usr/local/bin/agent", "agent"},
      {" /usr/local/bin/agent\n", "agent"},
      {"/opt/x/", "x"},
      {"/opt/x///", "x"},
      {"relative/name", "name"},
      {"name", "name"},
      {"/", "[set]"},
      {"///", "[set]"},
      {".", "[set]"},
      {"a/.", "[set]"},
      {"..", ".."},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(redactPathForLog(c.in), c.want) << quote(c.in);
  }
}

TEST(Redact, RedactSpawnArg) {
  struct Case {
    std::string flag, value, want;
  } cases[] = {
      {"--status-endpoint", "", ""},
      {"--status-endpoint", "  ", "  "},
      {"--status-endpoint", "https://hub/api/update-status", "[redacted-url]"},
      {"--status-endpoint", "anything", "[redacted-url]"},
      {" --status-endpoint ", "x", "[redacted-url]"},
      {"--source", "/var/tmp/skarvo-tessel-updates/new", "new"},
      {"--target", " /opt/agent/bin/agent ", "agent"},
      {"--working-dir", "/", "[set]"},
      {"--restart-args-json", "[\"--hub\",\"https://x\"]", "[redacted-args]"},
      // Other letter case is another flag: only sanitised, untrimmed.
      {"--Target", " /opt/agent/bin/agent ", " /opt/agent/bin/agent "},
      {"--Target", "https://hub/x", "[redacted-url]"},
      {"", "hubURL=https://a", "hubURL=[redacted-url]"},
      {"--mode", "exec", "exec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redactSpawnArg(c.flag, c.value), c.want) << quote(c.flag) << " " << quote(c.value);
  }
}

}  // namespace
}  // namespace tessel
