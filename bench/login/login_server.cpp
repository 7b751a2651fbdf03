// Serves the service's registered APIs on 127.0.0.1 over a fresh database of the private server
// for run.sh, logging every request into rotated files under the directory given, as the
// service does. Makes `accounts` staff accounts 13800000000, 13800000001, ... with the password
// "bench-password" (bcrypt at cost 10), then prints the port and one live access token and
// serves until SIGTERM or SIGINT, which end it with its database dropped.
//
//   bench_login_server /tmp/logs 64
#include "trov/apis.h"
#include "trov/startup.h"
#include "trov/store.h"
#include "trov/access/bcrypt.h"
#include "trov/access/tokens.h"

#include "kestlib/rand.h"
#include "kestlib/role.h"
#include "logra/rotate.h"
#include "platform/httpd/server.h"
#include "rowkit/testing/test_db.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_login_server <log directory> <accounts>\n";
    return 2;
  }
  // Taken by sigwait below, in every thread the server starts.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  try {
    trov::programStart();
    auto& base = rowkit::testing::database();
    // The schema's "init table" lines would mix into the port line.
    int out = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    trov::InitDB(base.host(), base.pass(), base.name());
    std::fflush(stdout);
    ::dup2(out, 1);
    logra::Setup(argv[1], 0, 0);
    const std::string hash = trov::bcryptHash("bench-password", 10);
    int accounts = std::stoi(argv[2]);
    for (int i = 0; i < accounts; ++i) {
      trov::db->Exec("INSERT INTO client (ident,login,role,name,password) VALUES (?,?,?,?,?)", kestlib::createIdent(255),
                     13800000000 + i, kestlib::RoleAdmin.bits(), "基准", hash);
    }
    std::string token = trov::genToken(kestlib::RoleAdmin, 13800000000, "基准", "kestx").first;
    platform::httpd::Server server;
    server.listen(0, "127.0.0.1");
    std::cout << server.port() << "\n" << token << std::endl;
    server.start();
    int stop = 0;
    sigwait(&stops, &stop);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "bench_login_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
