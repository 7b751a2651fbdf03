// The HTTP/1.1 server: one thread per connection with blocking I/O, keep-alive, read and
// write time-outs, requests dispatched through a route table.
//
//   platform::httpd::Server server(platform::httpd::defaultRouter());
//   server.listen(6482);  server.serve();
#pragma once

#include "platform/httpd/router.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::httpd {

struct ServerOptions {
  // A whole request (headers and body) must arrive within this time from its first byte; an
  // idle keep-alive connection is closed after it.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(60);
  // The response must be written within this time from the end of reading the request.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // While this many connections are open, new ones wait in the listen queue.
  std::size_t maxConnections = 10000;
  // Receives the server's own error lines (a handler that raised, a failed accept);
  // standard error when empty.
  std::function<void(const std::string&)> errorLog;
};

class Server {
 public:
  // Serves the routes of `router`, which must outlive the server.
  explicit Server(Router& router = defaultRouter(), ServerOptions options = {});
  // Stops the server (see stop()).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `port` (0: any free port) of `host`, or of every address of both
  // families when `host` is empty; raises platform::stack::TracedError when that fails.
  void listen(std::uint16_t port, std::string_view host = {});
  // The port listened on, once listen() succeeded.
  std::uint16_t port() const;
  // Accepts connections until stop() or shutdown() (at once when either ran before); raises
  // platform::stack::TracedError when the listener fails.
  void serve();
  // serve() on a background thread, whose failure goes to the error log.
  void start();
  // Stops accepting, shuts every open connection down and waits for their threads.
  void stop();
  // Stops accepting and closes idle connections at once, lets the requests under way finish
  // (their connections then close) for at most `grace`, then shuts the rest down without
  // waiting for their handlers. True when every connection ended within `grace`. May run on
  // another thread than serve(), which then returns.
  bool shutdown(std::chrono::milliseconds grace);
  // The number of connections open now.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::httpd
