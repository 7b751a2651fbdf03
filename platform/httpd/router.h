// The route table: patterns mapped to handlers. A pattern ending in "/" takes its whole
// subtree; the longest matching pattern wins; paths are cleaned (redirected) before any handler.
//
//   platform::httpd::defaultRouter().mount("/api/", apiHandler);
//   platform::httpd::defaultRouter().mount("/api/upload", upload, 512 << 20);
#pragma once

#include "platform/httpd/request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::httpd {

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

// The most a route reads of a request body unless it was mounted with its own limit.
inline constexpr std::uint64_t kDefaultBodyLimit = std::uint64_t{64} << 20;

// The canonical form of a request path: rooted, without "." and ".." elements or doubled
// slashes; a trailing slash of `path` is kept.
std::string cleanPath(std::string_view path);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  struct Route {
    std::string pattern;
    HandlerFunc handler;
    std::uint64_t bodyLimit = kDefaultBodyLimit;
  };

  // What a path leads to: a route, a redirect (to `redirectPath`, query not included), or
  // neither (no route: 404).
  struct Match {
    std::shared_ptr<const Route> route;
    std::string redirectPath;

    // The most of a body the request may carry.
    std::uint64_t bodyLimit() const { return route ? route->bodyLimit : kDefaultBodyLimit; }
    // Answers the request: the redirect, the plain 404, or the route's handler.
    void serve(ResponseWriter& w, Request& r) const;
  };

  // Mounts `handler` on `pattern` (starting with "/") with a body limit of `bodyLimit` bytes;
  // raises platform::stack::TracedError when the pattern is mounted already or is invalid.
  void mount(std::string pattern, HandlerFunc handler, std::uint64_t bodyLimit = kDefaultBodyLimit);

  // Looks up the percent-decoded request `path`.
  Match lookup(std::string_view path) const;

  // lookup() of `r.path`, then Match::serve.
  void serve(ResponseWriter& w, Request& r) const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

// The process-wide route table, created on first use and never destroyed.
Router& defaultRouter();

}  // namespace platform::httpd
