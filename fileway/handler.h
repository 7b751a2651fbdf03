// Receiving files over HTTP, whole or in numbered chunks, into one folder (the store). Each
// request is answered with a compact JSON envelope {"code":…,"data":"…","mesg":"…"} and HTTP
// status 200; a request without file content asks for the state of an upload.
//
//   auto upload = fileway::NewHandler(config, [](const std::string& line) { log(line); }, checkToken);
//   router.mount("/api/upload", upload.route(), upload.routeOptions());
#pragma once

#include "platform/httpd/request.h"
#include "platform/httpd/router.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace fileway {

// The module's settings.
struct Config {
  bool CORS = true;                  // cross-origin headers on every reply, OPTIONS answered
  std::int64_t Limit = 1 << 20;      // the largest assembled file, in bytes
  std::string Queue;                 // root of the chunk folders, one per upload token
  std::string Store;                 // where finished files land
};

// Receives one finished log line (ending in a newline).
using LogFunc = std::function<void(const std::string& line)>;
// Checks the upload token of `request`: an error text refuses the request (code 403 with that
// text as mesg), nothing lets it pass.
using AuthFunc = std::function<std::optional<std::string>(const std::string& token, const platform::httpd::Request& request)>;

// The handler of the upload route. Copies share one handler.
class uploadHandler {
 public:
  // Serves one request of any method.
  void operator()(platform::httpd::ResponseWriter& w, platform::httpd::Request& r) const;
  // This handler as a route handler.
  platform::httpd::HandlerFunc route() const;
  // How the route takes bodies: bodies above 1 MiB go to a temporary file, and at most `Limit`
  // and 1 MiB more are read (a larger body is the server's plain 413).
  platform::httpd::RouteOptions routeOptions() const;
  const Config& cfg() const;

  struct State;

 private:
  friend uploadHandler NewHandler(std::optional<Config>, LogFunc, AuthFunc);
  std::shared_ptr<const State> state_;
};

// A handler over `settings`, or without them CORS on, a limit of 1 MiB, the store "fileway" in
// the temporary folder ($TMPDIR, else "/tmp") and the queue "queue" in the store. Creates the
// queue and the store when missing (mode 0777 less the umask; existing folders keep their mode),
// ignoring failures. Log lines go to `log`, or to standard
// output without one; without `auth` every token passes.
uploadHandler NewHandler(std::optional<Config> settings = std::nullopt, LogFunc log = nullptr, AuthFunc auth = nullptr);

}  // namespace fileway
