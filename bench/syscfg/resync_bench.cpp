// A scheduler's first "net_auth" poll (mark 0) over 100,000 accounts with 3 grants each,
// against the two SQL reads it is made of, run bare through rowkit (their result sets, not read
// into records): the feed's own work on top
// of the reads is the difference.
#include "bench/support/service.h"

#include "trov/networks/feed.h"
#include "trov/store.h"

#include "rowkit/rowkit.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kAccounts = 100000;
constexpr int kGrants = 3;
const std::string kScheduler = "03000000000000000000000000000001";

// Fills the database once: accounts 0..kAccounts-1 with grants for networks "A:n<k>", of which
// the scheduler serves the first 50.
void arrange() {
  static bool done = false;
  if (done) return;
  done = true;
  bench::openDatabase();
  trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES (?,'A','127.0.0.1',1)", kScheduler);
  for (int n = 0; n < 50; ++n) {
    trov::db->Exec("INSERT INTO net_assign (ident,name,props) VALUES (?,?,'{}')", kScheduler, fmt::format("A:n{}", n));
  }
  for (int from = 0; from < kAccounts; from += 2000) {
    std::string accounts, grants;
    for (int i = from; i < from + 2000; ++i) {
      accounts += fmt::format("{}('ff{:030d}',{},'账户')", accounts.empty() ? "" : ",", i, 13000000000 + i);
      for (int g = 0; g < kGrants; ++g) {
        grants += fmt::format("{}('ff{:030d}','A:n{}')", grants.empty() ? "" : ",", i, (i + g * 37) % 200);
      }
    }
    trov::db->Exec("INSERT INTO client (ident,login,name) VALUES " + accounts);
    trov::db->Exec("INSERT IGNORE INTO net_auth (ident,spec) VALUES " + grants);
  }
  trov::getNetAuth(kScheduler, 0);  // warms the server's buffers for both
}

void BM_NetAuthResync(benchmark::State& state) {
  arrange();
  for (auto _ : state) {
    auto update = trov::getNetAuth(kScheduler, 0);
    benchmark::DoNotOptimize(update);
  }
}
BENCHMARK(BM_NetAuthResync)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareReads(benchmark::State& state) {
  arrange();
  const auto since = rowkit::TimePoint(std::chrono::milliseconds(0));
  for (auto _ : state) {
    auto accounts = trov::db->Query(
        "SELECT c.ident,c.login,c.name,c.status,n.spec,t.now,ROUND(UNIX_TIMESTAMP(c.updated)*1000) "
        "FROM (SELECT ROUND(UNIX_TIMESTAMP(NOW(3))*1000) now) t "
        "JOIN client c LEFT JOIN net_auth n ON n.ident=c.ident WHERE c.updated>?",
        since);
    auto networks = trov::db->Query("SELECT name FROM net_assign WHERE valid=1 AND ident=?", kScheduler);
    benchmark::DoNotOptimize(accounts);
    benchmark::DoNotOptimize(networks);
  }
}
BENCHMARK(BM_BareReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
