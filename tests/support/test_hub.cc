#include "support/test_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace tessel::testing {
namespace {

constexpr size_t kMaxHead = 1 << 20;
constexpr size_t kMaxBody = 256 << 20;

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view usualReason(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {413, "Content Too Large"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return reason;
  }
  return "Status";  // any phrase will do; tests that care set HubReply::Reason
}

}  // namespace

HubReply HubReply::json(std::string body, int status) {
  HubReply reply;
  reply.Status = status;
  reply.Headers = {{"Content-Type", "application/json"}};
  reply.Body = std::move(body);
  return reply;
}

HubReply HubReply::redirect(int status, std::string location) {
  HubReply reply;
  reply.Status = status;
  reply.Headers = {{"Location", std::move(location)}};
  return reply;
}

HubReply HubReply::closeWithoutReply() {
  HubReply reply;
  reply.CloseWithoutReply = true;
  return reply;
}

std::optional<std::string> HubRequest::header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

// Bytes in and out of one connection, through TLS or directly.
class TestHub::Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Appends what arrives to buffer; false at the end of the stream or on error.
  bool readMore(std::string& buffer) {
    char chunk[16384];
    for (;;) {
      int n =
          ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk) : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
      if (n > 0) {
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
      }
      if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      int n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                              : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) {
        if (ssl_ == nullptr && n < 0 && errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one line ending in CRLF from buffer (refilled as needed), without the CRLF.
  bool readLine(std::string& buffer, std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead || !readMore(buffer)) return false;
    }
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return true;
  }

  bool readExactly(std::string& buffer, size_t n, std::string& out) {
    while (buffer.size() < n) {
      if (!readMore(buffer)) return false;
    }
    out.append(buffer, 0, n);
    buffer.erase(0, n);
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

Result<std::unique_ptr<TestHub>> TestHub::start(Options options) {
  std::unique_ptr<TestHub> hub(new TestHub());
  hub->options_ = std::move(options);
  if (hub->options_.scheme == Scheme::kHttps) {
    const TestCertificates& certs = hub->options_.certificates ? *hub->options_.certificates : sharedTestCertificates();
    hub->caCertFile_ = hub->dir_.write("ca.pem", certs.CACert);

    hub->tls_ = SSL_CTX_new(TLS_server_method());
    if (hub->tls_ == nullptr) return newError("test hub: cannot make a TLS context");
    SSL_CTX_set_min_proto_version(hub->tls_, TLS1_2_VERSION);
    BIO* certBio = BIO_new_mem_buf(certs.ServerCert.data(), static_cast<int>(certs.ServerCert.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    BIO_free(certBio);
    BIO* keyBio = BIO_new_mem_buf(certs.ServerKey.data(), static_cast<int>(certs.ServerKey.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    BIO_free(keyBio);
    bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(hub->tls_, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(hub->tls_, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) {
      ERR_clear_error();
      return newError("test hub: cannot load the server certificate");
    }
    SSL_CTX_set_alpn_select_cb(hub->tls_, selectProtocol, hub.get());
  }

  hub->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hub->listenFd_ < 0) return errnoError("test hub: socket", errno);
  int one = 1;
  ::setsockopt(hub->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(hub->listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return errnoError("test hub: bind", errno);
  }
  if (::listen(hub->listenFd_, 64) != 0) return errnoError("test hub: listen", errno);
  socklen_t length = sizeof address;
  ::getsockname(hub->listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  hub->port_ = ntohs(address.sin_port);
  hub->acceptThread_ = std::thread([h = hub.get()] { h->acceptLoop(); });
  return hub;
}

TestHub::~TestHub() {
  stop();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void TestHub::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (Connection& c : connections_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  changed_.notify_all();
  if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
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

std::string TestHub::url(std::string_view pathAndQuery, std::string_view host) const {
  std::string text = options_.scheme == Scheme::kHttps ? "https://" : "http://";
  text.append(host).append(":").append(std::to_string(port_));
  if (pathAndQuery.empty() || pathAndQuery.front() != '/') text.append("/");
  return text.append(pathAndQuery);
}

void TestHub::enqueue(const std::string& path, HubReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path].queue.push_back(std::move(reply));
}

void TestHub::setDefault(const std::string& path, HubReply reply) {
  setHandler(path, [reply = std::move(reply)](const HubRequest&) { return reply; });
}

void TestHub::setHandler(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_[path].handler = std::move(handler);
}

void TestHub::setFallback(HubReply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  fallback_ = std::move(reply);
}

std::vector<HubRequest> TestHub::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<HubRequest> TestHub::requests(std::string_view path) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<HubRequest> matching;
  for (const HubRequest& r : requests_) {
    if (r.Path == path) matching.push_back(r);
  }
  return matching;
}

bool TestHub::waitForRequests(std::string_view path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const HubRequest& r) { return r.Path == path; })) >= count;
  });
}

std::vector<std::vector<std::string>> TestHub::offeredProtocols() const {
  std::lock_guard<std::mutex> lock(mu_);
  return offers_;
}

int TestHub::selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                            unsigned int inLength, void* self) {
  auto* hub = static_cast<TestHub*>(self);
  std::vector<std::string> offered;
  int chosen = -1;
  for (unsigned int i = 0; i < inLength;) {
    unsigned int n = in[i];
    if (i + 1 + n > inLength) break;
    offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
    if (offered.back() == "http/1.1") chosen = static_cast<int>(i);
    i += 1 + n;
  }
  {
    std::lock_guard<std::mutex> lock(hub->mu_);
    hub->offers_.push_back(offered);
  }
  if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;  // this hub speaks HTTP/1.1 only
  *out = in + chosen + 1;
  *outLength = in[chosen];
  return SSL_TLSEXT_ERR_OK;
}

void TestHub::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reap connections that ended, so a long-running hub does not pile up threads.
    std::list<Connection> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = connections_.begin(); it != connections_.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), connections_, it);
        it = next;
      }
    }
    for (Connection& c : finished) c.thread.join();  // done: returns at once
    std::lock_guard<std::mutex> lock(mu_);
    if (fd < 0) {
      if (stopping_) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    if (stopping_) {
      ::close(fd);
      return;
    }
    int id = ++connectionCount_;
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, conn = &c, fd, id] { serve(conn, fd, id); });
  }
}

