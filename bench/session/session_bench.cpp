// The token check of a request: on a session the cache holds (no database read) and on one it
// does not (one read of the session row). Needs the private server (scripts/services start);
// without it each benchmark is skipped with a message.
#include "bench/support/service.h"

#include "rowkit/testing/test_db.h"
#include "token/token.h"
#include "trov/store.h"
#include "trov/access/tokens.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// The service's database on a fresh test database, or the reason it cannot be had.
struct Service {
  std::string failure;
  std::string token;
  std::string sessionKey;
};

const Service& service() {
  static const Service s = [] {
    Service made;
    try {
      bench::openDatabase();
      token::Start();
      trov::initSessions();
      made.token = trov::genToken(kestlib::RoleCustomer, 13800138000, "基准", "kestx").first;
      made.sessionKey = std::to_string(token::Inspect(made.token).id & trov::kSessionBits);
    } catch (const std::exception& e) {
      made.failure = std::string("private MariaDB not reachable (scripts/services start): ") + e.what();
    }
    return made;
  }();
  return s;
}

void BM_ChkTokenCached(benchmark::State& state) {
  const Service& s = service();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  trov::chkToken(s.token);
  for (auto _ : state) benchmark::DoNotOptimize(trov::chkToken(s.token));
}
BENCHMARK(BM_ChkTokenCached);

void BM_ChkTokenCold(benchmark::State& state) {
  const Service& s = service();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state) {
    trov::sessionCache().Del(s.sessionKey);
    benchmark::DoNotOptimize(trov::chkToken(s.token));
  }
}
BENCHMARK(BM_ChkTokenCold);

}  // namespace
