// The HTTP client through which the agent talks to the hub, and JSON posting.
//
// An HTTPClient holds two settings fixed when it is made: the total time limit
// of one request (connecting, TLS, sending, waiting and reading the whole body,
// across all redirects) and the trusted roots (the system's, plus those of a
// configured CA file). Beyond that it behaves as follows:
//   - no proxy, whatever the environment says, unless the configuration
//     names one (httpClientOptions): then every hop whose host is not on the
//     no-proxy list goes through it, HTTPS through a CONNECT tunnel with the
//     target's certificate checked as without a proxy, plain http as an
//     absolute-form request. The redirect rules below concern the target,
//     never the proxy. The proxy's credentials go to the library apart from
//     any URL, so no error text can hold them;
//   - no cookies;
//   - redirects followed by hand, at most kMaxRedirects in a row: 301, 302 and
//     303 turn a POST into a GET without body, 307 and 308 repeat it with its
//     body; Authorization goes only to the first request's host (any port) and
//     its subdomains. Each hop is vetted like a configured hub URL before
//     anything is sent to it (httpClientOptions, or a request's own
//     RedirectRules): no step down from https to plain http and no IP host,
//     unless the configuration allows them;
//   - gzip accepted and decoded; connections kept open and reused;
//   - HTTP/2 offered in the TLS handshake only when no CA file is configured,
//     otherwise HTTP/1.1 alone.
// Nothing is retried. Any HTTP reply, whatever its status, is a success here;
// judging the status is the caller's job.
//
// Thread safety: one client may serve several threads at once. Each request
// takes a connection handle of its own from the client's pool, so requests on
// different threads run side by side. The client must outlive its requests;
// it is handed out as a shared_ptr so that threads can share its ownership.
//
// initHTTP must run once, in main, before any thread starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "hub/connect_address.h"

namespace tessel {

struct Config;
class TrustRoots;

// Redirects followed in a row; the next one fails the request.
inline constexpr int kMaxRedirects = 10;

// The most of a reply body that a request keeps in memory when it collects
// the body itself (no sink). The rest is read and thrown away, so a huge
// reply still arrives whole as a reply and costs no more than this.
inline constexpr size_t kMaxKeptBodyBytes = size_t{1} << 20;

// Sets up the HTTP library's process-wide state. Not thread-safe: call it from
// main before any other thread exists (tests call it in their set-up).
Error initHTTP();

// One reply from the hub.
struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;      // "404 Not Found": the code and the reason phrase
  std::string Body;        // decoded from gzip when the hub compressed it; at most kMaxKeptBodyBytes
  bool Truncated = false;  // the body was longer than kMaxKeptBodyBytes; Body holds its start
};

// Receives the body of the final reply in pieces, in order, with that reply's
// status code. Bodies of redirects (301, 302, 303, 307 and 308 replies with a
// Location) never reach it. An error ends the transfer, and the request gives
// back that error unchanged.
using BodySink = std::function<Error(int statusCode, std::string_view piece)>;

// What a redirect may lead to, and the proxy. The defaults are the strict
// ones, without a proxy.
struct httpClientOptions {
  bool AllowHTTPTargets = false;  // a hop from https to plain http
  bool AllowIPTargets = false;    // a hop to a host named by an IP address (isIPHost)
  // KORVA_AGENT_PROXY_URL and KORVA_AGENT_NO_PROXY as config/proxy.h reads
  // them; an empty ProxyURL: no proxy.
  std::string ProxyURL;
  std::string NoProxy;
};

// Why a request through the proxy failed at the proxy, each wrapped in the
// facts ("proxy HOST:PORT answered CONNECT to HOST:PORT with 403 Forbidden")
// and recognised with is(): the proxy could not be reached at all; an https
// proxy's own certificate is not trusted; it wants
// (other) credentials (407, or 401 from some); its rules refuse the target
// (403); it could not reach the target (any other refusal, such as 502). A
// failure behind a tunnel that stood (TLS with the target, a time limit)
// keeps the library's cause, after "through proxy HOST:PORT: ".
extern const Sentinel errProxyUnreachable;
extern const Sentinel errProxyCredentials;
extern const Sentinel errProxyRefusedTarget;
extern const Sentinel errProxyNotTrusted;
extern const Sentinel errProxyTargetUnreachable;
// Whether err is one of the above: the request failed at the proxy, not
// behind it.
bool failedAtTheProxy(const Error& err);

