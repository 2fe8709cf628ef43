#include "hub/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/http_status.h"
#include "base/text.h"
#include "config/config.h"
#include "config/endpoint_url.h"
#include "config/proxy.h"
#include "config/url.h"
#include "hub/trust_roots.h"

namespace tessel {

const Sentinel errProxyUnreachable{
    "the proxy cannot be reached (check the host and port in KORVA_AGENT_PROXY_URL, and that the proxy runs)"};
const Sentinel errProxyCredentials{
    "the proxy wants valid credentials (give them in KORVA_AGENT_PROXY_URL as user:password@ before the host)"};
const Sentinel errProxyRefusedTarget{
    "the proxy's rules refuse this host and port (ask its administrator to allow them, or list the host in "
    "KORVA_AGENT_NO_PROXY to reach it directly)"};
const Sentinel errProxyNotTrusted{
    "the proxy's own certificate is not trusted (put the authority that issued it in KORVA_AGENT_CA_CERT_FILE)"};
const Sentinel errProxyTargetUnreachable{
    "the proxy could not reach this host and port (check the host and port of the URL, and that the server runs)"};

namespace {

// One configured easy handle. Each keeps its own open connections, so a
// handle taken back from the pool reuses them.
struct Handle {
  CURL* curl = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  bool proxyOn = false;  // CURLOPT_PROXY names the proxy (else it is "")

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (multi != nullptr && curl != nullptr) curl_multi_remove_handle(multi, curl);
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  // Runs the transfer set up on curl, as curl_easy_perform would, on a
  // multi handle of our own that keeps the connections between requests.
  // curl_easy_perform first polls its wake-up channel, which nobody here
  // rings, with no time to wait: a system call for nothing on every request.
  // Here the transfer starts at once, and only waits when it has to.
  CURLcode perform() {
    if (multi == nullptr && (multi = curl_multi_init()) == nullptr) return CURLE_OUT_OF_MEMORY;
    if (CURLMcode mc = curl_multi_add_handle(multi, curl); mc != CURLM_OK) return failure(mc);
    CURLcode result = CURLE_OK;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc == CURLM_OK) {
        bool done = false;
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
            result = msg->data.result;
            done = true;
          }
        }
        if (done) break;
        mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
      if (mc != CURLM_OK) {
        result = failure(mc);
        break;
      }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
  }

  // Our own header list for a request with this Content-Type and this
  // Authorization (nullptr: the header is not sent), kept for the next
  // request with the same ones. The library's default Accept goes, and so
  // does its Expect for large bodies (the hub would have to answer it
  // first). The list lives until the handle goes or other headers are asked
  // for, so the library may keep pointing at it between requests.
  curl_slist* headerList(const std::string* contentType, const std::string* authorization) {
    const bool same = headers != nullptr && listHasContentType == (contentType != nullptr) &&
                      listHasAuthorization == (authorization != nullptr) &&
                      (contentType == nullptr || *contentType == listContentType) &&
                      (authorization == nullptr || *authorization == listAuthorization);
    if (same) return headers;
    curl_slist* fresh = curl_slist_append(nullptr, "Accept:");
    fresh = curl_slist_append(fresh, "Expect:");
    if (contentType != nullptr) fresh = curl_slist_append(fresh, ("Content-Type: " + *contentType).c_str());
    if (authorization != nullptr) fresh = curl_slist_append(fresh, ("Authorization: " + *authorization).c_str());
    curl_slist_free_all(headers);
    headers = fresh;
    listHasContentType = contentType != nullptr;
    listHasAuthorization = authorization != nullptr;
    listContentType = contentType != nullptr ? *contentType : "";
    listAuthorization = authorization != nullptr ? *authorization : "";
    return headers;
  }

 private:
  // What curl_easy_perform makes of a failing multi call.
  static CURLcode failure(CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  }

  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  bool listHasContentType = false;
  bool listHasAuthorization = false;
  std::string listContentType;
  std::string listAuthorization;
};

