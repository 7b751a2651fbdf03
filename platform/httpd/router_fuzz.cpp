// Path cleaning and route lookup over arbitrary request paths: cleaned paths are canonical
// and stable, and a lookup never fails.
#include "platform/httpd/router.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using platform::httpd::cleanPath;
using platform::httpd::Router;

Router& table() {
  static Router* router = [] {
    auto* r = new Router;
    for (const char* pattern : {"/", "/api", "/api/", "/api/cfg/net", "/api/cfg/net/", "/dl/", "/a/b/"}) {
      r->mount(pattern, [](platform::httpd::ResponseWriter&, platform::httpd::Request&) {});
    }
    return r;
  }();
  return *router;
}

// True when `path` is rooted and has no ".", ".." or empty element (a trailing slash aside).
bool canonical(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string clean = cleanPath(path);
  if (!canonical(clean)) std::abort();
  if (cleanPath(clean) != clean) std::abort();

  auto match = table().lookup(path);
  if (match.route && !match.redirectPath.empty()) std::abort();
  if (!match.redirectPath.empty()) {
    if (!canonical(match.redirectPath)) std::abort();
    // Following the redirect lands on a route at once.
    auto next = table().lookup(match.redirectPath);
    if (!next.route || !next.redirectPath.empty()) std::abort();
  } else if (clean == path && !match.route) {
    std::abort();  // "/" takes every canonical path
  }
  return 0;
}
