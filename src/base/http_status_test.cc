#include "base/http_status.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

// HTTP/2 replies carry no reason phrase, yet callers print and compare
// "403 Forbidden"; a phrase the hub did send must survive unchanged.
TEST(StatusFromLine, KeepsSentPhrasesAndFillsMissingOnes) {
  struct Case {
    std::string_view line;
    std::string want;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n", "404 Not Found"},
      {"HTTP/1.1 404 Gone Fishing\r\n", "404 Gone Fishing"},
      {"HTTP/1.1 200 OK\r\n", "200 OK"},
      {"HTTP/2 404 \r\n", "404 Not Found"},
      {"HTTP/2 200\r\n", "200 OK"},
      {"HTTP/2 403 \r\n", "403 Forbidden"},
      {"HTTP/1.1 299 \r\n", "299"},
      {"HTTP/1.0 500 Internal Server Error\n", "500 Internal Server Error"},
      {"Content-Type: text/plain\r\n", ""},
      {"HTTP/1.1\r\n", ""},
      {"HTTP/1.1 abc\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(statusFromLine(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace tessel