// What one hop of a request receives.
struct Hop {
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  const HTTPClient::Request* request = nullptr;
  std::string status;
  bool hasLocation = false;  // the current reply carries a Location header
  bool bodyStarted = false;  // the final reply's body has begun (BodyStart ran)
  std::string body;          // at most kMaxKeptBodyBytes
  bool truncated = false;    // more arrived than body keeps
  Error sinkError;           // from the sink or BodyStart
  Error abortError;          // from the request's Abort
  std::string refusedConnect;  // why the last address judged was refused (the request's ConnectRules)
  // The hop goes through the proxy: the connection made is to the proxy,
  // which finds the target's address itself; ConnectRules are the target's.
  bool viaProxy = false;
};

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// The absolute target of the reply's Location when the reply is a redirect we
// would follow, else nullptr. The library resolves a relative Location.
const char* redirectTarget(CURL* curl) {
  long code = 0;
  char* location = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  return isRedirect(code) ? location : nullptr;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  // Each status line starts a new reply (an interim 1xx, then the real one).
  if (line.substr(0, 5) == "HTTP/") {
    hop->status = statusFromLine(line);
    hop->hasLocation = false;
  } else if (line.size() > 9 && equalFoldASCII(line.substr(0, 9), "location:")) {
    hop->hasLocation = true;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t length = size * count;
  if (hop->sink == nullptr) {
    // A hop that is followed drops its body. Past the cap the rest is still
    // read, so that the reply completes, but nothing more is kept.
    size_t room = kMaxKeptBodyBytes - hop->body.size();
    if (length > room) hop->truncated = true;
    hop->body.append(data, std::min(length, room));
    return length;
  }
  long code = 0;
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &code);
  // The library resolves the redirect target only once the transfer is over,
  // so the Location header decides here whether this body is a redirect's.
  if (isRedirect(code) && hop->hasLocation) return length;
  if (!hop->bodyStarted) {
    hop->bodyStarted = true;
    if (hop->request->BodyStart) {
      curl_off_t declared = -1;
      if (curl_easy_getinfo(hop->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK) declared = -1;
      if (Error err = hop->request->BodyStart(static_cast<int>(code), static_cast<int64_t>(declared)); err) {
        hop->sinkError = std::move(err);
        return 0;
      }
    }
  }
  if (Error err = (*hop->sink)(static_cast<int>(code), std::string_view(data, length)); err) {
    hop->sinkError = std::move(err);
    return 0;  // any count short of length ends the transfer
  }
  return length;
}

// The library asks this about once a second while a transfer runs, also
// while nothing arrives; non-zero ends the transfer at once.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  if (hop->abortError) return 1;
  hop->abortError = hop->request->Abort();
  return hop->abortError ? 1 : 0;
}

// The library asks this for every connection it is about to make, once for
// each address it tries; with ConnectRules set the address is judged first,
// unless it is the proxy's.
curl_socket_t openJudgedSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* hop = static_cast<Hop*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && hop->request->ConnectRules && !hop->viaProxy) {
    std::string refused = refusedConnectAddress(&address->addr, *hop->request->ConnectRules);
    if (!refused.empty()) {
      hop->refusedConnect = std::move(refused);
      return CURL_SOCKET_BAD;  // the library tries the next address, if any
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

CURLcode installRoots(CURL*, void* sslContext, void* user) {
  // The client's shared store, parsed once, verifies the hub's chain. It is
  // installed as the verify store rather than as the context's own store: the
  // library sets up the context's own store during each handshake, and doing
  // that on one store shared by connections of several threads would race
  // with their verifications.
  SSL_CTX_set1_verify_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<const TrustRoots*>(user)->store());
  return CURLE_OK;
}

// The library's texts begin with a capital; ours do not. "SSL ..." stays.
std::string lowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] += 'a' - 'A';
  return text;
}

std::string trimLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Where an absolute URL leads, as the library reads it: the scheme and the
// host in lower case, the host without port, percent-decoded, numeric IPv4
// forms written as dotted quads and an IPv6 literal in brackets without its
// zone id. Both empty when the library cannot read the URL.
struct Target {
  std::string scheme;
  std::string host;
};

Target targetOf(const std::string& url) {
  Target target;
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return target;
  char* scheme = nullptr;
  char* host = nullptr;
  // Read as a transfer reads it, so that whatever a hop could reach is vetted.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    target.scheme = toLowerASCII(scheme);
    target.host = toLowerASCII(host);
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(parsed);
  return target;
}

