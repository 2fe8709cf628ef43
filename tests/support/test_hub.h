// A scripted hub for tests: a small HTTP/1.1 server on 127.0.0.1 with an
// ephemeral port, speaking HTTPS with a certificate authority made for the
// run (or plain HTTP). It records every request and answers from a script
// kept per path:
//   1. replies queued with enqueue(), each used once, in order;
//   2. then the path's handler (setHandler) or default reply (setDefault);
//   3. paths without a script get the fallback reply (404 with no body).
// A reply can wait before answering, pause in the middle of its body, or
// close the connection without answering at all.
//
// Connections are kept alive, so the client's connection reuse shows in
// HubRequest::Connection. Each connection is served on its own thread by the
// hub's server core (devhub/http_server.h), the one the development hub runs.
//
// Thread safety: every member function may be called from any thread, also
// while requests are being served. Handlers run on connection threads, without
// the hub's lock held, so they may call the hub. Destroying the hub (or stop())
// closes all connections, cuts short replies that are waiting, and joins the
// threads; what was recorded stays readable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devhub/http_server.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tessel::testing {

// One scripted answer: status, reason, headers, body, and the Delay,
// PauseMidBody and CloseWithoutReply misbehaviours (devhub/http_server.h).
using HubReply = devhub::HubReply;
// One request as the hub received it, with header() to look one up.
using HubRequest = devhub::HubRequest;

// Scripted answers beside HubReply::json, redirect and closeWithoutReply.
// The status with the body as given and no headers of our own.
inline HubReply replyWithStatus(int status, std::string body) {
  HubReply reply;
  reply.Status = status;
  reply.Body = std::move(body);
  return reply;
}
// The status with its own reason phrase, the body as given.
inline HubReply replyWithReason(int status, std::string reason, std::string body) {
  HubReply reply = replyWithStatus(status, std::move(body));
  reply.Reason = std::move(reason);
  return reply;
}
// The status with the body as "text/html", as a proxy's error page comes.
inline HubReply htmlReply(int status, std::string body) {
  HubReply reply = replyWithStatus(status, std::move(body));
  reply.Headers = {{"Content-Type", "text/html"}};
  return reply;
}
// 200 with the body, sent only after the delay.
inline HubReply delayedReply(std::chrono::milliseconds delay, std::string body) {
  HubReply reply = replyWithStatus(200, std::move(body));
  reply.Delay = delay;
  return reply;
}
// 200 with the head and half the body at once, the rest after the pause.
inline HubReply pausedBodyReply(std::chrono::milliseconds pause, std::string body) {
  HubReply reply = replyWithStatus(200, std::move(body));
  reply.PauseMidBody = pause;
  return reply;
}

// 200 with body sent in chunks of at most `each` bytes ("Transfer-Encoding:
// chunked"): to the client, a reply of unknown length. (The Content-Length
// that the server core adds beside it counts for nothing with chunks.)
inline HubReply chunkedReply(std::string_view body, size_t each) {
  std::string encoded;
  for (size_t at = 0; at < body.size(); at += each) {
    std::string_view piece = body.substr(at, each);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    encoded += size;
    encoded.append(piece);
    encoded += "\r\n";
  }
  encoded += "0\r\n\r\n";
  HubReply reply = replyWithStatus(200, std::move(encoded));
  reply.Headers = {{"Transfer-Encoding", "chunked"}};
  return reply;
}

class TestHub {
 public:
  enum class Scheme { kHttps, kHttp };
  struct Options {
    Scheme scheme = Scheme::kHttps;
    // The server's certificates; sharedTestCertificates() when unset.
    std::optional<TestCertificates> certificates;
    // The IPv4 address listened on.
    std::string address = "127.0.0.1";
  };
  using Handler = std::function<HubReply(const HubRequest&)>;

  // Listens on 127.0.0.1 with a port of the system's choosing and serves
  // until destroyed. Fails when it cannot listen or load its certificate.
  static Result<std::unique_ptr<TestHub>> start(Options options);
  static Result<std::unique_ptr<TestHub>> start() { return start(Options{}); }
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:PORT/path?query"; host may be another name for the
  // loopback address, such as localhost.
  std::string url(std::string_view pathAndQuery = "/", std::string_view host = "127.0.0.1") const;
  // The authority's certificate as a PEM file, to be named by
  // KORVA_AGENT_CA_CERT_FILE; empty for plain HTTP.
  const std::string& caCertFile() const { return caCertFile_; }

  void enqueue(const std::string& path, HubReply reply);
  void setDefault(const std::string& path, HubReply reply);
  void setHandler(const std::string& path, Handler handler);
  void setFallback(HubReply reply);

  std::vector<HubRequest> requests() const;
  std::vector<HubRequest> requests(std::string_view path) const;
  // Waits until at least count requests for path have arrived; false when
  // timeout passes first.
  bool waitForRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout) const;
  // For each TLS handshake, the application protocols the client offered
  // ("h2", "http/1.1"), recorded even when the handshake then fails.
  std::vector<std::vector<std::string>> offeredProtocols() const;

  // Closes everything and joins the threads; idempotent.
  void stop();

 private:
  struct Script {
    std::list<HubReply> queue;
    Handler handler;  // set by setHandler or setDefault
  };

  TestHub() = default;
  HubReply replyFor(const HubRequest& request);

  Options options_;
  ScopedTempDir dir_;
  std::string caCertFile_;
  int port_ = 0;
  std::unique_ptr<devhub::HubServer> server_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;             // a request arrived
  std::map<std::string, Script, std::less<>> scripts_;  // GUARDED_BY(mu_)
  HubReply fallback_ = replyWithStatus(404, "");        // GUARDED_BY(mu_)
  std::vector<HubRequest> requests_;                    // GUARDED_BY(mu_)
  std::vector<std::vector<std::string>> offers_;        // GUARDED_BY(mu_)
};

}  // namespace tessel::testing
