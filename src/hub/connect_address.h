// Which addresses a download may connect to. A download URL comes from the
// hub's reply, and a name in it may resolve to an address of this machine or
// of its link (the cloud's metadata service answers on 169.254.169.254):
// fetching from there would hand the hub what a local service says. So the
// address a connection is about to use is judged, whatever name, encoding or
// redirect led to it:
//   - link-local (169.254.0.0/16, fe80::/10) and unspecified addresses
//     (0.0.0.0/8, ::) are always refused;
//   - loopback (127.0.0.0/8, ::1) is refused unless allowed (a hub that is
//     itself on this machine, as a development hub is);
//   - every other address, private ranges included, is allowed.
// An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as the IPv4
// address. No state; any thread.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace tessel {

struct connectRules {
  bool AllowLoopback = false;
};

// Why a connection to addr may not be made, or "" when it may:
// "connection to ADDRESS refused: a loopback address (set
// KORVA_ALLOW_IP_TARGETS=true)", or the same with "a link-local address" or
// "an unspecified address". Families other than IPv4 and IPv6 are allowed.
std::string refusedConnectAddress(const sockaddr* addr, const connectRules& rules);

// The same for a numeric address text; "" for a text that is no address.
std::string refusedConnectAddressText(std::string_view address, const connectRules& rules);

// Whether host (a URL's host: a name, an IPv4 literal or a bracketed IPv6
// literal) is on this machine: a loopback literal, "localhost" or a name
// under it, or a name that the system resolves to loopback addresses only.
// A name that does not resolve is not.
bool hostIsOnLoopback(std::string_view host);

}  // namespace tessel
