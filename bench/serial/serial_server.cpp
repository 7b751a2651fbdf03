// Serves "/api/mfg/serial" over a fresh database holding one started plan of 10,000 units, and
// "/dl/" over a folder holding a file of exactly the bytes of that list ("list.csv"), so that
// run.sh can load both in one run. Prints the port, a token, then the plan's id; serves until
// SIGTERM or SIGINT.
//
//   bench_serial_server /tmp/logs /tmp/store
#include "bench/support/service.h"

#include "trov/conf.h"
#include "trov/distribution/upload.h"
#include "trov/serve.h"
#include "trov/startup.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include "kestlib/role.h"
#include "logra/log.h"
#include "logra/rotate.h"
#include "platform/httpd/router.h"
#include "platform/httpd/server.h"
#include "rowkit/exec.h"

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace {

constexpr int kUnits = 10000;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: bench_serial_server <log directory> <store directory>\n";
    return 2;
  }
  const sigset_t stop = bench::blockStops();
  try {
    trov::programStart();
    logra::Setup(argv[1], 0, 0);
    bench::openDatabase();
    const std::uint64_t login = 13800138000;
    trov::db->Exec("INSERT INTO client (ident,login,name,role,status) VALUES (?,?,?,?,0)", fmt::format("{:032x}", login),
                   login, "bench", kestlib::RoleProduction.bits());
    const std::int64_t plan = rowkit::InsertRow(*trov::db, "mfg_plan",
                                                {{"sku", 1}, {"class", "camera"}, {"plan", kUnits}, {"status", 1},
                                                 {"model", "3-112513-5"}, {"batch", "2381"}, {"creator", "bench"}});
    {
      std::ofstream list(std::string(argv[2]) + "/list.csv", std::ios::binary);
      for (int n = 1; n <= kUnits; ++n) list << "3-112513-5-2381-" << n << "\n";
    }
    trov::cfg.Upload.Store = argv[2];
    platform::httpd::defaultRouter().mount("/dl/", trov::downloadHandler(argv[2]));
    std::string t = trov::genToken(kestlib::RoleProduction, login, "bench", "*").first;
    platform::httpd::Server server(platform::httpd::defaultRouter(), trov::serverOptions());
    server.listen(0, "127.0.0.1");
    std::cout << server.port() << "\n" << t << "\n" << plan << std::endl;
    std::thread([&server, stop] {
      bench::waitForStop(stop);
      server.shutdown(std::chrono::seconds(30));
    }).detach();
    server.serve();
    logra::Sync();
  } catch (const std::exception& e) {
    std::cerr << "bench_serial_server: " << e.what() << "\n";
    return 1;
  }
  std::_Exit(0);
}
