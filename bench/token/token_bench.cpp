// Sealing and checking an access token of a person (76 hexadecimal digits), the work that
// every login and every protected request does.
#include "token/issuer.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

constexpr std::uint64_t kUserId = (std::uint64_t{1} << 46) | 0x12345678ull;

std::chrono::system_clock::time_point inThirtyDays() {
  return std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
}

void BM_Seal(benchmark::State& state) {
  token::Issuer issuer;
  auto expiry = inThirtyDays();
  for (auto _ : state) {
    auto t = issuer.New(kUserId, expiry);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_Seal);

void BM_Verify(benchmark::State& state) {
  token::Issuer issuer;
  auto t = issuer.New(kUserId, inThirtyDays());
  for (auto _ : state) benchmark::DoNotOptimize(issuer.Verify(t));
}
BENCHMARK(BM_Verify);

// With many revoked tokens in the set, and from several threads at once.
void BM_VerifyAmongRevoked(benchmark::State& state) {
  static token::Issuer* issuer = nullptr;
  static std::string t;
  if (state.thread_index() == 0) {
    issuer = new token::Issuer;
    for (int i = 0; i < 1000; ++i) issuer->Revoke(issuer->New(i, inThirtyDays()));
    t = issuer->New(kUserId, inThirtyDays());
  }
  for (auto _ : state) benchmark::DoNotOptimize(issuer->Verify(t));
  if (state.thread_index() == 0) {
    delete issuer;
    issuer = nullptr;
  }
}
BENCHMARK(BM_VerifyAmongRevoked)->Threads(1)->Threads(4);

}  // namespace
