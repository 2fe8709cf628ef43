#include "devhub/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "devhub/http_wire.h"
#include "devhub/tls_error.h"

namespace tessel::devhub {
namespace {

// The wait before accepting again after running out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackOff{100};

}  // namespace

// Bytes in and out of one connection, through TLS or directly, on a
// non-blocking socket: every wait is a poll bounded by the idle time limit
// and, while reading, by the deadline of the request being read. (A blocking
// read with a receive timeout would not do: one TLS record may take any
// number of reads, each within the timeout.)
class HubServer::Stream : public ByteStream {
 public:
  using Clock = std::chrono::steady_clock;

  Stream(int fd, SSL* ssl, std::chrono::milliseconds idle) : fd_(fd), ssl_(ssl), idle_(idle) {}

  // Reads from now on must be done by deadline; nullopt: no deadline.
  void setReadDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }
  bool readDeadlinePassed() const { return deadline_ && Clock::now() >= *deadline_; }

  // The server side of the TLS handshake. False when it fails or runs out of
  // time; sslError is then SSL_ERROR_SSL for a refusal by the TLS layer.
  bool handshake(int& sslError) {
    sslError = SSL_ERROR_NONE;
    for (;;) {
      ERR_clear_error();
      int result = SSL_accept(ssl_);
      if (result == 1) return true;
      int error = SSL_get_error(ssl_, result);
      // A client that closes before it has said anything in TLS (the
      // agent's check tries the port with a plain connection first) has
      // refused nothing: the library reports it as an error of its own.
      if (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        error = SSL_ERROR_SYSCALL;
      }
      if (!waitForTLS(error, /*reading=*/true)) {
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) sslError = error;
        return false;
      }
    }
  }

  bool readMore(std::string& buffer) override {
    char chunk[16384];
    for (;;) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n > 0) {
          buffer.append(chunk, static_cast<size_t>(n));
          return true;
        }
        if (!waitForTLS(SSL_get_error(ssl_, n), /*reading=*/true)) return false;
        continue;
      }
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (!waitUntilReady(POLLIN, /*reading=*/true)) return false;
    }
  }

  bool writeAll(std::string_view data) override {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        // A retry after a wait passes the same bytes again, as TLS requires.
        ERR_clear_error();
        int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (n > 0) {
          data.remove_prefix(static_cast<size_t>(n));
        } else if (!waitForTLS(SSL_get_error(ssl_, n), /*reading=*/false)) {
          return false;
        }
        continue;
      }
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !waitUntilReady(POLLOUT, false)) {
        return false;
      }
    }
    return true;
  }

 private:
  // After a TLS call that did not finish: waits for what it wants, or false
  // when it failed for good or a time limit passed.
  bool waitForTLS(int sslError, bool reading) {
    if (sslError == SSL_ERROR_WANT_READ) return waitUntilReady(POLLIN, reading);
    if (sslError == SSL_ERROR_WANT_WRITE) return waitUntilReady(POLLOUT, reading);
    return false;
  }

  // Waits until the socket is ready for events (or has hung up, which the
  // next call then reports), within the idle limit and, when reading, the
  // deadline. False when a limit passed first.
  bool waitUntilReady(short events, bool reading) {
    for (;;) {
      Clock::time_point now = Clock::now();
      std::optional<Clock::time_point> until;
      if (idle_.count() > 0) until = now + idle_;
      if (reading && deadline_ && (!until || *deadline_ < *until)) until = deadline_;
      int timeoutMs = -1;
      if (until) {
        if (*until <= now) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
        timeoutMs = static_cast<int>(std::min<decltype(left)>(left, 1 << 30));
      }
      pollfd watched{fd_, events, 0};
      int ready = ::poll(&watched, 1, timeoutMs);
      if (ready > 0) return true;
      if (ready == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  int fd_;
  SSL* ssl_;
  std::chrono::milliseconds idle_;
  std::optional<Clock::time_point> deadline_;
};

Result<std::unique_ptr<HubServer>> HubServer::start(Options options) {
  std::unique_ptr<HubServer> server(new HubServer());
  server->options_ = std::move(options);
  if (server->options_.tls) {
    const auto& [certPem, keyPem] = *server->options_.tls;
    server->tls_ = SSL_CTX_new(TLS_server_method());
    if (server->tls_ == nullptr) return newError("hub server: cannot make a TLS context: " + tlsErrorText());
    SSL_CTX_set_min_proto_version(server->tls_, TLS1_2_VERSION);
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(server->tls_, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(server->tls_, key) == 1 && SSL_CTX_check_private_key(server->tls_) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) return newError("hub server: cannot load the server certificate: " + tlsErrorText());
    SSL_CTX_set_alpn_select_cb(server->tls_, selectProtocol, server.get());
  }
  if (!server->options_.handler) return newError("hub server: no request handler");
  if (server->options_.port < 0 || server->options_.port > 65535) {
    return newError("hub server: port " + std::to_string(server->options_.port) + " is out of range");
  }

  std::string where = "listen on " + server->options_.address + ":" + std::to_string(server->options_.port);
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listenFd_ < 0) return errnoError(where, errno);
  int one = 1;
  ::setsockopt(server->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (::inet_pton(AF_INET, server->options_.address.c_str(), &address.sin_addr) != 1) {
    return newError(where + ": not an IPv4 address");
  }
  address.sin_port = htons(static_cast<uint16_t>(server->options_.port));
  if (::bind(server->listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listenFd_, 64) != 0) {
    return errnoError(where, errno);
  }
  socklen_t length = sizeof address;
  ::getsockname(server->listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  server->port_ = ntohs(address.sin_port);
  if (server->options_.maxConnections == 0) return newError("hub server: at least one connection must be served");
  try {
    server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  } catch (const std::system_error& e) {
    return newError(std::string("hub server: cannot start the accept thread: ") + e.what());
  }
  return server;
}

HubServer::~HubServer() {
  stop();
  if (listenFd_ >= 0) ::close(listenFd_);  // start() failed after making it
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void HubServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  stopped_.notify_all();
  slotFreed_.notify_all();
  if (!acceptThread_.joinable()) return;                 // never started
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  // No new connection can appear now; the list is only read below.
  std::list<Connection> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished.splice(finished.end(), connections_);
  }
  for (Connection& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

int HubServer::selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void* self) {
  auto* server = static_cast<HubServer*>(self);
  std::vector<std::string> offered;
  int chosen = -1;
  for (unsigned int i = 0; i < inLength;) {
    unsigned int n = in[i];
    if (i + 1 + n > inLength) break;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
    if (offered.back() == "http/1.1") chosen = static_cast<int>(i);
    i += 1 + n;
  }
  if (server->options_.protocolsOffered) server->options_.protocolsOffered(std::move(offered));
  if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;  // this server speaks HTTP/1.1 only
  *out = in + chosen + 1;
  *outLength = in[chosen];
  return SSL_TLSEXT_ERR_OK;
}

void HubServer::acceptLoop() {
  for (;;) {
    // Reap connections that ended, so a long-running server does not pile up threads.
    std::list<Connection> finished;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // At the cap, leave the next connection in the listen queue until a
      // served one ends.
      slotFreed_.wait(lock, [&] {
        auto served =
            std::count_if(connections_.begin(), connections_.end(), [](const Connection& c) { return !c.done; });
        return stopping_ || static_cast<size_t>(served) < options_.maxConnections;
      });
      if (stopping_) return;
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections_, it);
        it = next;
      }
    }
    for (Connection& c : finished) c.thread.join();  // done: returns at once

    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The connection stays queued and accept would fail again at once:
        // wait for descriptors or memory to come free rather than spin.
        if (!pause(kAcceptBackOff)) return;
        continue;
      }
      return;  // the listening socket was shut down (stop) or broke
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    int id = ++connectionCount_;
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    try {
      c.thread = std::thread([this, conn = &c, fd, id] { serve(conn, fd, id); });
    } catch (const std::system_error&) {
      // No thread to serve it: this connection is closed, the others go on.
      ::close(fd);
      connections_.pop_back();
      continue;
    }
  }
}