// The hub may redirect us anywhere; a hop is held to the rules of the
// configured hub URL before anything, the token above all, is sent to it.
// Gives why the hop from `from` to `to` is refused, or nothing.
std::string refusedRedirect(const Target& from, const Target& to, const httpClientOptions& options) {
  if (!options.AllowHTTPTargets && from.scheme == "https" && to.scheme == "http") {
    return "redirect from https to http not allowed (set KORVA_ALLOW_HTTP_TARGETS=true)";
  }
  if (!options.AllowIPTargets && isIPHost(to.host)) {
    std::string_view name = to.host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    return "redirect to IP host " + quote(name) + " not allowed (use DNS domain or set KORVA_ALLOW_IP_TARGETS=true)";
  }
  return "";
}

// A URL as our error texts show it: quoted, and redactable as a whole.
std::string quoteURL(std::string_view url) { return quote(escapeQuotesAndSpaces(url)); }

// Whether Authorization may go to host: the first request's host itself (any
// port) or one of its subdomains. Literal IPv6 hosts never have subdomains.
bool isHostOrSubdomain(const std::string& host, const std::string& firstHost) {
  if (host.empty() || firstHost.empty()) return false;
  if (host == firstHost) return true;
  if (host.find_first_of(":[") != std::string::npos) return false;
  return host.size() > firstHost.size() + 1 &&
         host.compare(host.size() - firstHost.size(), firstHost.size(), firstHost) == 0 &&
         host[host.size() - firstHost.size() - 1] == '.';
}

Error urlParseError(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return newError("parse " + quoteURL(url) + ": out of memory");
  CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (rc == CURLUE_OK) return Error();
  return newError("parse " + quoteURL(url) + ": " + lowerFirst(curl_url_strerror(rc)));
}

// url read with the rules a transfer given its text reads it by; none when
// it cannot be read so.
CURLU* transferURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(parsed);
    return nullptr;
  }
  return parsed;
}

// Header values go out verbatim; a line break in one would start a header of
// its own, so such a value is refused instead.
bool isSafeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The configured proxy and the hosts reached around it.
struct ProxyRoute {
  proxySetting proxy;
  std::vector<noProxyEntry> direct;
};

// "host:port" of url for a message, the scheme's port when it names none.
std::string hostPortOf(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return "?";
  std::string out = "?";
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = toLowerASCII(host) + ":" + port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  return out;
}

// What failed when a hop through the proxy got no reply: the proxy itself,
// its answer to CONNECT, or the target behind the tunnel. cause is the
// library's text (it names the proxy's address, never its credentials).
Error proxyHopFailure(CURL* c, CURLcode rc, const proxySetting& proxy, const std::string& url,
                      const std::string& cause) {
  long connectCode = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  const std::string at = "proxy " + proxy.hostPort();
  if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
    const std::string answered =
        at + " answered CONNECT to " + hostPortOf(url) + " with " + statusText(static_cast<int>(connectCode));
    // 407 is the standard answer; some proxies (tinyproxy) answer wrong
    // credentials with 401.
    if (connectCode == 407 || connectCode == 401) return wrap(answered, errProxyCredentials);
    if (connectCode == 403) return wrap(answered, errProxyRefusedTarget);
    return wrap(answered, errProxyTargetUnreachable);
  }
  long proxyVerify = 0;
  if (proxy.Scheme == "https" && curl_easy_getinfo(c, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxyVerify) == CURLE_OK &&
      proxyVerify != 0) {
    return wrap(at + ": " + cause, errProxyNotTrusted);
  }
  if (connectCode == 0 && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_PROXY)) {
    return wrap(at + ": " + cause, errProxyUnreachable);
  }
  return newError("through " + at + ": " + cause);
}

