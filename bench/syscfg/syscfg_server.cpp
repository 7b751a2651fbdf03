// Serves the service's registered APIs on 127.0.0.1 over a fresh database of the private server
// for run.sh: registers `schedulers` type-A schedulers, all reached at the fake scheduler on
// `fake port` of 127.0.0.1, prints the port and serves until SIGTERM or SIGINT.
//
//   bench_syscfg_server /tmp/logs 41234 10000
#include "bench/support/service.h"

#include "trov/serve.h"
#include "trov/startup.h"
#include "trov/store.h"

#include "logra/rotate.h"
#include "platform/httpd/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: bench_syscfg_server <log directory> <fake port> <schedulers>\n";
    return 2;
  }
  const sigset_t stops = bench::blockStops();
  try {
    trov::programStart();
    bench::openDatabase();
    logra::Setup(argv[1], 0, 0);
    const int port = std::stoi(argv[2]);
    const int schedulers = std::stoi(argv[3]);
    for (int from = 0; from < schedulers; from += 1000) {
      std::string values;
      for (int i = from; i < std::min(schedulers, from + 1000); ++i) {
        values += fmt::format("{}('03{:030d}','A','127.0.0.1',{})", values.empty() ? "" : ",", i, port);
      }
      trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES " + values);
    }
    platform::httpd::Server server(platform::httpd::defaultRouter(), trov::serverOptions());
    server.listen(0, "127.0.0.1");
    std::cout << server.port() << std::endl;
    server.start();
    bench::waitForStop(stops);
    server.shutdown(std::chrono::seconds(5));
  } catch (const std::exception& e) {
    std::cerr << "bench_syscfg_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
