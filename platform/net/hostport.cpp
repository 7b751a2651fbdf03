/*
 * Splits "host:port" texts and reads the host as an IP address. hostAddress() relies on
 * splitHostPort() for the syntax and turns every failure into an empty result.
 */
#include "platform/net/hostport.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace platform::net {

bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  // The last colon separates the port. In "[::1]:80" it is at 5, right after the bracket at 4; in
  // "[::1]" it is at 2, so the bracket check refuses the text.
  auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hostPart;
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find(']');
    // The closing bracket must be followed directly by the last colon.
    if (close == std::string_view::npos || close + 1 != colon) return false;
    hostPart = hostPort.substr(1, close - 1);
  } else {
    hostPart = hostPort.substr(0, colon);
    if (hostPart.find(':') != std::string_view::npos) return false;
  }
  std::string_view portPart = hostPort.substr(colon + 1);
  for (auto part : {hostPart, portPart}) {
    if (part.find_first_of("[]") != std::string_view::npos) return false;
  }
  // Written only after all checks, so a refused text leaves the caller's strings untouched.
  host = std::string(hostPart);
  port = std::string(portPart);
  return true;
}

std::optional<boost::asio::ip::address> hostAddress(std::string_view hostPort) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port)) return std::nullopt;
  // A zone names an interface; the address alone would match networks it is not part of.
  if (host.empty() || host.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace platform::net
