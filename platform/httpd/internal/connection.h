// Internal to the server: the life of one accepted connection.
#pragma once

#include "platform/httpd/router.h"
#include "platform/httpd/server.h"
#include "platform/httpd/internal/watchdog.h"

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>

namespace platform::httpd::internal {

struct ConnectionContext {
  const Router& router;
  const ServerOptions& options;
  Watchdog& watchdog;
  const std::function<void(const std::string&)>& log;
};

// Serves requests on `socket` until the peer closes, a time-out passes or an answer requires
// closing. `slot` is the socket's watchdog slot, already added. The caller closes the socket.
void serveConnection(boost::asio::ip::tcp::socket& socket, Watchdog::Slot& slot, const ConnectionContext& context);

// The peer as "host:port", IPv6 hosts in brackets, IPv4-mapped IPv6 addresses unmapped.
std::string peerAddress(const boost::asio::ip::tcp::endpoint& peer);

// Splits an origin-form request target into its percent-decoded path and its raw query;
// false when the target is not of that form or its escapes are malformed.
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery);

}  // namespace platform::httpd::internal
