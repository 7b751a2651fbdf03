#include "platform/httpd/server.h"

#include "platform/httpd/internal/connection.h"
#include "platform/httpd/internal/request_parser.h"
#include "platform/httpd/internal/waiting_room.h"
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
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace platform::httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Accept failures that pass: the listener itself is fine.
bool isTemporary(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == boost::system::errc::too_many_files_open_in_system || ec == asio::error::try_again;
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system;
}

// The longest pause between accepts that failed: a new client waits at most this long after
// room was made.
constexpr std::chrono::milliseconds kMostAcceptBackoff{100};
// Failed accepts are reported at the first and then at most this often, with their count.
constexpr std::chrono::seconds kAcceptLogEvery{10};

}  // namespace

std::uint64_t raiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  return limit.rlim_cur;
}

struct Server::Impl {
  Impl(Router& r, ServerOptions o)
      : router(r), options(std::move(o)), waitingRoom(options.workers),
        budget(options.bodyMemory, options.bodyMemoryWait),
        context{router, options, watchdog, waitingRoom, budget, {}, {}} {
    if (options.errorLog) {
      log = options.errorLog;
    } else {
      log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }
    context.log = log;
    context.handBack = [this](std::unique_ptr<internal::Link> link) { launch(std::move(link)); };
  }

  // Serves `link` on a thread of its own; a link that cannot get one is ended.
  void launch(std::unique_ptr<internal::Link> link);

  Router& router;
  ServerOptions options;
  std::function<void(const std::string&)> log;
  internal::Watchdog watchdog;
  internal::WaitingRoom waitingRoom;
  internal::BodyBudget budget;
  internal::ConnectionContext context;
  tcp::acceptor acceptor{waitingRoom.io()};
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable serveEnded;
  bool serving = false;
  std::thread serveThread;
};

void Server::Impl::launch(std::unique_ptr<internal::Link> link) {
  internal::Link* raw = link.get();
  try {
    std::thread([this, raw] {
      std::unique_ptr<internal::Link> owned(raw);
      try {
        owned->socket.set_option(tcp::no_delay(true));
      } catch (const std::exception&) {
        // A socket the peer already reset: serving it ends at once.
      }
      internal::serveConnection(std::move(owned), context);
    }).detach();
    link.release();
  } catch (const std::system_error& e) {
    log(std::string("httpd: cannot start a connection thread: ") + e.what());
    internal::endLink(std::move(link), watchdog);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Server::Server(Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() { stop(); }

void Server::listen(std::uint16_t port, std::string_view host) {
  raiseOpenFileLimit();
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
  impl.router.freeze();
  struct EndServing {
    Impl& impl;
    ~EndServing() {
      std::lock_guard lock(impl.mutex);
      impl.serving = false;
      impl.serveEnded.notify_all();
    }
  } endServing{impl};

  auto clientWaiting = [&] {
    pollfd pending{impl.acceptor.native_handle(), POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0 && (pending.revents & POLLIN) != 0;
  };
  auto backoff = std::chrono::milliseconds(0);
  std::size_t failures = 0, evictions = 0;  // since the last line logged
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  while (!impl.stopping) {
    // At the most connections, the longest idle one is closed to make room for a new client.
    impl.watchdog.waitBelow(impl.options.maxConnections, clientWaiting);
    if (impl.stopping) break;
    auto link = std::make_unique<internal::Link>(impl.waitingRoom.io());
    boost::system::error_code ec;
    impl.acceptor.accept(link->socket, link->peerEndpoint, ec);
    if (impl.stopping) break;
    if (ec && isTemporary(ec)) {
      // Out of descriptors, the longest idle connection gives its own up to the new client,
      // as at the most connections; the retry then needs only the moment it takes to close.
      bool evicted = outOfDescriptors(ec) && impl.watchdog.evictIdle();
      ++failures;
      if (evicted) ++evictions;
      backoff = evicted ? std::chrono::milliseconds(1) : std::clamp(backoff * 2, std::chrono::milliseconds(5), kMostAcceptBackoff);
      auto now = std::chrono::steady_clock::now();
      if (!lastLogged || now - *lastLogged >= kAcceptLogEvery) {
        impl.log("httpd: accept: " + ec.message() + " (" + std::to_string(failures) + " failed, " +
                 std::to_string(evictions) + " idle connections closed to make room, since the last report); retrying");
        lastLogged = now;
        failures = evictions = 0;
      }
      std::this_thread::sleep_for(backoff);
      continue;
    }
    if (ec) throw platform::stack::TracedError("httpd: accept: " + ec.message());
    backoff = std::chrono::milliseconds(0);
    link->slot.fd = link->socket.native_handle();
    link->peer = internal::peerAddress(link->peerEndpoint);
    if (!impl.watchdog.add(link->slot)) break;  // stopping: the socket closes with `link`
    impl.launch(std::move(link));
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
  // Parked exchanges get their stop reply first; then everything is closed, before the accept
  // loop is awaited: at its most connections that loop waits for a place, which closing wakes.
  impl.waitingRoom.stopAll();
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
  impl.waitingRoom.stopAll();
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

std::size_t Server::idleConnections() const { return impl_->watchdog.idleCount(); }

}  // namespace platform::httpd
