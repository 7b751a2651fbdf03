// One 100-row page of "/api/ui/nets" with a title filter over 100,000 networks, through the
// whole request path on loopback, against its two statements (the count and the page) run bare
// through rowkit, in one run: samples of both alternate, and the p50 and p99 latencies and
// their ratios are printed (the aim: a p99 ratio of at most 1.5).
//
//   scripts/build default && build/bench/netviews/bench_nets_page     # SAMPLES=200
#include "bench/netviews/plant.h"

#include "trov/startup.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include "kestlib/role.h"
#include "logra/rotate.h"
#include "platform/httpc/client.h"
#include "platform/httpd/server.h"
#include "rowkit/rowkit.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}

double millisOf(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  try {
    const char* given = std::getenv("SAMPLES");
    const int samples = given != nullptr ? std::atoi(given) : 200;
    trov::programStart();
    bench::openDatabase();
    // Request records go to rotated files, as the service writes them.
    char logs[] = "/tmp/bench_nets_page.XXXXXX";
    if (::mkdtemp(logs) == nullptr) throw std::runtime_error("mkdtemp failed");
    logra::Setup(logs, 0, 0);
    bench::plantNetworks("03aa", "A", 100000, 0);
    trov::db->Exec("INSERT INTO client (ident,login,role,name) VALUES ('ff0000000000000000000000000000aa',13800000000,?,'基准')",
                   kestlib::RoleAdmin.bits());
    const std::string token = trov::genToken(kestlib::RoleAdmin, 13800000000, "基准", "*").first;
    platform::httpd::Server server;
    server.listen(0, "127.0.0.1");
    server.start();
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) +
                            "/api/ui/nets?limit=100&page=3&title=net%204&t=" + token;

    const std::string filter = " WHERE valid=1 AND title LIKE ?";
    auto bare = [&] {
      std::int64_t total = 0;
      rowkit::Scan(trov::db->QueryRow("SELECT COUNT(*) FROM net_assign" + filter, "%net 4%"), total);
      auto rows = rowkit::FetchRows(trov::db->Query(
          "SELECT * FROM net_assign" + filter + " ORDER BY created DESC,name LIMIT ? OFFSET ?", "%net 4%", 100, 200));
      if (rows.size() != 100) throw std::runtime_error("the bare page holds " + std::to_string(rows.size()) + " rows");
    };
    auto request = [&] {
      auto reply = platform::httpc::call("GET", url, std::chrono::seconds(60));
      if (reply.status != 200 || reply.body.find("\"code\": 200") == std::string::npos) {
        throw std::runtime_error("the page failed: " + reply.body.substr(0, 200));
      }
    };
    bare();
    request();  // warm both paths
    std::vector<double> bareMs, requestMs;
    for (int i = 0; i < samples; ++i) {
      bareMs.push_back(millisOf(bare));
      requestMs.push_back(millisOf(request));
    }
    server.stop();
    std::filesystem::remove_all(logs);
    double bare50 = percentile(bareMs, 0.5), bare99 = percentile(bareMs, 0.99);
    double req50 = percentile(requestMs, 0.5), req99 = percentile(requestMs, 0.99);
    std::printf("bare statements: p50 %.2f ms, p99 %.2f ms (%d samples)\n", bare50, bare99, samples);
    std::printf("GET /api/ui/nets: p50 %.2f ms, p99 %.2f ms\n", req50, req99);
    std::printf("ratio p50 %.2f, p99 %.2f (aim: p99 <= 1.5)\n", req50 / bare50, req99 / bare99);
  } catch (const std::exception& e) {
    std::cerr << "bench_nets_page: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
