/*
 * Speaks HTTP over a blocking TCP socket, so a caller chooses the exact bytes sent. The
 * constructor connects, send pushes raw text, and read cuts one response at a time out of
 * pending_, the buffer that carries surplus bytes from one read to the next. Both read and
 * closedWithin take their bytes through receive, which holds them to one deadline fixed at the
 * start of the call. exchange runs the whole cycle once and closes the socket on return.
 */
#include "platform/httpd/testing/raw_client.h"

#include "platform/httpd/request.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::httpd::testing {

std::string RawResponse::header(std::string_view name) const {
  // Starting at the first CRLF skips the status line. The last field has no CRLF after it, because
  // read cuts the head before the blank line, so its end falls back to head.size().
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string_view line = std::string_view(head).substr(pos + 2, (end == std::string::npos ? head.size() : end) - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsIgnoreCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

RawClient::RawClient(const std::string& host, std::uint16_t port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  // A colon occurs in IPv6 literals such as "::1" but not in dotted IPv4, so it picks the address
  // family.
  if (host.find(':') != std::string::npos) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &v4->sin_addr);
    length = sizeof(sockaddr_in);
  }
  fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("connect failed: errno " + std::to_string(errno));
  }
}

RawClient::~RawClient() { ::close(fd_); }

bool RawClient::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would end the process by default.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawClient::finishSending() { ::shutdown(fd_, SHUT_WR); }

long RawClient::receive(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative timeout from poll, which would wait without limit.
    if (left.count() <= 0) return -2;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    ssize_t n = ::recv(fd_, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::optional<RawResponse> RawClient::read(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  char chunk[16384];
  std::size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    long n = receive(chunk, sizeof chunk, deadline);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  RawResponse response;
  response.head = pending_.substr(0, end);
  // The 4 is the blank line's "\r\n\r\n". Body bytes that arrived along with the head stay in
  // pending_ and count towards want.
  pending_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the code stands at offsets 9 to 11.
  if (response.head.size() > 12) response.status = std::stoi(response.head.substr(9, 3));
  std::string length = response.header("Content-Length");
  std::size_t want = length.empty() ? 0 : std::stoul(length);
  while (pending_.size() < want) {
    long n = receive(chunk, sizeof chunk, deadline);
    if (n <= 0) return std::nullopt;
    pending_.append(chunk, static_cast<std::size_t>(n));
  }
  response.body = pending_.substr(0, want);
  // Bytes past the body belong to the next response on this connection, so they stay for the next
  // read.
  pending_.erase(0, want);
  return response;
}

bool RawClient::closedWithin(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  char chunk[4096];
  for (;;) {
    long n = receive(chunk, sizeof chunk, deadline);
    if (n == 0) return true;
    // A reset counts as closed too: TCP may answer with one when the peer closes with unread data.
    if (n == -1) return errno == ECONNRESET || errno == EPIPE;
    if (n == -2) return false;
  }
}

std::optional<RawResponse> exchange(std::uint16_t port, std::string_view request) {
  RawClient client("127.0.0.1", port);
  if (!client.send(request)) return std::nullopt;
  return client.read();
}

}  // namespace platform::httpd::testing
