// Test helpers: a real HTTP server on loopback over a route table of the test, libcurl calls to
// it, and gunzip for compressed replies.
//
//   restle::testing::LoopbackServer server;  restle::Register(handler, {&server.router()});
//   auto reply = server.call("GET", "/api/x?help");   // reply.status, reply.headers, reply.body
#pragma once

#include "platform/httpc/client.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"

#include <zlib.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace restle::testing {

class LoopbackServer {
 public:
  // Starts serving `router()` on a free port of `host` ("127.0.0.1" or "::1").
  explicit LoopbackServer(std::string host = "127.0.0.1") : host_(std::move(host)) {
    platform::httpd::ServerOptions options;
    options.errorLog = [](const std::string&) {};
    server_ = std::make_unique<platform::httpd::Server>(router_, options);
    server_->listen(0, host_);
    server_->start();
  }

  platform::httpd::Router& router() { return router_; }
  std::uint16_t port() const { return server_->port(); }

  // The URL of `target` ("/api?x=1") on this server.
  std::string url(std::string_view target) const {
    std::string host = host_.find(':') == std::string::npos ? host_ : "[" + host_ + "]";
    return "http://" + host + ":" + std::to_string(port()) + std::string(target);
  }

  // One exchange; redirects are not followed and compressed bodies are not decoded.
  platform::httpc::Response call(std::string_view method, std::string_view target,
                                 const platform::httpc::Headers& headers = {}, std::string_view body = {}) const {
    return platform::httpc::call(method, url(target), std::chrono::seconds(30), headers, body);
  }

 private:
  std::string host_;
  platform::httpd::Router router_;
  std::unique_ptr<platform::httpd::Server> server_;
};

// Headers from alternating names and values.
inline platform::httpc::Headers headers(std::initializer_list<std::pair<const char*, const char*>> fields) {
  platform::httpc::Headers out;
  for (const auto& [name, value] : fields) out.add(name, value);
  return out;
}

// The content of one whole gzip stream; raises std::runtime_error when `data` is not exactly one
// valid stream (a missing trailer or bytes after it included).
inline std::string gunzip(std::string_view data) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw std::runtime_error("inflateInit2 failed");
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  std::size_t left = stream.avail_in;
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a whole gzip stream (zlib " + std::to_string(rc) + ")");
  if (left != 0) throw std::runtime_error("bytes after the gzip stream");
  return out;
}

}  // namespace restle::testing
