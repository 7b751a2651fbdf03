/*
 * Relays bytes between clients and one upstream server, with one thread accepting and one thread
 * per connection copying both ways. Before a copying thread reads, it asks passing(), so a hold
 * leaves the bytes in the kernel's socket buffers and parks the thread on the condition variable.
 * The hold, the closing flag and the stall count are shared under mu_. Shutdown needs two
 * wake-ups: the pipe for threads asleep in poll, the condition variable for threads parked by a
 * hold.
 */
#include "tests/harness/stalling_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace trov::blackbox {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(fmt::format("proxy: {}: {}", what, std::strerror(errno))); }

sockaddr_in address(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("proxy: not an IPv4 address: " + host);
  return a;
}

// Writes all of `data` to `fd`; false when the peer is gone.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default end the
    // whole test binary. A short send is normal, so the loop goes on from the first unsent byte.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

StallingProxy::StallingProxy(std::string host, std::uint16_t port) : host_(std::move(host)), upstreamPort_(port) {
  if (pipe(wake_) != 0) fail("pipe");
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) fail("socket");
  // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
  sockaddr_in local = address("127.0.0.1", 0);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind");
  if (listen(listener_, 128) != 0) fail("listen");
  socklen_t size = sizeof local;
  if (getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &size) != 0) fail("getsockname");
  port_ = ntohs(local.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

StallingProxy::~StallingProxy() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  // Notifying frees the threads parked in passing(). The byte written next is not read by anyone,
  // so the pipe stays readable for every thread that polls it, now or later.
  changed_.notify_all();
  (void)!write(wake_[1], "x", 1);
  acceptor_.join();
  // pumps_ has no lock: the acceptor alone appends to it, and it is read here after that thread
  // was joined.
  for (auto& t : pumps_) t.join();  // no new pump starts once the acceptor ended
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string StallingProxy::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void StallingProxy::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void StallingProxy::release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  changed_.notify_all();
}

int StallingProxy::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

bool StallingProxy::passing() {
  std::unique_lock lock(mu_);
  if (held_ && !closing_) {
    ++stalled_;
    changed_.wait(lock, [this] { return !held_ || closing_; });
    --stalled_;
  }
  return !closing_;
}

void StallingProxy::acceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{listener_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

void StallingProxy::pump(int client) {
  int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = address(host_, upstreamPort_);
  if (upstream < 0 || connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (upstream >= 0) close(upstream);
    close(client);
    return;
  }
  // Each direction runs until its sender closes; the receiver is then told by a half close.
  bool open[2] = {true, true};  // client -> upstream, upstream -> client
  const int from[2] = {client, upstream};
  const int dest[2] = {upstream, client};
  std::array<char, 64 * 1024> buffer;
  while (open[0] || open[1]) {
    // poll ignores a negative descriptor, so a finished direction no longer wakes the loop with
    // its end of stream.
    std::array<pollfd, 3> fds{pollfd{open[0] ? client : -1, POLLIN, 0}, pollfd{open[1] ? upstream : -1, POLLIN, 0},
                              pollfd{wake_[0], POLLIN, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;
    bool gone = false;
    for (int d = 0; d < 2 && !gone; ++d) {
      if (fds[d].revents == 0) continue;
      // Asked before recv, so a hold also keeps back an end of stream, not just data.
      if (!passing()) {
        gone = true;
        break;
      }
      ssize_t n = recv(from[d], buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        open[d] = false;
        // Closing just the sending half lets a reply still flow the other way after a client has
        // finished its request.
        shutdown(dest[d], SHUT_WR);
        continue;
      }
      if (!writeAll(dest[d], buffer.data(), static_cast<std::size_t>(n))) gone = true;
    }
    if (gone) break;
  }
  close(client);
  close(upstream);
}

}  // namespace trov::blackbox