// Sends request through handle and follows its redirects by hand, with one
// deadline for all hops. firstParsed is request.URL as transferURL reads it,
// or none.
Result<HTTPResponse> exchange(Handle& handle, std::chrono::milliseconds timeout, const httpClientOptions& clientRules,
                              const ProxyRoute* route, const HTTPClient::Request& request, const Target& firstTarget,
                              CURLU* firstParsed, const BodySink* sink) {
  const httpClientOptions& rules = request.RedirectRules ? *request.RedirectRules : clientRules;
  const std::string method = request.Post ? "Post" : "Get";
  std::string url = request.URL;
  auto transportError = [&](const std::string& cause) { return newError(method + " " + quoteURL(url) + ": " + cause); };
  if (!isSafeHeaderValue(request.Authorization))
    return transportError("invalid header field value for \"Authorization\"");
  if (!isSafeHeaderValue(request.ContentType)) return transportError("invalid header field value for \"Content-Type\"");

  CURL* c = handle.curl;
  Target current = firstTarget;
  const std::string firstHost = current.host;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool post = request.Post;
  bool sendAuthorization = !request.Authorization.empty();
  int redirects = 0;

  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return transportError("client time limit exceeded");
    if (request.Abort) {
      if (Error err = request.Abort(); err) return err;
    }

    curl_slist* headers = handle.headerList(post && !request.ContentType.empty() ? &request.ContentType : nullptr,
                                            sendAuthorization ? &request.Authorization : nullptr);

    Hop hop;
    hop.curl = c;
    hop.sink = sink;
    hop.request = &request;
    handle.errorText[0] = '\0';
    // The first hop takes the URL already read (the library would read its
    // text again for every request); a redirect's target is text.
    CURLU* const parsed = redirects == 0 ? firstParsed : nullptr;
    curl_easy_setopt(c, CURLOPT_CURLU, parsed);
    if (parsed == nullptr) curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (post) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.Body.data());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
    // Handles are reused: the progress callback is on only for this request.
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, request.Abort ? 0L : 1L);
    // Each hop by its own host: a redirect may lead to one on the no-proxy
    // list, or away from it. The library keeps tunnels and direct
    // connections apart, so either is reused only for its own kind.
    const bool viaProxy = route != nullptr && !bypassesProxy(route->direct, current.host);
    if (viaProxy != handle.proxyOn) {
      curl_easy_setopt(c, CURLOPT_PROXY, viaProxy ? route->proxy.address().c_str() : "");
      handle.proxyOn = viaProxy;
    }
    hop.viaProxy = viaProxy;
    // Judged connections are new ones, and not kept for others to reuse.
    const long judged = request.ConnectRules && !viaProxy ? 1L : 0L;
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, judged);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, judged);

    CURLcode rc = handle.perform();
    // The handle outlives the URL it was given: it keeps no pointer to it.
    if (parsed != nullptr) curl_easy_setopt(c, CURLOPT_CURLU, nullptr);

    if (rc != CURLE_OK) {
      if (hop.sinkError) return hop.sinkError;
      if (hop.abortError) return hop.abortError;
      if (!hop.refusedConnect.empty() && rc == CURLE_COULDNT_CONNECT) return transportError(hop.refusedConnect);
      std::string cause = handle.errorText[0] != '\0' ? trimLineEnd(handle.errorText) : curl_easy_strerror(rc);
      if (viaProxy)
        return wrap(method + " " + quoteURL(url), proxyHopFailure(c, rc, route->proxy, url, lowerFirst(cause)));
      return transportError(lowerFirst(cause));
    }

    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // A plain http request through the proxy gets the proxy's refusal of
    // its credentials as its reply; it is no answer of the target's.
    if (viaProxy && code == 407 && current.scheme == "http") {
      return wrap(method + " " + quoteURL(url),
                  wrap("proxy " + route->proxy.hostPort() + " answered with " + statusText(407), errProxyCredentials));
    }
    if (const char* target = redirectTarget(c); target != nullptr) {
      url = target;
      if (++redirects > kMaxRedirects)
        return transportError("stopped after " + std::to_string(kMaxRedirects) + " redirects");
      Target next = targetOf(url);
      if (std::string refused = refusedRedirect(current, next, rules); !refused.empty()) return transportError(refused);
      current = std::move(next);
      if (code == 301 || code == 302 || code == 303) post = false;  // 307 and 308 repeat the body
      sendAuthorization = !request.Authorization.empty() && isHostOrSubdomain(current.host, firstHost);
      continue;
    }

    HTTPResponse response;
    response.StatusCode = static_cast<int>(code);
    response.Status = hop.status.empty() ? statusText(response.StatusCode) : hop.status;
    response.Body = std::move(hop.body);
    response.Truncated = hop.truncated;
    return response;
  }
}

}  // namespace

