// Test helper: a client on a plain socket, for what libcurl will not send (dot segments, a
// request trickled byte by byte, a body never finished, many idle connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::httpd::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  // The value of header `name` in `head`, or "" when absent.
  std::string header(std::string_view name) const;
};

class RawClient {
 public:
  // Connects to `host` ("127.0.0.1", "::1") and `port`; raises std::runtime_error on failure.
  RawClient(const std::string& host, std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends all of `data`; false when the connection failed.
  bool send(std::string_view data);
  // Sends nothing more: the server reads the end of the stream after what was sent.
  void finishSending();
  // Reads one response delimited by Content-Length; nothing when the connection ended first
  // or `within` passed.
  std::optional<RawResponse> read(std::chrono::milliseconds within = std::chrono::seconds(20));
  // True when the server closes the connection within `within` (reading and dropping data).
  bool closedWithin(std::chrono::milliseconds within);

 private:
  // Up to `size` bytes into `out`; 0 on end of stream, -1 on error (errno set), -2 at `deadline`.
  long receive(char* out, std::size_t size, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// One request and its response on a fresh connection.
std::optional<RawResponse> exchange(std::uint16_t port, std::string_view request);

}  // namespace platform::httpd::testing
