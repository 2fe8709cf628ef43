// The messages of the hub's HTTP server core: a request as it was received,
// the reply a handler gives, and what the server answered by itself. Plain
// values, shared by the server (http_server.h) and the reading and writing
// of the wire (http_wire.h).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel::devhub {

// One answer.
struct HubReply {
  int Status = 200;
  std::string Reason;                                        // empty: the usual phrase for Status
  std::vector<std::pair<std::string, std::string>> Headers;  // added as given; Content-Length is ours unless set here
  std::string Body;
  std::chrono::milliseconds Delay{0};         // wait after reading the request, before answering
  std::chrono::milliseconds PauseMidBody{0};  // send the head and half the body, wait, then the rest
  bool CloseWithoutReply = false;             // read the request, then close the connection
  // When set, the body is this file's content, read and sent piece by piece
  // (Body and PauseMidBody are then not used), so a large one costs no memory.
  // A file that cannot be read closes the connection without a reply.
  std::string BodyFile;

  static HubReply json(std::string body, int status = 200);
  static HubReply redirect(int status, std::string location);
  static HubReply closeWithoutReply();
};

// One request as the server received it.
struct HubRequest {
  std::string Method;
  std::string Path;                                          // without the query
  std::string Query;                                         // after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, values without surrounding blanks
  std::string Body;                                          // chunked bodies arrive decoded
  int Connection = 0;                                        // 1 for the server's first connection, 2 for the next, ...

  // The first value of the header called name (ignoring letter case).
  std::optional<std::string> header(std::string_view name) const;
};

// A request the server answered by itself, or a connection it dropped.
struct HubRefusal {
  int Status = 0;    // the status sent; 0 when nothing could be sent (TLS handshake failed)
  std::string Path;  // empty when the request line could not be read
  std::string Why;   // "body of 2000000 bytes is above the limit of 1048576"
};

}  // namespace tessel::devhub