struct HTTPClient::State {
  std::chrono::milliseconds timeout{0};
  std::shared_ptr<const TrustRoots> roots;
  bool http11Only = false;
  httpClientOptions options;
  std::optional<ProxyRoute> route;  // none: every request goes directly

  CURLSH* share = nullptr;  // DNS cache and TLS sessions, shared by all handles
  std::mutex shareLocks[CURL_LOCK_DATA_LAST];

  std::mutex poolMu;
  std::vector<std::unique_ptr<Handle>> idle;  // GUARDED_BY(poolMu); last in, first out

  // What the library made of the URLs asked for lately: the agent asks for
  // the same few again and again, and each reading costs a parse.
  struct ReadURL {
    std::string url;
    Error err;  // urlParseError's
    Target target;
    // Read as a transfer reads a URL it is given, for the transfer to use
    // as it is (the library copies it, and never changes it); none when the
    // library could not read it so, and the transfer is given the text.
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed{nullptr, curl_url_cleanup};
  };
  static constexpr size_t kReadURLs = 8;
  std::mutex urlMu;
  std::vector<std::shared_ptr<const ReadURL>> readURLs;  // GUARDED_BY(urlMu); the oldest first

  std::shared_ptr<const ReadURL> readURL(const std::string& url) {
    {
      std::lock_guard<std::mutex> guard(urlMu);
      for (const std::shared_ptr<const ReadURL>& known : readURLs) {
        if (known->url == url) return known;
      }
    }
    auto made = std::make_shared<ReadURL>(ReadURL{url, urlParseError(url), targetOf(url)});
    if (!made->err) made->parsed.reset(transferURL(url));
    std::shared_ptr<const ReadURL> fresh = std::move(made);
    std::lock_guard<std::mutex> guard(urlMu);
    if (readURLs.size() == kReadURLs) readURLs.erase(readURLs.begin());
    readURLs.push_back(fresh);
    return fresh;
  }

  ~State() {
    idle.clear();  // handles first: the share refuses to go while they use it
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<State*>(user)->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<State*>(user)->shareLocks[data].unlock(); }

  std::unique_ptr<Handle> newHandle() {
    auto handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
    if (handle->curl == nullptr) return nullptr;
    CURL* c = handle->curl;
    bool ok = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_ERRORBUFFER, handle->errorText) == CURLE_OK &&
              // An empty proxy turns proxies off, environment variables included;
              // an empty no-proxy list keeps the library from reading no_proxy
              // there when we do name a proxy (we pick the hops ourselves).
              curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOPROXY, "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                               http11Only ? static_cast<long>(CURL_HTTP_VERSION_1_1)
                                          : static_cast<long>(CURL_HTTP_VERSION_2TLS)) == CURLE_OK &&
              // No file or directory of roots: installRoots hands over the parsed set.
              curl_easy_setopt(c, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, installRoots) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, roots.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SHARE, share) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeaderLine) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openJudgedSocket) == CURLE_OK;
    if (ok && route) {
      // Named per hop (exchange); what is set here holds for every hop that
      // uses it. The proxy's answer to CONNECT is not the target's reply,
      // so its head stays out of the status line we keep. An https proxy
      // is checked against the same roots as the hub.
      ok = curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK;
      if (ok && route->proxy.HasCredentials) {
        ok = curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, route->proxy.User.c_str()) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, route->proxy.Password.c_str()) == CURLE_OK;
      }
    }
    return ok ? std::move(handle) : nullptr;
  }

  std::unique_ptr<Handle> checkOut() {
    {
      std::lock_guard<std::mutex> guard(poolMu);
      if (!idle.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return newHandle();
  }

  void checkIn(std::unique_ptr<Handle> handle) {
    std::lock_guard<std::mutex> guard(poolMu);
    idle.push_back(std::move(handle));
  }
};

Error initHTTP() {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return newError(std::string("init http: ") + lowerFirst(curl_easy_strerror(rc)));
  }
  return Error();
}

HTTPClient::HTTPClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HTTPClient::~HTTPClient() = default;

Error HTTPClient::checkURL(const std::string& url) { return state_->readURL(url)->err; }

