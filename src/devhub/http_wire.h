// The HTTP/1.1 wire format as the hub server speaks it, over a ByteStream:
// reading a request head, reading the body it announces, and writing a reply
// (the handler's, or the server's own refusal). These know nothing of
// sockets, TLS or time: the server hands them its connection's stream, which
// carries the time limits, and tests hand them a string.
//
// Each reader takes the connection's buffer: bytes already read and not yet
// used. It reads more through the stream as needed and leaves in the buffer
// whatever follows the part it read (the start of the next request).
//
// Not thread-safe by themselves: one connection, one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "devhub/http_message.h"

namespace tessel::devhub {

// Bytes in and out of one connection.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Appends what arrives (at least one byte) to buffer; false at the end of
  // the stream, on an error or when a time limit passes.
  virtual bool readMore(std::string& buffer) = 0;
  // Sends all of data; false when it cannot.
  virtual bool writeAll(std::string_view data) = 0;
};

// How reading a part of a request ended.
struct ReadOutcome {
  enum class Kind {
    kRead,     // the part is complete
    kEnded,    // the stream ended, failed or ran out of time first
    kDropped,  // an interim answer could not be written: close without a word
    kRefused,  // malformed or too large: answer Status with Why, then close
  };
  Kind What = Kind::kRead;
  int Status = 0;
  std::string Why;  // "malformed chunk size"
};

// The longest line of a head (request line, header or chunk size line), and
// the most headers one request may have.
inline constexpr size_t kMaxHeadLine = 16 << 10;
inline constexpr size_t kMaxHeaders = 100;

// Reads a request head: blank lines, a request line "METHOD TARGET HTTP/1.x",
// header lines and the empty line that ends them. Fills request's Method,
// Path and Query (the target split at the first "?") and Headers (in order,
// values without surrounding blanks; a line without a colon is passed over).
// closeAfter tells whether the client wants the connection closed after the
// reply (HTTP/1.0, or "Connection: close"). Refusals, with request.Path still
// empty for the first two:
//   431 "request line too long"   400 "malformed request line"
//   431 "request head too large"  (a header line above kMaxHeadLine bytes,
//                                  or more than kMaxHeaders headers)
ReadOutcome readRequestHead(ByteStream& stream, std::string& buffer, HubRequest& request, bool& closeAfter);

// Reads the body that request's head announces into request.Body (decoded):
// chunked when Transfer-Encoding names "chunked" (whatever Content-Length
// says; chunk extensions and trailers are read and dropped), else
// Content-Length bytes, else none. For "Expect: 100-continue" it first
// writes "100 Continue", or refuses at once a Content-Length above
// maxBodyBytes. Refusals:
//   400 "malformed Content-Length"   400 "malformed chunk size"
//   400 "chunk size line too long"   413 "body of N bytes is above the limit of M"
ReadOutcome readRequestBody(ByteStream& stream, std::string& buffer, size_t maxBodyBytes, HubRequest& request);

// Whether reply's own headers say "Connection: close": the connection then
// ends once the reply is written, whatever its Content-Length promised (how
// tests cut a body short).
bool replyClosesConnection(const HubReply& reply);

// Writes reply to a request made with method: the status line (Reason, or
// the usual phrase), reply's headers as given, Content-Length unless set
// there, "Connection: close" when closeAfter (unless the reply has it), then
// the body, or the content of BodyFile read and sent piece by piece (false
// when that file cannot be read). HEAD, 1xx, 204
// and 304 replies carry no body and get no Content-Length from us. With
// PauseMidBody, half the body is written, then pause(PauseMidBody) runs
// (false: stop there), then the rest. False when a write fails or pause
// says stop. Delay and CloseWithoutReply are the caller's.
bool writeReply(ByteStream& stream, const HubReply& reply, std::string_view method, bool closeAfter,
                const std::function<bool(std::chrono::milliseconds)>& pause);

// Answers a request that is refused with status: {"error":"<why>"} and
// "Connection: close". Then reads and drops what the client still sends
// (up to 16 MiB, until the stream ends or its time limit passes), so its
// sending is not cut short by a reset before it has read the answer. why is
// one of the texts above, put in as it is.
void writeRefusal(ByteStream& stream, std::string& buffer, int status, std::string_view why);

}  // namespace tessel::devhub
