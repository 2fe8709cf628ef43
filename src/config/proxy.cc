#include "config/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "config/url.h"

namespace tessel {
namespace {

constexpr std::string_view kProxyForm = "use http://[user:password@]host:port";

// The 16 bytes of an IPv4 or IPv6 address (IPv4 in the first 4, marked by
// family), or false when text is not one. Brackets are taken off first.
bool addressBytes(std::string_view text, int* family, unsigned char bytes[16]) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  std::string s(text);
  std::memset(bytes, 0, 16);
  if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

// A host name as compared: lower case, one trailing dot (the root) dropped.
std::string comparableName(std::string_view name) {
  std::string out = toLowerASCII(name);
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

Result<std::string> decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    auto hex = [](char c) {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (i + 2 >= text.size()) return newError("bad percent escape");
    int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return newError("bad percent escape");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

bool httpsProxySupported() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_HTTPS_PROXY) != 0;
}

Result<proxySetting> parseProxyURL(std::string_view url) {
  // The parser's own texts may quote a piece of the URL, a password's
  // included: none of them is passed on.
  Result<urlParts> parts = parseURL(url);
  if (!parts || !parts->HasAuthority) return newError("not a proxy URL (" + std::string(kProxyForm) + ")");
  proxySetting proxy;
  proxy.Scheme = toLowerASCII(parts->Scheme);
  if (proxy.Scheme == "https") {
    if (!httpsProxySupported()) {
      return newError("https proxies are not supported by this machine's HTTP library (" + std::string(kProxyForm) +
                      ")");
    }
  } else if (proxy.Scheme != "http") {
    return newError("unsupported proxy scheme " + quote(parts->Scheme) + " (" + std::string(kProxyForm) + ")");
  }
  if (!parts->RawPath.empty() && parts->RawPath != "/") {
    return newError("a proxy URL has no path (" + std::string(kProxyForm) + ")");
  }
  if (parts->HasQuery) return newError("a proxy URL has no query (" + std::string(kProxyForm) + ")");
  if (!parts->Fragment.empty() || url.find('#') != std::string_view::npos) {
    return newError("a proxy URL has no fragment (" + std::string(kProxyForm) + ")");
  }
  std::string host = parts->hostname();
  if (host.empty()) return newError("the proxy URL names no host (" + std::string(kProxyForm) + ")");
  proxy.Host = parts->Host.front() == '[' ? "[" + toLowerASCII(host) + "]" : toLowerASCII(host);
  if (parts->HasPort && !parts->Port.empty()) {
    // Digits only (the parser saw to that); 1 to 65535, leading zeros dropped.
    size_t first = parts->Port.find_first_not_of('0');
    std::string digits = first == std::string::npos ? "0" : parts->Port.substr(first);
    if (digits == "0" || digits.size() > 5 || std::stoi(digits) > 65535) {
      return newError("invalid proxy port " + quote(parts->Port));
    }
    proxy.Port = digits;
  } else {
    proxy.Port = proxy.Scheme == "https" ? "443" : "80";
  }
  if (parts->HasUserInfo) {
    const std::string& info = parts->UserInfo;
    const size_t colon = info.find(':');
    Result<std::string> user = decoded(info.substr(0, colon));
    Result<std::string> password = decoded(colon == std::string::npos ? "" : info.substr(colon + 1));
    if (!user || !password) return newError("the proxy credentials have a bad percent escape");
    proxy.User = std::move(*user);
    proxy.Password = std::move(*password);
    proxy.HasCredentials = true;
  }
  return proxy;
}

std::vector<noProxyEntry> parseNoProxyList(std::string_view list, std::vector<std::string>* refused) {
  std::vector<noProxyEntry> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view raw = trimSpace(list.substr(start, comma - start));
    start = comma + 1;
    if (raw.empty()) continue;
    noProxyEntry entry;
    int family = 0;
    unsigned char bytes[16];
    if (raw == "*") {
      entry.kind = noProxyEntry::Kind::kAll;
    } else if (addressBytes(raw, &family, bytes)) {
      entry.kind = noProxyEntry::Kind::kAddress;
      std::string_view bare = raw;
      if (bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      entry.text = toLowerASCII(bare);
    } else {
      entry.text = comparableName(raw);
      bool ok = !entry.text.empty() && entry.text != ".";
      for (char c : entry.text) ok = ok && isNameChar(c);
      if (!ok) {
        if (refused != nullptr) refused->emplace_back(raw);
        continue;
      }
      entry.kind = entry.text.front() == '.' ? noProxyEntry::Kind::kSuffix : noProxyEntry::Kind::kName;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool bypassesProxy(const std::vector<noProxyEntry>& list, std::string_view host) {
  if (list.empty()) return false;
  int hostFamily = 0;
  unsigned char hostBytes[16];
  const bool hostIsAddress = addressBytes(host, &hostFamily, hostBytes);
  const std::string name = hostIsAddress ? std::string() : comparableName(host);
  for (const noProxyEntry& entry : list) {
    switch (entry.kind) {
      case noProxyEntry::Kind::kAll:
        return true;
      case noProxyEntry::Kind::kAddress: {
        int family = 0;
        unsigned char bytes[16];
        if (hostIsAddress && addressBytes(entry.text, &family, bytes) && family == hostFamily &&
            std::memcmp(bytes, hostBytes, 16) == 0) {
          return true;
        }
        break;
      }
      case noProxyEntry::Kind::kSuffix:
        if (!hostIsAddress && name.size() > entry.text.size() && name.ends_with(entry.text)) return true;
        break;
      case noProxyEntry::Kind::kName:
        if (!hostIsAddress && name == entry.text) return true;
        break;
    }
  }
  return false;
}

}  // namespace tessel