Result<HTTPResponse> HTTPClient::send(const Request& request, const BodySink* sink) {
  const std::shared_ptr<const State::ReadURL> read = state_->readURL(request.URL);
  if (read->err) return read->err;
  std::unique_ptr<Handle> handle = state_->checkOut();
  if (handle == nullptr)
    return newError(std::string(request.Post ? "Post " : "Get ") + quoteURL(request.URL) +
                    ": cannot make a connection handle");
  Result<HTTPResponse> result =
      exchange(*handle, state_->timeout, state_->options, state_->route ? &*state_->route : nullptr, request,
               read->target, read->parsed.get(), sink);
  state_->checkIn(std::move(handle));
  return result;
}

bool failedAtTheProxy(const Error& err) {
  return is(err, errProxyUnreachable) || is(err, errProxyNotTrusted) || is(err, errProxyCredentials) ||
         is(err, errProxyRefusedTarget) || is(err, errProxyTargetUnreachable);
}

httpClientOptions httpClientOptionsFor(const Config& cfg) {
  httpClientOptions options;
  options.AllowHTTPTargets = cfg.AllowHTTPTargets;
  options.AllowIPTargets = cfg.AllowIPTargets;
  options.ProxyURL = cfg.ProxyURL;
  options.NoProxy = cfg.NoProxy;
  return options;
}

Result<std::shared_ptr<HTTPClient>> newHTTPClientWithRoots(std::chrono::milliseconds timeout,
                                                           std::shared_ptr<const TrustRoots> roots, bool http11Only,
                                                           const httpClientOptions& options) {
  auto state = std::make_unique<HTTPClient::State>();
  state->timeout = timeout;
  state->roots = std::move(roots);
  state->http11Only = http11Only;
  state->options = options;
  if (std::string_view proxyURL = trimSpace(options.ProxyURL); !proxyURL.empty()) {
    Result<proxySetting> proxy = parseProxyURL(proxyURL);
    if (!proxy) return wrap("invalid KORVA_AGENT_PROXY_URL", proxy.error());
    state->route = ProxyRoute{std::move(*proxy), parseNoProxyList(options.NoProxy)};
  }
  state->share = curl_share_init();
  if (state->share == nullptr) return newError("cannot make the connection share");
  HTTPClient::State* raw = state.get();
  bool ok = curl_share_setopt(raw->share, CURLSHOPT_LOCKFUNC, HTTPClient::State::lock) == CURLSHE_OK &&
            curl_share_setopt(raw->share, CURLSHOPT_UNLOCKFUNC, HTTPClient::State::unlock) == CURLSHE_OK &&
            curl_share_setopt(raw->share, CURLSHOPT_USERDATA, raw) == CURLSHE_OK &&
            curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(raw->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return newError("cannot set up the connection share");
  return std::make_shared<HTTPClient>(std::move(state));
}

Result<std::shared_ptr<HTTPClient>> newHTTPClient(std::chrono::milliseconds timeout, std::string_view caCertFile,
                                                  const httpClientOptions& options) {
  Result<std::shared_ptr<const TrustRoots>> roots = loadTrustRoots(caCertFile, systemRoots());
  if (!roots) return roots.error();
  return newHTTPClientWithRoots(timeout, std::move(*roots), /*http11Only=*/!isBlank(caCertFile), options);
}

Result<HTTPResponse> postJSON(HTTPClient& client, std::string_view endpoint, const Json& payload,
                              std::string_view token) {
  Result<std::string> body = encodeJSON(payload);
  if (!body) return wrap("postJSON marshal", body.error());
  return postEncodedJSON(client, endpoint, std::move(*body), token);
}

Result<HTTPResponse> postEncodedJSON(HTTPClient& client, std::string_view endpoint, std::string body,
                                     std::string_view token) {
  HTTPClient::Request request;
  request.Post = true;
  request.URL = std::string(endpoint);
  request.Body = std::move(body);
  request.ContentType = "application/json";
  request.Authorization = "Bearer " + std::string(token);
  if (Error err = client.checkURL(request.URL); err) return wrap("postJSON request", err);
  return client.send(request);
}

Result<HTTPResponse> httpGet(HTTPClient& client, std::string_view url, const BodySink& sink) {
  HTTPClient::Request request;
  request.URL = std::string(url);
  return client.send(request, &sink);
}

}  // namespace tessel
