// Serves the service's registered APIs on 127.0.0.1 for load tests, logging every request into
// rotated files under the directory given, as the service does. Prints the port, then serves
// until it is killed.
//
//   bench_http_server /tmp/logs [port]
#include "trov/apis.h"

#include "logra/rotate.h"
#include "platform/httpd/server.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bench_http_server <log directory> [port]\n";
    return 2;
  }
  try {
    trov::registerApis();
    logra::Setup(argv[1], 0, 0);
    platform::httpd::Server server;
    server.listen(argc > 2 ? static_cast<std::uint16_t>(std::stoi(argv[2])) : 0, "127.0.0.1");
    std::cout << server.port() << std::endl;
    server.serve();
  } catch (const std::exception& e) {
    std::cerr << "bench_http_server: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
