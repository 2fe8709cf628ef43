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
// HubRequest::Connection. Each connection is served on its own thread.
//
// Thread safety: every member function may be called from any thread, also
// while requests are being served. Handlers run on connection threads, without
// the hub's lock held, so they may call the hub. Destroying the hub (or stop())
// closes all connections, cuts short replies that are waiting, and joins the
// threads; what was recorded stays readable.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"
#include "support/test_certs.h"

namespace tessel::testing {

// One scripted answer.
struct HubReply {
  int Status = 200;
  std::string Reason;                                        // empty: the usual phrase for Status
  std::vector<std::pair<std::string, std::string>> Headers;  // added as given; Content-Length is ours unless set here
  std::string Body;
  std::chrono::milliseconds Delay{0};         // wait after reading the request, before answering
  std::chrono::milliseconds PauseMidBody{0};  // send the head and half the body, wait, then the rest
  bool CloseWithoutReply = false;             // read the request, then close the connection

  static HubReply json(std::string body, int status = 200);
  static HubReply redirect(int status, std::string location);
  static HubReply closeWithoutReply();
};

// One request as the hub received it.
struct HubRequest {
  std::string Method;
  std::string Path;                                          // without the query
  std::string Query;                                         // after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> Headers;  // in order, values without surrounding blanks
  std::string Body;                                          // chunked bodies arrive decoded
  int Connection = 0;                                        // 1 for the hub's first connection, 2 for the next, ...

  // The first value of the header called name (ignoring letter case).
  std::optional<std::string> header(std::string_view name) const;
};

class TestHub {
 public:
  enum class Scheme { kHttps, kHttp };
  struct Options {
    Scheme scheme = Scheme::kHttps;
    // The server's certificates; sharedTestCertificates() when unset.
    std::optional<TestCertificates> certificates;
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
  struct Connection {
    int fd = -1;  // GUARDED_BY(mu_); -1 once closed
    bool done = false;
    std::thread thread;
  };
  class Stream;

  TestHub() = default;
  void acceptLoop();
  void serve(Connection* connection, int fd, int id);
  HubReply replyFor(const HubRequest& request);
  // Waits for d or until the hub stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                            unsigned int inLength, void* self);

  Options options_;
  ScopedTempDir dir_;
  std::string caCertFile_;
  int listenFd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;             // a request arrived, or the hub stops
  bool stopping_ = false;                               // GUARDED_BY(mu_)
  std::map<std::string, Script, std::less<>> scripts_;  // GUARDED_BY(mu_)
  HubReply fallback_{404, "", {}, "", {}, {}, false};   // GUARDED_BY(mu_)
  std::vector<HubRequest> requests_;                    // GUARDED_BY(mu_)
  std::vector<std::vector<std::string>> offers_;        // GUARDED_BY(mu_)
  std::list<Connection> connections_;                   // GUARDED_BY(mu_)
  int connectionCount_ = 0;                             // GUARDED_BY(mu_)
};

}  // namespace tessel::testing
