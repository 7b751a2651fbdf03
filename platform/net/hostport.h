// The IP address of a peer written as "host:port", as the HTTP server reports its clients.
//
//   auto ip = platform::net::hostAddress("[::1]:5000");   // ::1
//   platform::net::hostAddress("example.org:80");         // none: the host is no address
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

// Splits `hostPort` ("host:port", "[v6-host]:port") into `host` and `port`; false when it has
// no port separator, brackets out of place or an unbracketed host with colons.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port);

// The address of the host part of `hostPort`, IPv4-mapped IPv6 addresses unmapped; none when
// it cannot be split or its host is not a plain IP address (names and zones are not).
std::optional<boost::asio::ip::address> hostAddress(std::string_view hostPort);

}  // namespace platform::net
