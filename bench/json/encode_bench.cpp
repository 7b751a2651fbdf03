// Encoding a typical reply envelope of about 2 KiB: a page of rows with texts, numbers,
// Chinese captions and null columns.
#include "platform/json/encode.h"
#include "platform/json/tree.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace {

// Builds one fixed envelope ahead of the timed loop, then encodes that same tree in every
// iteration, so only the encoding is measured.
boost::json::value typicalEnvelope() {
  boost::json::array list;
  for (int i = 0; i < 8; ++i) {
    // Multiples of 0.25 are exact in binary, so the ratios run from 0 to 1.75 without long
    // fractions.
    list.push_back(platform::json::sortedObject({
        {"id", 1000 + i},
        {"name", "网络-" + std::to_string(i)},
        {"ident", "ff3a9c0d5e6b7a8c9d0e1f2a3b4c5d6e"},
        {"created", "2023-08-07T18:10:05.123+08:00"},
        {"memo", nullptr},
        {"status", 0},
        {"ratio", 0.25 * i},
    }));
  }
  // The total is written by hand and has to follow the loop's row count.
  return boost::json::object{{"code", 200}, {"data", platform::json::sortedObject({{"total", 8}, {"list", list}})}, {"mesg", "OK"}};
}

void BM_EncodeEnvelope(benchmark::State& state) {
  auto envelope = typicalEnvelope();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = platform::json::encode(envelope);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  // Takes the sum over all iterations, not the size of one text.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["envelope_bytes"] = static_cast<double>(platform::json::encode(envelope).size());
}
BENCHMARK(BM_EncodeEnvelope);

}  // namespace
