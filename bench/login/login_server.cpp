// Serves the service's registered APIs on 127.0.0.1 over a fresh database of the private server
// for run.sh, logging every request into rotated files under the directory given, as the
// service does. Makes `accounts` staff accounts 13800000000, 13800000001, ... with the password
// "bench-password" (bcrypt at cost 10), then prints the port and one live access token and
// serves until SIGTERM or SIGINT, which end it with its database dropped.
//
//   bench_login_server /tmp/logs 64
#include "bench/support/service.h"

#include "trov/apis.h"
#include "trov/serve.h"
#include "trov/startup.h"
#include "trov/store.h"
#include "trov/access/bcrypt.h"
#include "trov/access/tokens.h"

#include "kestlib/rand.h"
#include "kestlib/role.h"
#include "logra/rotate.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_login_server <log directory> <accounts>\n";
    return 2;
  }
  // Taken by waitForStop below, in every thread the server starts.
  const sigset_t stops = bench::blockStops();
  try {
    trov::programStart();
    bench::openDatabase();
    logra::Setup(argv[1], 0, 0);
    const std::string hash = trov::bcryptHash("bench-password", 10);
    int accounts = std::stoi(argv[2]);
    for (int i = 0; i < accounts; ++i) {
      trov::db->Exec("INSERT INTO client (ident,login,role,name,password) VALUES (?,?,?,?,?)", kestlib::createIdent(255),
                     13800000000 + i, kestlib::RoleAdmin.bits(), "基准", hash);
    }
    std::string token = trov::genToken(kestlib::RoleAdmin, 13800000000, "基准", "kestx").first;
    platform::httpd::Server server(platform::httpd::defaultRouter(), trov::serverOptions());
    server.listen(0, "127.0.0.1");
    std::cout << server.port() << "\n" << token << std::endl;
    server.start();
    bench::waitForStop(stops);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "bench_login_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
