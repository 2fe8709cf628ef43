/*
 * Turns bytes from a ByteStream into a HubRequest, and a HubReply back into bytes. The caller
 * reads the head first, since the body reader takes its framing from the headers the head reader
 * stored; both draw on one buffer, where bytes past the current part stay for the next call. Small
 * helpers take a line or an exact count off the front of that buffer, refilling it when it runs
 * short. A reader reports how it ended instead of answering, so writing a refusal is a separate
 * step that goes through the same reply writer.
 */
#include "devhub/http_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "base/http_status.h"
#include "base/number.h"
#include "base/text.h"

namespace tessel::devhub {
namespace {

constexpr size_t kMaxDrain = 16 << 20;  // bytes read and dropped after refusing a request

enum class Line { kOk, kEnd, kTooLong };

// The result points into the caller's text, so that text must outlive it.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads one line ending in CRLF from buffer (refilled as needed), without the CRLF.
Line readLine(ByteStream& stream, std::string& buffer, std::string& line) {
  size_t end;
  while ((end = buffer.find("\r\n")) == std::string::npos) {
    // No CRLF so far: stopping here keeps a client that never ends its line from growing the
    // buffer without limit.
    if (buffer.size() > kMaxHeadLine) return Line::kTooLong;
    if (!stream.readMore(buffer)) return Line::kEnd;
  }
  // A single read can bring an overlong line together with its CRLF; the check inside the loop
  // never sees that one.
  if (end > kMaxHeadLine) return Line::kTooLong;
  line = buffer.substr(0, end);
  buffer.erase(0, end + 2);
  return Line::kOk;
}

// Moves the first n bytes of buffer (refilled as needed) to the end of out.
bool readExactly(ByteStream& stream, std::string& buffer, size_t n, std::string& out) {
  // The buffer grows to n bytes before anything is copied, so callers check n against the body
  // limit first. When the stream ends early, out is left untouched.
  while (buffer.size() < n) {
    if (!stream.readMore(buffer)) return false;
  }
  out.append(buffer, 0, n);
  buffer.erase(0, n);
  return true;
}

ReadOutcome refused(int status, std::string why) { return {ReadOutcome::Kind::kRefused, status, std::move(why)}; }
ReadOutcome ended() { return {ReadOutcome::Kind::kEnded, 0, ""}; }

std::string tooLarge(uint64_t n, size_t maxBodyBytes) {
  return "body of " + std::to_string(n) + " bytes is above the limit of " + std::to_string(maxBodyBytes);
}

// The usual reason phrase for status; any phrase will do for codes without
// one (callers that care set HubReply::Reason).
std::string reasonFor(int status) {
  std::string_view reason = reasonPhrase(status);
  return std::string(reason.empty() ? "Status" : reason);
}

}  // namespace

ReadOutcome readRequestHead(ByteStream& stream, std::string& buffer, HubRequest& request, bool& closeAfter) {
  // Blank lines before the request line are allowed.
  std::string line;
  Line got;
  do {
    got = readLine(stream, buffer, line);
  } while (got == Line::kOk && line.empty());
  if (got == Line::kTooLong) return refused(431, "request line too long");
  if (got == Line::kEnd) return ended();
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // Method and target are not empty: a line beginning with a space, or with
  // two between the method and the version, names none.
  if (sp1 == std::string::npos || sp1 == 0 || sp2 <= sp1 + 1 || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
    return refused(400, "malformed request line");
  }
  request.Method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string version = line.substr(sp2 + 1);
  size_t question = target.find('?');
  request.Path = target.substr(0, question);
  if (question != std::string::npos) request.Query = target.substr(question + 1);

  for (;;) {
    got = readLine(stream, buffer, line);
    if (got == Line::kEnd) return ended();
    // The count is taken before the line is stored: after 100 headers the empty line still passes,
    // while after 101 any further line, even the empty one, is refused.
    if (got == Line::kTooLong || request.Headers.size() > kMaxHeaders) return refused(431, "request head too large");
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The trimmed view points into a temporary that dies with this statement, hence the copy into
    // a string here.
    request.Headers.emplace_back(line.substr(0, colon), std::string(trimBlanks(line.substr(colon + 1))));
  }
  closeAfter = version == "HTTP/1.0";
  if (auto c = request.header("Connection"); c && equalFoldASCII(*c, "close")) closeAfter = true;
  return {};
}

ReadOutcome readRequestBody(ByteStream& stream, std::string& buffer, size_t maxBodyBytes, HubRequest& request) {
  if (auto expect = request.header("Expect"); expect && equalFoldASCII(*expect, "100-continue")) {
    if (auto length = request.header("Content-Length"); length) {
      // Checked before the go-ahead, so that a client announcing too much is turned away before it
      // sends the body. A length that does not parse is left to the check further down.
      if (auto n = parseUnsigned(*length); n && *n > maxBodyBytes) return refused(413, tooLarge(*n, maxBodyBytes));
    }
    if (!stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) return {ReadOutcome::Kind::kDropped, 0, ""};
  }

  if (auto coding = request.header("Transfer-Encoding"); coding && coding->find("chunked") != std::string::npos) {
    for (std::string line;;) {
      Line got = readLine(stream, buffer, line);
      if (got == Line::kEnd) return ended();
      if (got == Line::kTooLong) return refused(400, "chunk size line too long");
      // Cut from a view of line, not from a copy, because sizeText is used after this statement.
      // "1a;name=x" gives "1a", which is 26 bytes.
      std::string_view sizeText = trimBlanks(std::string_view(line).substr(0, line.find(';')));
      std::optional<uint64_t> size = parseUnsigned(sizeText, 16);
      if (!size) return refused(400, "malformed chunk size");
      if (*size == 0) {
        // The trailers, up to the empty line, are dropped.
        while (readLine(stream, buffer, line) == Line::kOk && !line.empty()) {
        }
        return {};
      }
      // Subtracting keeps a huge chunk size from wrapping the sum around and passing. Body never
      // exceeds the limit here, so the difference cannot go below zero. With a limit of 10 and 6
      // bytes held, a chunk of 5 is refused, as 5 > 4.
      if (*size > maxBodyBytes - request.Body.size()) {
        return refused(413, tooLarge(request.Body.size() + *size, maxBodyBytes));
      }
      std::string crlf;
      if (!readExactly(stream, buffer, *size, request.Body) || !readExactly(stream, buffer, 2, crlf)) return ended();
    }
  }

  // Reached only without chunked coding, since the loop above leaves only by returning.
  if (auto length = request.header("Content-Length"); length) {
    std::optional<uint64_t> n = parseUnsigned(*length);
    if (!n) return refused(400, "malformed Content-Length");
    if (*n > maxBodyBytes) return refused(413, tooLarge(*n, maxBodyBytes));
    if (!readExactly(stream, buffer, *n, request.Body)) return ended();
  }
  return {};
}

namespace {

// Streams what is left of the open file fd to the stream in pieces.
bool writeFile(ByteStream& stream, int fd) {
  std::string piece(256 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n == 0) return true;
    if (n < 0) {
      // A signal interrupted the read before it got any data; try again.
      if (errno == EINTR) continue;
      return false;
    }
    if (!stream.writeAll(std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
  }
}

}  // namespace

bool replyClosesConnection(const HubReply& reply) {
  for (const auto& [name, value] : reply.Headers) {
    if (equalFoldASCII(name, "Connection") && equalFoldASCII(trimBlanks(value), "close")) return true;
  }
  return false;
}

bool writeReply(ByteStream& stream, const HubReply& reply, std::string_view method, bool closeAfter,
                const std::function<bool(std::chrono::milliseconds)>& pause) {
  // Stays -1 when the body comes from reply.Body.
  int bodyFile = -1;
  size_t bodySize = reply.Body.size();
  if (!reply.BodyFile.empty()) {
    struct stat st;
    bodyFile = ::open(reply.BodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    // The file is opened and measured before the head is written, so a failure here has sent
    // nothing yet.
    if (bodyFile < 0) return false;
    if (::fstat(bodyFile, &st) != 0) {
      ::close(bodyFile);
      return false;
    }
    bodySize = static_cast<size_t>(st.st_size);
  }

  std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                     (reply.Reason.empty() ? reasonFor(reply.Status) : reply.Reason) + "\r\n";
  bool hasLength = false;
  for (const auto& [name, value] : reply.Headers) {
    head += name + ": " + value + "\r\n";
    if (equalFoldASCII(name, "Content-Length")) hasLength = true;
  }
  bool noBody = method == "HEAD" || reply.Status == 204 || reply.Status == 304 || reply.Status < 200;
  if (!hasLength && !noBody) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  // A reply that already carries the header must not get it twice.
  if (closeAfter && !replyClosesConnection(reply)) head += "Connection: close\r\n";
  head += "\r\n";
  if (bodyFile >= 0) {
    bool sent = stream.writeAll(head) && (noBody || writeFile(stream, bodyFile));
    ::close(bodyFile);
    return sent;
  }
  std::string_view body = noBody ? std::string_view() : std::string_view(reply.Body);
  if (reply.PauseMidBody.count() > 0) {
    // An odd size puts the extra byte in the second part: 5 bytes go out as 2, then 3.
    size_t half = body.size() / 2;
    return stream.writeAll(head + std::string(body.substr(0, half))) && pause(reply.PauseMidBody) &&
           stream.writeAll(body.substr(half));
  }
  return stream.writeAll(head + std::string(body));
}

void writeRefusal(ByteStream& stream, std::string& buffer, int status, std::string_view why) {
  HubReply reply = HubReply::json(R"({"error":")" + std::string(why) + R"("})", status);
  // The empty method is not HEAD, so the error text is sent whatever the request's method was.
  if (!writeReply(stream, reply, "", /*closeAfter=*/true, [](std::chrono::milliseconds) { return true; })) return;
  // Bytes already waiting in the buffer count towards the limit. Clearing it each round keeps
  // memory small and makes its size afterwards just what the last read brought.
  for (size_t dropped = buffer.size(); dropped < kMaxDrain;) {
    buffer.clear();
    if (!stream.readMore(buffer)) break;
    dropped += buffer.size();
  }
}

}  // namespace tessel::devhub
