// The floor of the login benchmark: one bcrypt check of a password at the service's cost (10)
// on one thread, which every password login pays once.
#include "trov/access/bcrypt.h"

#include <benchmark/benchmark.h>

namespace {

void BM_BcryptVerify(benchmark::State& state) {
  const std::string hash = trov::bcryptHash("bench-password", 10);
  for (auto _ : state) benchmark::DoNotOptimize(trov::bcryptVerify("bench-password", hash));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BcryptVerify)->Unit(benchmark::kMillisecond)->UseRealTime();
// The same on every core at once: what the machine gives bcrypt alone, to tell a loaded machine
// from a bottleneck of the request path.
BENCHMARK(BM_BcryptVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->ThreadPerCpu();

}  // namespace