bool HubServer::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stopped_.wait_for(lock, d, [&] { return stopping_; });
}

void HubServer::refuse(HubRefusal refusal) {
  if (options_.refused) options_.refused(refusal);
}

void HubServer::serve(Connection* connection, int fd, int id) {
  // A client that hangs up makes our writes fail; block SIGPIPE on this
  // thread so that costs an error code, not the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  using Clock = Stream::Clock;
  SSL* ssl = nullptr;
  bool usable = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    usable = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
  }
  Stream stream(fd, ssl, options_.idleTimeout);
  if (usable && ssl != nullptr) {
    stream.setReadDeadline(Clock::now() + options_.requestTimeout);
    int sslError = SSL_ERROR_NONE;
    usable = stream.handshake(sslError);
    // Only a refusal by the TLS layer is news (an untrusted certificate, a
    // client speaking plain HTTP); a client that connects and leaves without
    // a word or too slowly, or our own stop, is not.
    if (!usable && sslError == SSL_ERROR_SSL) refuse({0, "", "TLS handshake failed: " + tlsErrorText()});
  }
  std::string buffer;

  // Ends a request the handler never sees. A refused one is answered (and
  // what the client still sends is drained within its deadline); one that
  // stopped arriving is answered 408 when its deadline is what passed (the
  // client may still read), else closed without a word.
  auto endRequest = [&](const ReadOutcome& outcome, const std::string& path) {
    int status = outcome.Status;
    std::string why = outcome.Why;
    if (outcome.What == ReadOutcome::Kind::kEnded && stream.readDeadlinePassed()) {
      status = 408;
      why = "request not complete within " + std::to_string(options_.requestTimeout.count()) + " ms";
    } else if (outcome.What != ReadOutcome::Kind::kRefused) {
      return;
    }
    refuse({status, path, why});
    writeRefusal(stream, buffer, status, why);
  };

  while (usable) {
    // Waiting for the next request is bounded by the idle limit alone; from
    // its first byte on the whole request must arrive within requestTimeout.
    stream.setReadDeadline(std::nullopt);
    if (buffer.empty() && !stream.readMore(buffer)) break;
    stream.setReadDeadline(Clock::now() + options_.requestTimeout);

    HubRequest request;
    request.Connection = id;
    bool closeAfter = false;
    if (ReadOutcome head = readRequestHead(stream, buffer, request, closeAfter);
        head.What != ReadOutcome::Kind::kRead) {
      endRequest(head, request.Path);
      break;
    }
    if (ReadOutcome body = readRequestBody(stream, buffer, options_.maxBodyBytes, request);
        body.What != ReadOutcome::Kind::kRead) {
      endRequest(body, request.Path);
      break;
    }

    stream.setReadDeadline(std::nullopt);
    HubReply reply = options_.handler(request);
    if (reply.Delay.count() > 0 && !pause(reply.Delay)) break;
    if (reply.CloseWithoutReply) break;
    closeAfter = closeAfter || replyClosesConnection(reply);
    if (!writeReply(stream, reply, request.Method, closeAfter,
                    [this](std::chrono::milliseconds d) { return pause(d); })) {
      break;
    }
    if (closeAfter) break;
  }

  if (ssl != nullptr) SSL_free(ssl);  // no close_notify: some tests want an abrupt end
  ERR_clear_error();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ::close(fd);
    connection->fd = -1;
    connection->done = true;
  }
  slotFreed_.notify_all();
}

}  // namespace tessel::devhub
