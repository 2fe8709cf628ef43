// The hub server core against clients that misbehave on purpose: too slow,
// too many, or arriving when the process has no descriptor to spare.
#include "devhub/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certs.h"

namespace tessel::devhub {
namespace {

using namespace std::chrono_literals;

// A server answering 200 to everything, counting what reaches the handler
// and recording its own refusals.
class CountingServer {
 public:
  explicit CountingServer(HubServer::Options options, bool https = false) {
    if (https) {
      const auto& certs = tessel::testing::sharedTestCertificates();
      options.tls = {certs.ServerCert, certs.ServerKey};
    }
    options.handler = [this](const HubRequest&) {
      ++handled;
      return HubReply::json(R"({"ok":true})");
    };
    options.refused = [this](const HubRefusal& r) {
      std::lock_guard<std::mutex> lock(mu_);
      refusals_.push_back(std::to_string(r.Status) + " [" + r.Path + "] " + r.Why);
    };
    Result<std::unique_ptr<HubServer>> started = HubServer::start(std::move(options));
    EXPECT_TRUE(started) << started.error().message();
    if (started) server = std::move(*started);
  }
  std::vector<std::string> refusals() {
    std::lock_guard<std::mutex> lock(mu_);
    return refusals_;
  }

  std::unique_ptr<HubServer> server;
  std::atomic<int> handled{0};

 private:
  std::mutex mu_;
  std::vector<std::string> refusals_;
};

// A plain TCP connection to 127.0.0.1:port, or -1.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  // Reads below give up after this long rather than hang a failing test.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool readableWithin(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
}

// Everything the server sends until it closes (or 10 s of silence).
std::string readToEnd(int fd) {
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<size_t>(n));
  return out;
}

// Sends text one byte every 20 ms until the server answers or closes, or for
// at most 10 s. True when the server spoke or closed before that.
bool trickle(const std::string& text, const std::function<bool(char)>& sendByte, int fd) {
  auto giveUp = std::chrono::steady_clock::now() + 10s;
  for (size_t i = 0; std::chrono::steady_clock::now() < giveUp; ++i) {
    if (!sendByte(text[i % text.size()])) return true;  // the server has closed
    if (readableWithin(fd, 20ms)) return true;
  }
  return false;
}

// One byte every 20 ms never completes a request within 300 ms: the server
// cuts the client off at the deadline, whether it trickles the head, the body
// (head and body share one deadline) or, over TLS, whole one-byte records or
// the handshake itself. Without a deadline such a client holds its thread
// for as long as it likes.
TEST(HubServerTest, TricklingClientsAreCutOffAtTheRequestDeadline) {
  const std::string head = "POST /api/report HTTP/1.1\r\nHost: hub\r\nContent-Length: 4000\r\n\r\n";
  const std::string body(4000, 'x');
  enum class Way { kPlain, kTlsRecords, kTlsHandshake };
  struct Case {
    const char* name;
    Way way;
    std::string sentWhole, trickled;
    std::string refusal;  // "" : none is reported
  } cases[] = {
      {"head trickled", Way::kPlain, "", head + body, "408 [] request not complete within 300 ms"},
      {"body trickled", Way::kPlain, head, body, "408 [/api/report] request not complete within 300 ms"},
      {"TLS, one byte per record", Way::kTlsRecords, "", head + body, "408 [] request not complete within 300 ms"},
      // Any bytes will do: the handshake never completes.
      {"TLS handshake trickled", Way::kTlsHandshake, "", std::string("\x16\x03\x01\x02\x00", 5) + std::string(600, 'h'),
       ""},
  };
  for (const Case& c : cases) {
    HubServer::Options options;
    options.requestTimeout = 300ms;
    options.idleTimeout = 0ms;  // never: only the deadline can end these
    CountingServer s(std::move(options), c.way != Way::kPlain);
    ASSERT_TRUE(s.server);
    int fd = connectTo(s.server->port());
    ASSERT_GE(fd, 0) << c.name;
    std::string reply;
    if (c.way == Way::kTlsRecords) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      ASSERT_EQ(SSL_connect(ssl), 1) << c.name;
      EXPECT_TRUE(trickle(c.trickled, [&](char b) { return SSL_write(ssl, &b, 1) == 1; }, fd)) << c.name;
      char chunk[4096];
      for (int n; (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<size_t>(n));
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    } else {
      ::send(fd, c.sentWhole.data(), c.sentWhole.size(), MSG_NOSIGNAL);
      auto sendByte = [&](char b) { return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1; };
      EXPECT_TRUE(trickle(c.trickled, sendByte, fd)) << c.name << ": still connected after 10 s";
      reply = readToEnd(fd);
    }
    ::close(fd);
    if (c.way == Way::kTlsHandshake) {
      EXPECT_EQ(reply.find("HTTP/"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 408 ") << c.name << ": " << reply;
    }
    EXPECT_EQ(s.handled, 0) << c.name;
    s.server->stop();
    std::vector<std::string> refusals = s.refusals();
    if (c.refusal.empty()) {
      EXPECT_TRUE(refusals.empty()) << c.name << ": " << refusals.front();
    } else {
      EXPECT_EQ(refusals, std::vector<std::string>{c.refusal}) << c.name;
    }
  }
}

// Past the cap a connection gets no thread: it waits, unanswered, until a
// served one ends, and is then served as usual.
TEST(HubServerTest, ConnectionsPastTheCapWaitForAFreeSlot) {
  HubServer::Options options;
  options.maxConnections = 2;
  CountingServer s(std::move(options));
  ASSERT_TRUE(s.server);
  // Two connections that say nothing hold both slots.
  int first = connectTo(s.server->port());
  int second = connectTo(s.server->port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  int third = connectTo(s.server->port());
  ASSERT_GE(third, 0);
  const std::string request = "POST /api/report HTTP/1.1\r\nHost: hub\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(third, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

  EXPECT_FALSE(readableWithin(third, 300ms)) << "answered past the cap";
  EXPECT_EQ(s.handled, 0);

  ::close(first);
  std::string reply = readToEnd(third);
  EXPECT_EQ(reply.substr(0, 13), "HTTP/1.1 200 ") << reply;
  EXPECT_EQ(s.handled, 1);
  ::close(second);
  ::close(third);
}

// Out of descriptors, accept fails at once for as long as the connection
// waits in the queue: the server must wait between tries instead of spinning
// a core, and serve the connection once descriptors are free again.
TEST(HubServerTest, AcceptWaitsWhileDescriptorsRunOut) {
  CountingServer s{HubServer::Options{}};
  ASSERT_TRUE(s.server);
  // Made before the limit drops; connecting needs no new descriptor.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  // Every descriptor below the lowest free one is taken: none can be made.
  rlimit exhausted = saved;
  exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(s.server->port()));
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(500ms);
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  auto micros = [](const rusage& u) {
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000L + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  // A spinning accept loop burns most of the half second; waiting costs
  // next to nothing.
  EXPECT_LT(micros(after) - micros(before), 50000L) << "accept spins while descriptors run out";

  timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string request = "POST /api/report HTTP/1.1\r\nHost: hub\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readToEnd(client).substr(0, 13), "HTTP/1.1 200 ");
  ::close(client);
}

}  // namespace
}  // namespace tessel::devhub
