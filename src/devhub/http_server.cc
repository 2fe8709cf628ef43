#include "devhub/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/http_status.h"
#include "base/text.h"
#include "devhub/tls_error.h"

namespace tessel::devhub {
namespace {

constexpr size_t kMaxLine = 16 << 10;  // one line of the head
constexpr size_t kMaxHeaders = 100;
constexpr size_t kMaxDrain = 16 << 20;  // bytes read and dropped after refusing a request

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A whole unsigned number in the given base, or nothing.
std::optional<size_t> parseSize(std::string_view text, int base) {
  size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The usual reason phrase for status; any phrase will do for codes without
// one (callers that care set HubReply::Reason).
std::string reasonFor(int status) {
  std::string_view reason = reasonPhrase(status);
  return std::string(reason.empty() ? "Status" : reason);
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
    if (equalFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

// Bytes in and out of one connection, through TLS or directly.
class HubServer::Stream {
 public:
  enum class Line { kOk, kEnd, kTooLong };

  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Appends what arrives to buffer; false at the end of the stream, on an
  // error or when the idle time limit passes.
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
  Line readLine(std::string& buffer, std::string& line) {
    size_t end;
    while ((end = buffer.find("\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxLine) return Line::kTooLong;
      if (!readMore(buffer)) return Line::kEnd;
    }
    if (end > kMaxLine) return Line::kTooLong;
    line = buffer.substr(0, end);
    buffer.erase(0, end + 2);
    return Line::kOk;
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

// Streams what is left of the open file fd to the stream in pieces.
bool HubServer::sendFile(Stream& stream, int fd) {
  std::string piece(256 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!stream.writeAll(std::string_view(piece.data(), static_cast<size_t>(n)))) return false;
  }
}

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

  std::string where = "listen on 127.0.0.1:" + std::to_string(server->options_.port);
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listenFd_ < 0) return errnoError(where, errno);
  int one = 1;
  ::setsockopt(server->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server->options_.port));
  if (::bind(server->listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(server->listenFd_, 64) != 0) {
    return errnoError(where, errno);
  }
  socklen_t length = sizeof address;
  ::getsockname(server->listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  server->port_ = ntohs(address.sin_port);
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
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
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Reap connections that ended, so a long-running server does not pile up threads.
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
    if (options_.idleTimeout.count() > 0) {
      timeval limit{};
      limit.tv_sec = static_cast<time_t>(options_.idleTimeout.count() / 1000);
      limit.tv_usec = static_cast<suseconds_t>(options_.idleTimeout.count() % 1000 * 1000);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    int id = ++connectionCount_;
    Connection& c = connections_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, conn = &c, fd, id] { serve(conn, fd, id); });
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

  SSL* ssl = nullptr;
  bool usable = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    usable = ssl != nullptr && SSL_set_fd(ssl, fd) == 1;
    if (int accepted = usable ? SSL_accept(ssl) : 0; usable && accepted != 1) {
      usable = false;
      // Only a refusal by the TLS layer is news (an untrusted certificate, a
      // client speaking plain HTTP); a client that connects and leaves without
      // a word, or our own stop, is not.
      if (SSL_get_error(ssl, accepted) == SSL_ERROR_SSL) refuse({0, "", "TLS handshake failed: " + tlsErrorText()});
    }
  }
  Stream stream(fd, ssl);
  std::string buffer;

  // Answers a request the handler never sees; the connection ends after it.
  // Whatever the client is still sending is read and dropped for a while, so
  // its sending is not cut short by a reset before it has read the answer.
  auto answerItself = [&](int status, const std::string& path, std::string why) {
    std::string body = R"({"error":")" + why + R"("})";
    refuse({status, path, why});
    bool sent = stream.writeAll("HTTP/1.1 " + std::to_string(status) + " " + reasonFor(status) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body);
    for (size_t dropped = buffer.size(); sent && dropped < kMaxDrain;) {
      buffer.clear();
      if (!stream.readMore(buffer)) break;
      dropped += buffer.size();
    }
  };

  while (usable) {
    // The request head.
    std::string line;
    Stream::Line got = stream.readLine(buffer, line);
    if (got == Stream::Line::kTooLong) {
      answerItself(431, "", "request line too long");
      break;
    }
    if (got == Stream::Line::kEnd) break;
    if (line.empty()) continue;  // blank lines between requests are allowed
    HubRequest request;
    request.Connection = id;
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 7, "HTTP/1.") != 0) {
      answerItself(400, "", "malformed request line");
      break;
    }
    request.Method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string version = line.substr(sp2 + 1);
    size_t question = target.find('?');
    request.Path = target.substr(0, question);
    if (question != std::string::npos) request.Query = target.substr(question + 1);
    std::string headProblem;
    int headStatus = 400;
    for (;;) {
      got = stream.readLine(buffer, line);
      if (got != Stream::Line::kOk || request.Headers.size() > kMaxHeaders) {
        if (got != Stream::Line::kEnd) {
          headStatus = 431;
          headProblem = "request head too large";
        }
        break;
      }
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.Headers.emplace_back(line.substr(0, colon), std::string(trimBlanks(line.substr(colon + 1))));
    }
    if (got == Stream::Line::kEnd) break;
    if (!headProblem.empty()) {
      answerItself(headStatus, request.Path, headProblem);
      break;
    }

    // The body.
    auto tooLarge = [&](size_t n) {
      return "body of " + std::to_string(n) + " bytes is above the limit of " + std::to_string(options_.maxBodyBytes);
    };
    if (auto expect = request.header("Expect"); expect && equalFoldASCII(*expect, "100-continue")) {
      if (auto length = request.header("Content-Length"); length) {
        if (auto n = parseSize(*length, 10); n && *n > options_.maxBodyBytes) {
          answerItself(413, request.Path, tooLarge(*n));
          break;
        }
      }
      if (!stream.writeAll("HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    std::string bodyProblem;
    int bodyStatus = 400;
    bool bodyEnded = false;  // the client went away mid-body
    if (auto coding = request.header("Transfer-Encoding"); coding && coding->find("chunked") != std::string::npos) {
      for (;;) {
        got = stream.readLine(buffer, line);
        if (got != Stream::Line::kOk) {
          bodyEnded = got == Stream::Line::kEnd;
          if (!bodyEnded) bodyProblem = "chunk size line too long";
          break;
        }
        std::string_view sizeText = trimBlanks(std::string_view(line).substr(0, line.find(';')));
        std::optional<size_t> size = parseSize(sizeText, 16);
        if (!size) {
          bodyProblem = "malformed chunk size";
          break;
        }
        if (*size == 0) {
          while (stream.readLine(buffer, line) == Stream::Line::kOk && !line.empty()) {
          }
          break;
        }
        if (*size > options_.maxBodyBytes - request.Body.size()) {
          bodyStatus = 413;
          bodyProblem = tooLarge(request.Body.size() + *size);
          break;
        }
        std::string crlf;
        if (!stream.readExactly(buffer, *size, request.Body) || !stream.readExactly(buffer, 2, crlf)) {
          bodyEnded = true;
          break;
        }
      }
    } else if (auto length = request.header("Content-Length"); length) {
      std::optional<size_t> n = parseSize(*length, 10);
      if (!n) {
        bodyProblem = "malformed Content-Length";
      } else if (*n > options_.maxBodyBytes) {
        bodyStatus = 413;
        bodyProblem = tooLarge(*n);
      } else {
        bodyEnded = !stream.readExactly(buffer, *n, request.Body);
      }
    }
    if (bodyEnded) break;
    if (!bodyProblem.empty()) {
      answerItself(bodyStatus, request.Path, bodyProblem);
      break;
    }

    bool closeAfter = version == "HTTP/1.0";
    if (auto c = request.header("Connection"); c && equalFoldASCII(*c, "close")) closeAfter = true;
    std::string method = request.Method;
    HubReply reply = options_.handler(request);
    if (reply.Delay.count() > 0 && !pause(reply.Delay)) break;
    if (reply.CloseWithoutReply) break;
    int bodyFile = -1;
    size_t bodySize = reply.Body.size();
    if (!reply.BodyFile.empty()) {
      struct stat st;
      bodyFile = ::open(reply.BodyFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (bodyFile < 0) break;
      if (::fstat(bodyFile, &st) != 0) {
        ::close(bodyFile);
        break;
      }
      bodySize = static_cast<size_t>(st.st_size);
    }

    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " +
                       (reply.Reason.empty() ? reasonFor(reply.Status) : reply.Reason) + "\r\n";
    bool hasLength = false;
    bool replyCloses = false;
    for (const auto& [name, value] : reply.Headers) {
      head += name + ": " + value + "\r\n";
      if (equalFoldASCII(name, "Content-Length")) hasLength = true;
      if (equalFoldASCII(name, "Connection") && equalFoldASCII(trimBlanks(value), "close")) replyCloses = true;
    }
    bool noBody = method == "HEAD" || reply.Status == 204 || reply.Status == 304 || reply.Status < 200;
    if (!hasLength && !noBody) head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    if (closeAfter && !replyCloses) head += "Connection: close\r\n";
    closeAfter = closeAfter || replyCloses;
    head += "\r\n";
    if (bodyFile >= 0) {
      bool sent = stream.writeAll(head) && (noBody || sendFile(stream, bodyFile));
      ::close(bodyFile);
      if (!sent) break;
      if (closeAfter) break;
      continue;
    }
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

}  // namespace tessel::devhub
