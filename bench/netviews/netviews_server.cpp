// Serves the service's registered APIs on 127.0.0.1 for run.sh over a fresh database of the
// private server holding one type-B scheduler ("::1" port 7070, never called) and 100,000
// live type-B networks B:1 ... B:100000 on it. Logs every request into rotated files under the
// directory given, as the service does. Prints the port, then serves until SIGTERM or SIGINT.
//
//   bench_netviews_server /tmp/logs
#include "bench/netviews/plant.h"

#include "trov/serve.h"
#include "trov/startup.h"
#include "trov/store.h"

#include "logra/rotate.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"

#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_netviews_server <log directory>\n";
    return 2;
  }
  const sigset_t stops = bench::blockStops();
  try {
    trov::programStart();
    bench::openDatabase();
    trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES ('03aa','B','::1',7070)");
    bench::plantNetworks("03aa", "B", 100000, 13800000000);
    logra::Setup(argv[1], 0, 0);
    platform::httpd::Server server(platform::httpd::defaultRouter(), trov::serverOptions());
    server.listen(0, "127.0.0.1");
    std::cout << server.port() << std::endl;
    server.start();
    bench::waitForStop(stops);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "bench_netviews_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
