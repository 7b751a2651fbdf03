// Serves the service's registered APIs on 127.0.0.1 for load tests, logging every request into
// rotated files under the directory given, as the service does. With --token it also opens a
// fresh database on the private server, signs a session in and serves "/bench/token", a route
// checked by the token of that cached session (the bench's stand-in for a light protected API);
// the token is printed after the port. Prints the port, then serves until it is killed (SIGTERM:
// a clean stop that writes every record).
//
//   bench_http_server /tmp/logs [port] [--token]
#include "bench/support/service.h"

#include "trov/apis.h"
#include "trov/serve.h"
#include "trov/startup.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "logra/log.h"
#include "logra/rotate.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"
#include "restle/register.h"
#include "token/token.h"

#include <boost/json/string.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

namespace {

// A route with the token flag and nothing else to do: what every protected API pays first.
class apiBenchToken final : public kestlib::API {
 public:
  apiBenchToken() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override { kestlib::Emit(200, boost::json::string(call.caller.name), "OK"); }
};

// Opens the database and signs one session in.
std::string signIn() {
  bench::openDatabase();
  return trov::genToken(kestlib::RoleCustomer, 13800138000, "bench", "kestx").first;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_server <log directory> [port] [--token]\n";
    return 2;
  }
  std::uint16_t port = 0;
  bool withToken = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--token") {
      withToken = true;
    } else {
      port = static_cast<std::uint16_t>(std::stoi(arg));
    }
  }
  const sigset_t stop = bench::blockStops();
  try {
    trov::programStart();
    auto api = std::make_shared<apiBenchToken>();
    api->Init("/bench/token", {{.Memo = "bench"}, {.Name = "help", .Type = "bool", .Default = false}, {.Name = "t"}});
    restle::Register(api);
    logra::Setup(argv[1], 0, 0);
    std::string token = withToken ? signIn() : "";
    platform::httpd::Server server(platform::httpd::defaultRouter(), trov::serverOptions());
    server.listen(port, "127.0.0.1");
    std::cout << server.port() << std::endl;
    if (withToken) std::cout << token << std::endl;
    std::thread([&server, stop] {
      bench::waitForStop(stop);
      server.shutdown(std::chrono::seconds(30));
    }).detach();
    server.serve();
    logra::Sync();
  } catch (const std::exception& e) {
    std::cerr << "bench_http_server: " << e.what() << "\n";
    return 1;
  }
  std::_Exit(0);
}
