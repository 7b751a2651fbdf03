#include "platform/httpd/router.h"

#include "platform/stack/stack.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace platform::httpd {

namespace {

using Snapshot = std::vector<const Router::Route*>;

const Router::Route* find(const Snapshot& snapshot, std::string_view pattern) {
  auto it = std::lower_bound(snapshot.begin(), snapshot.end(), pattern,
                             [](const Router::Route* route, std::string_view p) { return route->pattern < p; });
  return it != snapshot.end() && (*it)->pattern == pattern ? *it : nullptr;
}

}  // namespace

// The routes as lookups see them: sorted by pattern, never changed once published. Before the
// table is frozen a mount replaces the snapshot and frees the old one under the writer lock,
// which lookups then share; once frozen, lookups read the published snapshot without any lock
// and a later mount publishes a copy, keeping every older snapshot (a lookup may still read it)
// until the router goes.
struct Router::Table {
  std::mutex mountMutex;      // serialises mounts and freeze()
  std::shared_mutex readers;  // taken by lookups and mounts until frozen
  std::atomic<bool> frozen{false};
  std::atomic<const Snapshot*> current{nullptr};
  std::vector<std::unique_ptr<const Route>> routes;       // every route mounted, owned here
  std::vector<std::unique_ptr<const Snapshot>> snapshots;  // the published one last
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

// True when `path` is its own cleanPath(): rooted, without ".", ".." or empty elements (a
// trailing slash aside). Most request paths are, and are looked up without a copy.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// What `path` leads to in `snapshot`.
Router::Match lookupIn(const Snapshot& snapshot, std::string_view path) {
  Router::Match match;
  std::string cleaned;
  std::string_view clean = path;
  if (!isClean(path)) {
    cleaned = cleanPath(path);
    clean = cleaned;
  }
  const Router::Route* exact = find(snapshot, clean);
  // "/dl" asked while only "/dl/" is mounted: send the client to the subtree.
  if (!exact && clean != "/") {
    thread_local std::string subtree;  // reused: no allocation per lookup
    subtree.assign(clean);
    subtree += '/';
    if (find(snapshot, subtree)) {
      match.redirectPath = subtree;
      return match;
    }
  }
  if (clean != path) {
    match.redirectPath.assign(clean);
    return match;
  }
  if (exact) {
    match.route = exact;
    return match;
  }
  // The longest subtree pattern is the longest prefix of the path that ends in "/".
  for (std::size_t end = clean.size(); end > 0; --end) {
    if (clean[end - 1] != '/') continue;
    if (const Router::Route* subtree = find(snapshot, clean.substr(0, end))) {
      match.route = subtree;
      return match;
    }
  }
  return match;
}

}  // namespace

Router::Router() : table_(std::make_unique<Table>()) {
  table_->snapshots.push_back(std::make_unique<const Snapshot>());
  table_->current.store(table_->snapshots.back().get(), std::memory_order_release);
}

Router::~Router() = default;

void Router::mount(std::string pattern, HandlerFunc handler, RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    throw platform::stack::TracedError("httpd: invalid pattern '" + pattern + "'");
  }
  if (!handler) throw platform::stack::TracedError("httpd: no handler for " + pattern);
  Table& table = *table_;
  std::lock_guard mounting(table.mountMutex);
  const Snapshot& current = *table.current.load(std::memory_order_relaxed);
  if (find(current, pattern)) throw platform::stack::TracedError("httpd: multiple registrations for " + pattern);
  auto route = std::make_unique<const Route>(Route{std::move(pattern), std::move(handler), options});
  auto next = std::make_unique<Snapshot>(current);
  auto at = std::lower_bound(next->begin(), next->end(), route->pattern,
                             [](const Route* r, const std::string& p) { return r->pattern < p; });
  next->insert(at, route.get());
  table.routes.reserve(table.routes.size() + 1);
  table.snapshots.reserve(table.snapshots.size() + 1);
  table.routes.push_back(std::move(route));
  if (table.frozen.load(std::memory_order_relaxed)) {
    table.snapshots.push_back(std::move(next));
    table.current.store(table.snapshots.back().get(), std::memory_order_release);
    return;
  }
  std::unique_lock writing(table.readers);
  table.snapshots.back() = std::move(next);
  table.current.store(table.snapshots.back().get(), std::memory_order_release);
}

void Router::freeze() {
  std::lock_guard mounting(table_->mountMutex);
  table_->frozen.store(true, std::memory_order_release);
}

Router::Match Router::lookup(std::string_view path) const {
  if (table_->frozen.load(std::memory_order_acquire)) {
    return lookupIn(*table_->current.load(std::memory_order_acquire), path);
  }
  std::shared_lock lock(table_->readers);
  return lookupIn(*table_->current.load(std::memory_order_acquire), path);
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