bool TestHub::pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

HubReply TestHub::replyFor(const HubRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts_.find(request.Path);
    if (it == scripts_.end()) return fallback_;
    if (!it->second.queue.empty()) {
      HubReply reply = std::move(it->second.queue.front());
      it->second.queue.pop_front();
      return reply;
    }
    if (!it->second.handler) return fallback_;
    handler = it->second.handler;
  }
  return handler(request);
}

void TestHub::serve(Connection* connection, int fd, int id) {
  // A client that hangs up makes our writes fail; block SIGPIPE on this
  // thread so that costs an error code, not the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = nullptr;
  bool usable = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    usable = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_accept(ssl) == 1;
  }
  Stream stream(fd, ssl);
  std::string buffer;
  while (usable) {
    // The request head.
    std::string line;
    if (!stream.readLine(buffer, line)) break;
    if (line.empty()) continue;  // blank lines between requests are allowed
    HubRequest request;
    request.Connection = id;
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) break;
    request.Method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    size_t question = target.find('?');
    request.Path = target.substr(0, question);
    if (question != std::string::npos) request.Query = target.substr(question + 1);
    bool headOk = true;
    for (;;) {
      if (!stream.readLine(buffer, line)) {
        headOk = false;
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.Headers.emplace_back(line.substr(0, colon), std::string(trimBlanks(line.substr(colon + 1))));
    }
    if (!headOk) break;

    // The body.
    if (auto expect = request.header("Expect"); expect && equalFold(*expect, "100-continue")) {
      if (!stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    bool bodyOk = true;
    if (auto coding = request.header("Transfer-Encoding"); coding && coding->find("chunked") != std::string::npos) {
      for (;;) {
        if (!stream.readLine(buffer, line)) {
          bodyOk = false;
          break;
        }
        size_t size = std::strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          while (stream.readLine(buffer, line) && !line.empty()) {
          }
          break;
        }
        std::string crlf;
        if (request.Body.size() + size > kMaxBody || !stream.readExactly(buffer, size, request.Body) ||
            !stream.readExactly(buffer, 2, crlf)) {
          bodyOk = false;
          break;
        }
      }
    } else if (auto length = request.header("Content-Length"); length) {
      size_t n = std::strtoul(length->c_str(), nullptr, 10);
      bodyOk = n <= kMaxBody && stream.readExactly(buffer, n, request.Body);
    }
    if (!bodyOk) break;

    bool closeAfter = version == "HTTP/1.0";
    if (auto c = request.header("Connection"); c && equalFold(*c, "close")) closeAfter = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    changed_.notify_all();

    HubReply reply = replyFor(request);
    if (reply.Delay.count() > 0 && !pause(reply.Delay)) break;
    if (reply.CloseWithoutReply) break;

    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                       (reply.Reason.empty() ? std::string(usualReason(reply.Status)) : reply.Reason) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : reply.Headers) {
      head += name + ": " + value + "\r\n";
      if (equalFold(name, "Content-Length")) hasLength = true;
    }
    bool noBody = request.Method == "HEAD" || reply.Status == 204 || reply.Status == 304 || reply.Status < 200;
    if (!hasLength && !noBody) head += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
    if (closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    std::string_view body = noBody ? std::string_view() : std::string_view(reply.Body);
    if (reply.PauseMidBody.count() > 0) {
      size_t half = body.size() / 2;
      if (!stream.writeAll(head + std::string(body.substr(0, half))) || !pause(reply.PauseMidBody) ||
          !stream.writeAll(body.substr(half))) {
        break;
      }
    } else if (!stream.writeAll(head + std::string(body))) {
      break;
    }
    if (closeAfter) break;
  }

  if (ssl != nullptr) SSL_free(ssl);  // no close_notify: some tests want an abrupt end
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mu_);
  ::close(fd);
  connection->fd = -1;
  connection->done = true;
}

}  // namespace tessel::testing
