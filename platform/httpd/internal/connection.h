// Internal to the server: the life of one accepted connection.
#pragma once

#include "platform/httpd/router.h"
#include "platform/httpd/server.h"
#include "platform/httpd/internal/request_parser.h"
#include "platform/httpd/internal/waiting_room.h"
#include "platform/httpd/internal/watchdog.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <functional>
#include <memory>
#include <string>

namespace platform::httpd::internal {

// One accepted connection: what passes from thread to thread while it is served (the
// connection's own thread, the waiting room, a worker).
struct Link {
  explicit Link(boost::asio::io_context& io) : socket(io) {}
  boost::asio::ip::tcp::socket socket;
  Watchdog::Slot slot;
  boost::asio::ip::tcp::endpoint peerEndpoint;
  std::string peer;
  boost::beast::flat_buffer buffer;  // what was read beyond the last request
  // Reused from reply to reply: the head being written and the body buffer of the last reply.
  std::string head;
  std::string body;
};

struct ConnectionContext {
  const Router& router;
  const ServerOptions& options;
  Watchdog& watchdog;
  WaitingRoom& waitingRoom;
  BodyBudget& budget;
  std::function<void(const std::string&)> log;
  // Serves `link` further on a thread of its own (after the reply of a parked exchange).
  std::function<void(std::unique_ptr<Link>)> handBack;
};

// Serves requests on `link` (its slot added to the watchdog) until the peer closes, a time-out
// passes or an answer requires closing, then ends it; unless a handler parked its exchange,
// which then owns the link.
void serveConnection(std::unique_ptr<Link> link, const ConnectionContext& context);

// Closes the link's socket and leaves the watchdog; the link's last step.
void endLink(std::unique_ptr<Link> link, Watchdog& watchdog);

// The peer as "host:port", IPv6 hosts in brackets, IPv4-mapped IPv6 addresses unmapped.
std::string peerAddress(const boost::asio::ip::tcp::endpoint& peer);

}  // namespace platform::httpd::internal
