// The server's request readers and reply writer on plain strings: malformed
// and oversized heads and bodies, and what the server answers to each.
#include "devhub/http_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace tessel::devhub {
namespace {

using namespace std::chrono_literals;

// A connection whose client sent input, delivered piece bytes per read (so
// lines and bodies straddle reads), and then hung up; what the server
// writes is kept. writable = false: every write fails.
class StringStream : public ByteStream {
 public:
  explicit StringStream(std::string input, size_t piece = 7, bool writable = true)
      : input_(std::move(input)), piece_(piece), writable_(writable) {}

  bool readMore(std::string& buffer) override {
    if (at_ == input_.size()) return false;
    size_t n = std::min(piece_, input_.size() - at_);
    buffer.append(input_, at_, n);
    at_ += n;
    return true;
  }
  bool writeAll(std::string_view data) override {
    if (!writable_) return false;
    written.append(data);
    return true;
  }

  std::string written;

 private:
  std::string input_;
  size_t at_ = 0;
  size_t piece_;
  bool writable_;
};

constexpr size_t kMaxBody = 64;

// Reads one request as the server does and tells what came of it: the
// refusal ("400 malformed request line"), "ended", "dropped", or the request
// ("POST /p?q headers=2 body=[...] close") with what is left for the next
// one ("next=[...]") and any interim answer written ("wrote=[...]").
std::string readOne(const std::string& input, StringStream* given = nullptr) {
  StringStream own(input);
  StringStream& stream = given != nullptr ? *given : own;
  std::string buffer;
  HubRequest request;
  bool closeAfter = false;
  ReadOutcome outcome = readRequestHead(stream, buffer, request, closeAfter);
  if (outcome.What == ReadOutcome::Kind::kRead) outcome = readRequestBody(stream, buffer, kMaxBody, request);
  std::string wrote = stream.written.empty() ? "" : " wrote=[" + stream.written + "]";
  switch (outcome.What) {
    case ReadOutcome::Kind::kRefused:
      return std::to_string(outcome.Status) + " " + outcome.Why + (request.Path.empty() ? "" : " at " + request.Path) +
             wrote;
    case ReadOutcome::Kind::kEnded:
      return "ended" + wrote;
    case ReadOutcome::Kind::kDropped:
      return "dropped";
    case ReadOutcome::Kind::kRead:
      break;
  }
  while (stream.readMore(buffer)) {
  }
  return request.Method + " " + request.Path + (request.Query.empty() ? "" : "?" + request.Query) +
         " headers=" + std::to_string(request.Headers.size()) + " body=[" + request.Body + "]" +
         (closeAfter ? " close" : "") + (buffer.empty() ? "" : " next=[" + buffer + "]") + wrote;
}

TEST(HttpWireTest, MalformedAndOversizedRequests) {
  const std::string post = "POST /api/report HTTP/1.1\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string manyHeaders = post;
  for (int i = 0; i < 101; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      // The head.
      {"nothing at all", "", "ended"},
      {"blank lines, then a request", "\r\n\r\nGET /a?b=c&d HTTP/1.1\r\n\r\n", "GET /a?b=c&d headers=0 body=[]"},
      {"no spaces", "GARBAGE\r\n\r\n", "400 malformed request line"},
      {"no version", "GET /\r\n\r\n", "400 malformed request line"},
      {"no method", " /api/report HTTP/1.1\r\n\r\n", "400 malformed request line"},
      {"no target", "POST  HTTP/1.1\r\n\r\n", "400 malformed request line"},
      {"version 2", "GET / HTTP/2.0\r\n\r\n", "400 malformed request line"},
      {"request line too long", "GET /" + std::string(kMaxHeadLine, 'a') + " HTTP/1.1\r\n\r\n",
       "431 request line too long"},
      {"endless request line", "GET /" + std::string(kMaxHeadLine + 10, 'a'), "431 request line too long"},
      {"head cut short", post + "Host: hub\r\n", "ended"},
      {"header without a colon is passed over", post + "Host hub\r\nA:  b \t\r\n\r\n",
       "POST /api/report headers=1 body=[]"},
      {"header line too long", post + "X: " + std::string(kMaxHeadLine, 'a') + "\r\n\r\n",
       "431 request head too large at /api/report"},
      {"100 headers", manyHeaders.substr(0, manyHeaders.find("X-100")) + "\r\n",
       "POST /api/report headers=100 body=[]"},
      {"101 headers", manyHeaders + "\r\n", "431 request head too large at /api/report"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "GET / headers=0 body=[] close"},
      {"Connection: close", "GET / HTTP/1.1\r\nconnection: Close\r\n\r\n", "GET / headers=1 body=[] close"},
      // A body by length.
      {"length", post + "Content-Length: 5\r\n\r\nhelloGET", "POST /api/report headers=1 body=[hello] next=[GET]"},
      {"length cut short", post + "Content-Length: 5\r\n\r\nhel", "ended"},
      {"bad length", post + "Content-Length: 5x\r\n\r\nhello", "400 malformed Content-Length at /api/report"},
      {"negative length", post + "Content-Length: -1\r\n\r\n", "400 malformed Content-Length at /api/report"},
      {"signed length", post + "Content-Length: +5\r\n\r\nhello", "400 malformed Content-Length at /api/report"},
      {"length beyond 64 bits", post + "Content-Length: 18446744073709551616\r\n\r\n",
       "400 malformed Content-Length at /api/report"},
      {"length above the limit", post + "Content-Length: 65\r\n\r\n",
       "413 body of 65 bytes is above the limit of 64 at /api/report"},
      // A chunked body.
      {"chunks", chunked + "5\r\nhello\r\nA;ext=1\r\n, world!!!\r\n0\r\n\r\nnext",
       "POST /api/report headers=1 body=[hello, world!!!] next=[next]"},
      {"chunked wins over a length",
       post + "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
       "POST /api/report headers=2 body=[ok]"},
      {"trailers are dropped", chunked + "2\r\nok\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\nnext",
       "POST /api/report headers=1 body=[ok] next=[next]"},
      {"bad chunk size", chunked + "zz\r\n", "400 malformed chunk size at /api/report"},
      {"chunk size with a prefix", chunked + "0x2\r\nok\r\n0\r\n\r\n", "400 malformed chunk size at /api/report"},
      {"empty chunk size", chunked + "\r\n", "400 malformed chunk size at /api/report"},
      {"chunk size line too long", chunked + std::string(kMaxHeadLine + 1, '1') + "\r\n",
       "400 chunk size line too long at /api/report"},
      {"chunk cut short", chunked + "5\r\nhel", "ended"},
      {"no last chunk", chunked + "2\r\nok\r\n", "ended"},
      {"chunks above the limit", chunked + "40\r\n" + std::string(64, 'a') + "\r\n1\r\n",
       "413 body of 65 bytes is above the limit of 64 at /api/report"},
      // Expect: 100-continue.
      {"continue", post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
       "POST /api/report headers=2 body=[ok] wrote=[HTTP/1.1 100 Continue\r\n\r\n]"},
      {"continue refused at once", post + "Expect: 100-Continue\r\nContent-Length: 65\r\n\r\n",
       "413 body of 65 bytes is above the limit of 64 at /api/report"},
  };
  for (const Case& c : cases) EXPECT_EQ(readOne(c.input), c.want) << c.name;

  // A client that cannot take the interim answer is dropped.
  StringStream deaf(post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok", 7, /*writable=*/false);
  EXPECT_EQ(readOne("", &deaf), "dropped");
}

// The reply bytes: the usual phrase or the given one, our Content-Length
// unless the handler set one, none and no body where HTTP has no body, and
// a pause in the middle of the body where asked.
TEST(HttpWireTest, RepliesAreWrittenAsHTTPWants) {
  auto written = [](const HubReply& reply, std::string_view method, bool closeAfter) {
    StringStream stream("");
    bool ok = writeReply(stream, reply, method, closeAfter, [&](std::chrono::milliseconds d) {
      stream.written += "<pause " + std::to_string(d.count()) + " ms>";
      return true;
    });
    return (ok ? "" : "failed ") + stream.written;
  };
  HubReply json = HubReply::json(R"({"ok":true})");
  EXPECT_EQ(written(json, "POST", false),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  EXPECT_EQ(written(json, "HEAD", true),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n");

  HubReply odd;
  odd.Status = 299;
  odd.Headers = {{"content-length", "99"}};
  odd.Body = "abcd";
  odd.PauseMidBody = 5ms;
  EXPECT_EQ(written(odd, "GET", false), "HTTP/1.1 299 Status\r\ncontent-length: 99\r\n\r\nab<pause 5 ms>cd");

  HubReply empty;
  empty.Status = 204;
  empty.Reason = "Nothing Here";
  empty.Body = "dropped";
  EXPECT_EQ(written(empty, "GET", false), "HTTP/1.1 204 Nothing Here\r\n\r\n");

  StringStream deaf("", 7, /*writable=*/false);
  EXPECT_FALSE(writeReply(deaf, json, "GET", false, [](std::chrono::milliseconds) { return true; }));
}

// The server's own answer is JSON and closes; then it reads and drops what
// the client still sends, leaving nothing in the buffer.
TEST(HttpWireTest, RefusalsAnswerThenDrainTheRest) {
  StringStream stream("the rest of a body that is not wanted");
  std::string buffer = "already read";
  writeRefusal(stream, buffer, 413, "body of 65 bytes is above the limit of 64");
  const std::string body = R"({"error":"body of 65 bytes is above the limit of 64"})";
  EXPECT_EQ(stream.written, "HTTP/1.1 413 Content Too Large\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string rest;
  EXPECT_FALSE(stream.readMore(rest));
}

}  // namespace
}  // namespace tessel::devhub
