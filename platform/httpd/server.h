// The HTTP/1.1 server: one thread per active connection with blocking I/O, keep-alive, read and
// write time-outs, bounded request bodies, requests dispatched through a route table; handlers
// may park their exchange without holding a thread (exchange.h).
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
  // The request's headers must arrive within this time from its first byte.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // The response must be written within this time from the end of its handler, which itself
  // runs untimed; a parked exchange is also ended once this time passed since its request
  // was read.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // While this many connections are open, the one idle the longest is closed for each new
  // one; when none is idle, new ones wait in the listen queue. Keep it below the open-file
  // limit with room for what requests open besides their connections: when descriptors run
  // out all the same, accepting closes idle connections too.
  std::size_t maxConnections = 10000;
  // Request bodies held in memory by all connections together, with what their readers hold
  // (the fields of a parsed form, taken through Request::memory): a body that would pass this is
  // answered 503 unread.
  std::uint64_t bodyMemory = std::uint64_t{256} << 20;
  // A reader of a body that finds no room in that budget waits this long for room to be given
  // back, when no other reader waits; while it waits, other readers short of room fail at once
  // and bodies that would take the room it waits for are answered 503, so that under a flood of
  // forms one completes and the others are refused.
  std::chrono::milliseconds bodyMemoryWait = std::chrono::seconds(2);
  // Where bodies above their route's spill threshold go (unlinked temporary files).
  std::string spillDirectory = "/tmp";
  // The threads that write the replies of parked exchanges.
  std::size_t workers = 4;
  // A keep-alive connection idle this long gives up its thread: it waits in the waiting room,
  // which gives it a thread again when its next request comes.
  std::chrono::milliseconds idleLinger = std::chrono::seconds(2);
  // Receives the server's own error lines (a handler that raised, a failed accept);
  // standard error when empty.
  std::function<void(const std::string&)> errorLog;
};

// Raises the process's soft limit of open files to its hard limit (once; listen() does it too,
// since every connection holds a descriptor) and gives the soft limit now, UINT64_MAX when it
// is unlimited.
std::uint64_t raiseOpenFileLimit();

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
  // The number of open connections that wait for their next request; a connection counts as
  // waiting from its acceptance until its first request is read, too.
  std::size_t idleConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::httpd
