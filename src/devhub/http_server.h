// The hub's HTTP/1.1 server core, shared by the development hub and the
// scripted test hub: it listens on 127.0.0.1 (a given port, or one of the
// system's choosing), speaks HTTPS with a given certificate and key or plain
// HTTP, reads each request whole and hands it to a handler, whose HubReply it
// writes back. Connections are kept alive; each one is served on its own
// thread, and at most maxConnections are served at once: a connection past
// that waits in the listen queue, unaccepted, until a served one ends. A
// connection whose thread cannot be made is closed; the server goes on. A
// reply whose own headers say "Connection: close" ends its connection once
// written, whatever its Content-Length promised (how tests cut a body short).
//
// Time limits: a TLS handshake, and each request from its first byte (head
// and body together), must be done within requestTimeout, so a client that
// trickles bytes cannot hold a thread. Waiting for the next request on a kept
// connection, and each wait while writing a reply, is bounded by idleTimeout
// alone. When accept fails for lack of descriptors or memory, the server
// waits a moment before it tries again instead of spinning.
//
// The server answers by itself, without the handler, when a request cannot be
// read: a malformed or oversized head gets 400 or 431, a body above
// maxBodyBytes gets 413, a request not complete in time gets 408; the
// connection is then closed. Those answers, and TLS handshakes that fail, are
// told to the `refused` callback.
// The reading of heads and bodies and the writing of replies are
// http_wire.h's; this file adds sockets, TLS, time limits and threads.
//
// Thread safety: the handler and the callbacks run on connection threads,
// several at a time, and must be safe for that; no lock of the server is held
// while they run. stop() may be called from any thread but not from a
// handler. Destroying the server stops it: connections are closed, replies
// that are waiting are cut short, and every thread is joined.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "devhub/http_message.h"

namespace tessel::devhub {

class HubServer {
 public:
  using Handler = std::function<HubReply(const HubRequest&)>;

  struct Options {
    // PEM texts of the server certificate and its key; plain HTTP when unset.
    std::optional<std::pair<std::string, std::string>> tls;
    int port = 0;  // 0: a port of the system's choosing
    // The IPv4 address listened on. Tests that put a hub off the loopback
    // address, inside a network namespace of their own, name another.
    std::string address = "127.0.0.1";
    size_t maxBodyBytes = 256u << 20;
    // A connection that sends nothing for this long is closed; 0: never.
    std::chrono::milliseconds idleTimeout{0};
    // The time a TLS handshake, or a request from its first byte, may take.
    std::chrono::milliseconds requestTimeout{30000};
    // Connections served at once (at least 1).
    size_t maxConnections = 64;
    Handler handler;  // required
    // Each TLS handshake's offered application protocols ("h2", "http/1.1"),
    // reported even when the handshake then fails. The server picks http/1.1.
    std::function<void(std::vector<std::string>)> protocolsOffered;
    std::function<void(const HubRefusal&)> refused;
  };

  // Fails when the certificate cannot be loaded or the port cannot be bound
  // ("listen on 127.0.0.1:8443: Address already in use").
  static Result<std::unique_ptr<HubServer>> start(Options options);
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  int port() const { return port_; }
  bool https() const { return tls_ != nullptr; }
  // Closes everything and joins the threads; idempotent.
  void stop();

 private:
  struct Connection {
    int fd = -1;        // GUARDED_BY(mu_); -1 once closed
    bool done = false;  // GUARDED_BY(mu_); serving has ended, the thread is to be joined
    std::thread thread;
  };
  class Stream;

  HubServer() = default;
  void acceptLoop();
  void serve(Connection* connection, int fd, int id);
  void refuse(HubRefusal refusal);
  // Waits for d or until the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                            unsigned int inLength, void* self);

  Options options_;
  int listenFd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::thread acceptThread_;

  std::mutex mu_;
  std::condition_variable stopped_;
  std::condition_variable slotFreed_;  // a connection ended, or the server stops
  bool stopping_ = false;              // GUARDED_BY(mu_)
  std::list<Connection> connections_;  // GUARDED_BY(mu_)
  int connectionCount_ = 0;            // GUARDED_BY(mu_)
};

}  // namespace tessel::devhub
