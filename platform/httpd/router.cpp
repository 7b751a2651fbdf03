#include "platform/httpd/router.h"

#include "platform/stack/stack.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace platform::httpd {

struct Router::Table {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<const Route>, std::less<>> routes;

  std::shared_ptr<const Route> find(std::string_view pattern) const {
    auto it = routes.find(pattern);
    return it == routes.end() ? nullptr : it->second;
  }
};

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(pos, end - pos);
    if (element == "..") {
      if (!elements.empty()) elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    pos = end + 1;
  }
  if (elements.empty()) return "/";
  std::string out;
  for (auto element : elements) {
    out += '/';
    out += element;
  }
  // A trailing slash names a subtree; keep it so that "/dl/./" stays "/dl/".
  if (path.ends_with('/')) out += '/';
  return out;
}

namespace {

// The path as it may stand in a Location header: every byte that is not a path character
// percent-escaped.
std::string escapePath(std::string_view path) {
  static constexpr auto kPathChars = boost::urls::pchars + '/';
  return boost::urls::encode(boost::urls::string_view(path.data(), path.size()), kPathChars);
}

}  // namespace

Router::Router() : table_(std::make_unique<Table>()) {}
Router::~Router() = default;

void Router::mount(std::string pattern, HandlerFunc handler, RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    throw platform::stack::TracedError("httpd: invalid pattern '" + pattern + "'");
  }
  if (!handler) throw platform::stack::TracedError("httpd: no handler for " + pattern);
  auto route = std::make_shared<const Route>(Route{pattern, std::move(handler), options});
  std::unique_lock lock(table_->mutex);
  if (!table_->routes.emplace(pattern, std::move(route)).second) {
    throw platform::stack::TracedError("httpd: multiple registrations for " + pattern);
  }
}

Router::Match Router::lookup(std::string_view path) const {
  Match match;
  std::string clean = cleanPath(path);
  std::shared_lock lock(table_->mutex);
  // "/dl" asked while only "/dl/" is mounted: send the client to the subtree.
  if (clean != "/" && !table_->find(clean) && table_->find(clean + "/")) {
    match.redirectPath = clean + "/";
    return match;
  }
  if (clean != path) {
    match.redirectPath = std::move(clean);
    return match;
  }
  if (auto exact = table_->find(clean)) {
    match.route = std::move(exact);
    return match;
  }
  // The longest subtree pattern is the longest prefix of the path that ends in "/".
  for (std::size_t end = clean.size(); end > 0; --end) {
    if (clean[end - 1] != '/') continue;
    if (auto subtree = table_->find(std::string_view(clean).substr(0, end))) {
      match.route = std::move(subtree);
      return match;
    }
  }
  return match;
}

const RouteOptions& Router::Match::options() const {
  static const RouteOptions defaults;
  return route ? route->options : defaults;
}

void Router::Match::serve(ResponseWriter& w, Request& r) const {
  if (!redirectPath.empty()) {
    std::string location = escapePath(redirectPath);
    if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
    redirect(w, location, 301);
  } else if (route) {
    route->handler(w, r);
  } else {
    plainText(w, 404, "404 page not found");
  }
}

void Router::serve(ResponseWriter& w, Request& r) const { lookup(r.path).serve(w, r); }

Router& defaultRouter() {
  // Never destroyed: connection threads may still look routes up while the process exits.
  static Router* router = new Router;
  return *router;
}

}  // namespace platform::httpd
