#include "platform/httpd/server.h"

#include "platform/httpd/internal/connection.h"
#include "platform/httpd/internal/watchdog.h"
#include "platform/stack/stack.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace platform::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Every connection holds a descriptor: let the process use as many as its hard limit allows.
void raiseFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

// Accept failures that pass: the listener itself is fine.
bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}

}  // namespace

struct Server::Impl {
  Impl(Router& r, ServerOptions o) : router(r), options(std::move(o)) {
    if (options.errorLog) {
      log = options.errorLog;
    } else {
      log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }
  }

  // One accepted connection: its socket and watchdog slot, owned by its thread.
  struct Accepted {
    std::optional<tcp::socket> socket;
    internal::Watchdog::Slot slot;
    tcp::endpoint peer;
  };

  void launch(std::unique_ptr<Accepted> accepted);
  void runConnection(Accepted& accepted);

  Router& router;
  ServerOptions options;
  std::function<void(const std::string&)> log;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable serveEnded;
  bool serving = false;
  std::thread serveThread;
  internal::Watchdog watchdog;
};

void Server::Impl::launch(std::unique_ptr<Accepted> accepted) {
  accepted->slot.fd = accepted->socket->native_handle();
  if (!watchdog.add(accepted->slot)) return;  // stopping: the socket closes with `accepted`
  Accepted* raw = accepted.get();
  try {
    std::thread([this, raw] {
      std::unique_ptr<Accepted> owned(raw);
      runConnection(*owned);
    }).detach();
    accepted.release();
  } catch (const std::system_error& e) {
    watchdog.remove(accepted->slot);
    log(std::string("httpd: cannot start a connection thread: ") + e.what());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Server::Impl::runConnection(Accepted& accepted) {
  try {
    accepted.socket->set_option(tcp::no_delay(true));
    internal::ConnectionContext context{router, options, watchdog, log};
    internal::serveConnection(*accepted.socket, accepted.slot, context);
  } catch (const std::exception& e) {
    log(std::string("httpd: connection from ") + internal::peerAddress(accepted.peer) + " failed: " + e.what());
  }
  boost::system::error_code ec;
  accepted.socket->shutdown(tcp::socket::shutdown_both, ec);
  accepted.socket->close(ec);
  accepted.socket.reset();
  // The last touch of the server: once the slot is gone, stop() may destroy it.
  watchdog.remove(accepted.slot);
}

Server::Server(Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(); }

void Server::listen(std::uint16_t port, std::string_view host) {
  raiseFileLimit();
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  std::string shown = std::string(host) + ":" + std::to_string(port);
  auto fail = [&](const char* step) {
    throw platform::stack::TracedError("httpd: listen tcp " + shown + ": " + step + ": " + ec.message());
  };
  auto& acceptor = impl_->acceptor;
  if (acceptor.is_open()) throw platform::stack::TracedError("httpd: listen tcp " + shown + ": already listening");
  if (host.empty()) {
    // One IPv6 socket that also takes IPv4 clients; IPv4 alone where IPv6 is missing.
    acceptor.open(tcp::v6(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      endpoint = tcp::endpoint(asio::ip::address_v6::any(), port);
    } else {
      acceptor.close(ec);
      endpoint = tcp::endpoint(asio::ip::address_v4::any(), port);
      acceptor.open(tcp::v4(), ec);
    }
  } else {
    auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) fail("address");
    endpoint = tcp::endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) fail("socket");
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    fail("bind");
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    fail("listen");
  }
  impl_->port = acceptor.local_endpoint(ec).port();
}

std::uint16_t Server::port() const { return impl_->port; }

void Server::serve() {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.stopping) return;  // stopped before it began: nothing to accept
    if (!impl.acceptor.is_open()) throw platform::stack::TracedError("httpd: serve before listen");
    if (impl.serving) throw platform::stack::TracedError("httpd: already serving");
    impl.serving = true;
  }
  struct EndServing {
    Impl& impl;
    ~EndServing() {
      std::lock_guard lock(impl.mutex);
      impl.serving = false;
      impl.serveEnded.notify_all();
    }
  } endServing{impl};

  auto backoff = std::chrono::milliseconds(0);
  while (!impl.stopping) {
    impl.watchdog.waitBelow(impl.options.maxConnections);
    if (impl.stopping) break;
    auto accepted = std::make_unique<Impl::Accepted>();
    accepted->socket.emplace(impl.io);
    boost::system::error_code ec;
    impl.acceptor.accept(*accepted->socket, accepted->peer, ec);
    if (impl.stopping) break;
    if (ec && isTemporary(ec)) {
      backoff = std::clamp(backoff * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      impl.log("httpd: accept: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      std::this_thread::sleep_for(backoff);
      continue;
    }
    if (ec) throw platform::stack::TracedError("httpd: accept: " + ec.message());
    backoff = std::chrono::milliseconds(0);
    impl.launch(std::move(accepted));
  }
}

void Server::start() {
  impl_->serveThread = std::thread([this] {
    try {
      serve();
    } catch (const std::exception& e) {
      impl_->log(e.what());
    }
  });
}

void Server::stop() {
  Impl& impl = *impl_;
  impl.stopping = true;
  // Shutting the listening socket down wakes a blocked accept without closing the descriptor
  // under it.
  if (impl.acceptor.is_open()) ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  // Closed before the accept loop is awaited: at its most connections that loop waits for a
  // place, which only closing wakes.
  impl.watchdog.closeAll();
  {
    std::unique_lock lock(impl.mutex);
    impl.serveEnded.wait(lock, [&] { return !impl.serving; });
  }
  if (impl.serveThread.joinable()) impl.serveThread.join();
  impl.watchdog.waitEmpty();
  boost::system::error_code ec;
  impl.acceptor.close(ec);
}

bool Server::shutdown(std::chrono::milliseconds grace) {
  Impl& impl = *impl_;
  impl.stopping = true;
  if (impl.acceptor.is_open()) ::shutdown(impl.acceptor.native_handle(), SHUT_RDWR);
  // Draining before the accept loop is awaited: at its most connections that loop waits for a
  // place, which draining wakes.
  impl.watchdog.drain();
  {
    std::unique_lock lock(impl.mutex);
    impl.serveEnded.wait(lock, [&] { return !impl.serving; });
  }
  // Closed now, not at the end, so that new clients are refused while the rest drains.
  boost::system::error_code ec;
  impl.acceptor.close(ec);
  if (impl.watchdog.waitEmptyFor(grace)) {
    stop();
    return true;
  }
  // What is still under way loses its connection; a handler that does not return keeps its
  // thread, which the destructor waits for.
  impl.watchdog.closeAll();
  return false;
}

std::size_t Server::connections() const { return impl_->watchdog.size(); }

}  // namespace platform::httpd