class HTTPClient {
 public:
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  struct Request {
    bool Post = false;  // POST with Body, else GET
    std::string URL;
    std::string Body;           // sent with its length
    std::string ContentType;    // empty: no Content-Type header
    std::string Authorization;  // empty: no Authorization header
    // What this request's redirects may lead to, in place of the client's
    // own rules; unset: the client's.
    std::optional<httpClientOptions> RedirectRules;
    // Asked while the request runs: before each hop, and during one about
    // once a second and with every piece of data, also while nothing
    // arrives. An error ends the transfer at once, and send gives it back
    // unchanged. Unset: never asked.
    std::function<Error()> Abort;
    // With a sink: called once, before the first piece of the final reply's
    // body reaches the sink, with that reply's status code and the length
    // its Content-Length declares (-1 when it declares none, as with a
    // chunked body; with gzip the length of the compressed body). An error
    // ends the transfer, and send gives it back unchanged.
    std::function<Error(int statusCode, int64_t declaredLength)> BodyStart;
    // When set, every address a hop is about to connect to is judged by
    // these rules (hub/connect_address.h) before the connection is made:
    // each address a name resolves to, for the first URL and every
    // redirect. Such a request makes connections of its own and keeps none
    // afterwards, so none is reused without being judged. A refusal of
    // every address fails the hop with `Get "URL": connection to ADDRESS
    // refused: ...`. Unset: any address.
    std::optional<connectRules> ConnectRules;
  };
  // Sends one request and follows its redirects. Without a sink the final
  // body is collected in the reply, up to kMaxKeptBodyBytes. Transport
  // failures (no reply: resolution, connection, TLS, time limit, too many
  // redirects, a refused redirect) read
  // `Post "URL": cause` or `Get "URL": cause`, with the URL of the hop that
  // failed; the method word is the first request's. An unparsable URL gives
  // `parse "URL": cause`. The URL in these texts has its spaces, double
  // quotes and apostrophes percent-encoded, so that redaction takes all of it.
  // A refused redirect's cause is "redirect from https to http not allowed
  // (set KORVA_ALLOW_HTTP_TARGETS=true)" or "redirect to IP host %q not
  // allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)".
  Result<HTTPResponse> send(const Request& request, const BodySink* sink = nullptr);

  // Whether url can be parsed: send's `parse "URL": cause` error, or none.
  // Each URL is parsed once for the last few asked about.
  Error checkURL(const std::string& url);

  struct State;  // the library's handles; defined in the .cc
  explicit HTTPClient(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// The configuration's AllowHTTPTargets and AllowIPTargets: every client the
// agent makes holds redirects to the rules of its hub URLs.
httpClientOptions httpClientOptionsFor(const Config& cfg);

// Makes a client with the given time limit. When caCertFile is not blank, the
// file (path used exactly as given) is read and its certificates are trusted
// besides the system's; its read error is returned unchanged, and a file
// without a usable certificate fails with "failed to append CA certificate
// from %s". A proxy URL that cannot be used fails with "invalid
// KORVA_AGENT_PROXY_URL: %w" (the loader refuses such a URL before).
Result<std::shared_ptr<HTTPClient>> newHTTPClient(std::chrono::milliseconds timeout, std::string_view caCertFile,
                                                  const httpClientOptions& options = {});

// As newHTTPClient, with ready roots; http11Only stands for "a CA file is
// configured". Lets tests stand in other system roots (loadTrustRoots).
Result<std::shared_ptr<HTTPClient>> newHTTPClientWithRoots(std::chrono::milliseconds timeout,
                                                           std::shared_ptr<const TrustRoots> roots, bool http11Only,
                                                           const httpClientOptions& options = {});

// Posts payload, written by encodeJSON, to endpoint with Content-Type
// "application/json" and "Authorization: Bearer <token>" (sent even when the
// token is empty). Errors: "postJSON marshal: %w" when the payload cannot be
// written, "postJSON request: %w" when the endpoint cannot be parsed, and the
// client's transport error unchanged.
Result<HTTPResponse> postJSON(HTTPClient& client, std::string_view endpoint, const Json& payload,
                              std::string_view token);

// As postJSON, with the payload already written by encodeJSON (a body that
// does not change from one request to the next is written once).
Result<HTTPResponse> postEncodedJSON(HTTPClient& client, std::string_view endpoint, std::string body,
                                     std::string_view token);

// GETs url without any header of our own (no Authorization), streaming the
// final reply's body to sink. The reply's Body stays empty.
Result<HTTPResponse> httpGet(HTTPClient& client, std::string_view url, const BodySink& sink);

}  // namespace tessel
