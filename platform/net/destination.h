// Whether an address may be the destination of a call that outside input chose (an avatar
// URL): only public unicast addresses may.
//
//   if (!platform::net::publicDestination(address)) refuse();
#pragma once

#include <boost/asio/ip/address.hpp>

namespace platform::net {

// False for the unspecified, loopback (unless `allowLoopback`), private, shared (carrier-grade
// NAT), link-local, multicast, documentation, benchmarking and other reserved ranges of IPv4
// and IPv6; an IPv4-mapped or NAT64 IPv6 address is judged by its IPv4 address. True otherwise.
bool publicDestination(const boost::asio::ip::address& address, bool allowLoopback = false);

}  // namespace platform::net
