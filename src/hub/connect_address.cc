/*
 * Sorts a socket address into a Kind and turns that, under the caller's rules, into a refusal text
 * or an empty string. Address text is first parsed into a sockaddr, so both forms of input meet
 * the same check. hostIsOnLoopback also runs that check, on what a host resolves to, and
 * recognises loopback by the wording of the refusal: change that wording in refusal() and in the
 * search together.
 */
#include "hub/connect_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "base/text.h"

namespace tessel {
namespace {

enum class Kind { kOther, kLoopback, kLinkLocal, kUnspecified };

Kind kindOfV4(const in_addr& a) {
  const uint32_t ip = ntohl(a.s_addr);
  if ((ip >> 24) == 127) return Kind::kLoopback;
  if ((ip >> 24) == 0) return Kind::kUnspecified;  // "this network": 0.0.0.0 reaches this host
  if ((ip >> 16) == 0xA9FE) return Kind::kLinkLocal;
  return Kind::kOther;
}

Kind kindOfV6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return kindOfV4(v4);
  }
  if (IN6_IS_ADDR_LOOPBACK(&a)) return Kind::kLoopback;
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return Kind::kUnspecified;
  if (IN6_IS_ADDR_LINKLOCAL(&a)) return Kind::kLinkLocal;
  return Kind::kOther;
}

std::string refusal(const std::string& address, Kind kind, const connectRules& rules) {
  const char* what = nullptr;
  switch (kind) {
    case Kind::kOther:
      return "";
    case Kind::kLoopback:
      if (rules.AllowLoopback) return "";
      what = "a loopback address";
      break;
    case Kind::kLinkLocal:
      what = "a link-local address";
      break;
    case Kind::kUnspecified:
      what = "an unspecified address";
      break;
  }
  return "connection to " + address + " refused: " + what + " (set KORVA_ALLOW_IP_TARGETS=true)";
}

}  // namespace

std::string refusedConnectAddress(const sockaddr* addr, const connectRules& rules) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return refusal(text, kindOfV4(v4->sin_addr), rules);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return refusal(text, kindOfV6(v6->sin6_addr), rules);
  }
  return "";
}

std::string refusedConnectAddressText(std::string_view address, const connectRules& rules) {
  const std::string text(address);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    // The family picks the branch in refusedConnectAddress; left at zero, the address would be
    // allowed unjudged.
    v4.sin_family = AF_INET;
    return refusedConnectAddress(reinterpret_cast<const sockaddr*>(&v4), rules);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return refusedConnectAddress(reinterpret_cast<const sockaddr*>(&v6), rules);
  }
  return "";
}

bool hostIsOnLoopback(std::string_view host) {
  std::string name = toLowerASCII(host);
  // "[::1]" becomes "::1", the form getaddrinfo reads; "[]" becomes empty and is answered false
  // below.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  // c_str() would end at an embedded NUL, so a shorter name than the one given would be resolved.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  // The HTTP library takes these names for loopback without asking anyone.
  if (name == "localhost" || name.ends_with(".localhost")) return true;
  const connectRules strict;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  bool any = false, allLoopback = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    any = true;
    // An allowed address gives "" and a link-local one other wording; either clears the flag, so
    // one such address among several makes the answer false.
    if (refusedConnectAddress(a->ai_addr, strict).find("a loopback address") == std::string::npos) allLoopback = false;
  }
  ::freeaddrinfo(found);
  return any && allLoopback;
}

}  // namespace tessel
