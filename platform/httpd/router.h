// The route table: patterns mapped to handlers. A pattern ending in "/" takes its whole
// subtree; the longest matching pattern wins; paths are cleaned (redirected) before any handler.
//
//   platform::httpd::defaultRouter().mount("/api/", apiHandler);
//   platform::httpd::defaultRouter().mount("/api/upload", upload, {.bodyLimit = 513 << 20, .spillAbove = 1 << 20});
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
// Bodies larger than this go to a temporary file unless the route says otherwise.
inline constexpr std::uint64_t kDefaultSpillAbove = std::uint64_t{4} << 20;

// How a route takes request bodies.
struct RouteOptions {
  // The most of a body the route reads; a request declaring more is answered 413 unread, a
  // chunked one as soon as it passes this.
  std::uint64_t bodyLimit = kDefaultBodyLimit;
  // Bodies larger than this are held in an unlinked temporary file (Body::inFile) instead of
  // memory.
  std::uint64_t spillAbove = kDefaultSpillAbove;
};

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
    RouteOptions options;
  };

  // What a path leads to: a route, a redirect (to `redirectPath`, query not included), or
  // neither (no route: 404).
  struct Match {
    const Route* route = nullptr;  // lives as long as the router
    std::string redirectPath;

    // How the request's body is taken: the route's options, the defaults without a route.
    const RouteOptions& options() const;
    // The most of a body the request may carry.
    std::uint64_t bodyLimit() const { return options().bodyLimit; }
    // Answers the request: the redirect, the plain 404, or the route's handler.
    void serve(ResponseWriter& w, Request& r) const;
  };

  // Mounts `handler` on `pattern` (starting with "/") with the body `options`; raises
  // platform::stack::TracedError when the pattern is mounted already or is invalid.
  void mount(std::string pattern, HandlerFunc handler, RouteOptions options = {});
  // The same with a body limit of `bodyLimit` bytes and the default spill threshold.
  void mount(std::string pattern, HandlerFunc handler, std::uint64_t bodyLimit) {
    mount(std::move(pattern), std::move(handler), RouteOptions{.bodyLimit = bodyLimit});
  }

  // Looks up the percent-decoded request `path`. Once frozen, without taking a lock.
  Match lookup(std::string_view path) const;

  // Marks the table as read by a server: lookups stop taking the lock that guards mounts. A
  // mount afterwards still works (a server already serving takes the new route at once) but
  // keeps a copy of the table per mount until the router goes, so mount before serving.
  void freeze();

  // lookup() of `r.path`, then Match::serve.
  void serve(ResponseWriter& w, Request& r) const;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

// The process-wide route table, created on first use and never destroyed.
Router& defaultRouter();

}  // namespace platform::httpd
