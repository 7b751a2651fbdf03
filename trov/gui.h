// The web front-end: each configured library directory is served read-only under the prefix
// named by its "SUFFIX" file, its "VERSION" is kept for "/api/version", and "/" sends the
// configured host names to their library.
//
//   trov::loadGUI();                                   // once at start, before serving
//   for (const auto& [name, version] : trov::guiVersions()) ...
#pragma once

#include "platform/httpd/request.h"
#include "platform/httpd/router.h"

#include <map>
#include <string>

namespace trov {

// Library name (the last element of its directory) to its version text, or to the error text of
// its loading when it failed. Empty at program start; filled by `loadGUI` before the server
// accepts requests and only read afterwards ("/api/version").
std::map<std::string, std::string>& guiVersions();

// Mounts every library of `cfg.GUICfgs` on the process-wide route table under "/<suffix>/",
// records its version, maps its hosts, then mounts "/" with the host redirect. A library
// whose files cannot be read or whose prefix cannot be mounted is logged and left out; raises
// only when "/" cannot be mounted.
void loadGUI();

// The file handler of one library: GET and HEAD serve the file named by the request path
// (which holds only what follows the prefix) when its extension is a known one, and
// "/index.html" otherwise; the path never leads outside `root`.
class vueHandler {
 public:
  // `root`: the library's directory as an absolute path.
  explicit vueHandler(std::string root);

  void operator()(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) const;

  const std::string root;
};

// The handler of "/": a redirect with status 301 to the prefix that `hosts` maps the request's
// "Host" header to (compared exactly, port included), else the plain 404 "404 page not found".
platform::httpd::HandlerFunc hostRedirect(std::map<std::string, std::string> hosts);

}  // namespace trov
