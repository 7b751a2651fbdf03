// The framing of stored objects over 64 MiB in memory, read 32 KiB at a time, against the
// floor of the same run: AES-128-OFB and HMAC-MD5 each over the same buffer at their fastest.
// Framing does both, so its ideal time is the sum of the two; the ratio printed is that sum over
// the processor time (best of the repetitions) of S3Encrypt and of S3Decrypt with its tag check (1 means no cost beyond the floor;
// the aim is at least 0.9).
#include "kestlib/s3.h"

#include "platform/crypto/digest.h"
#include "platform/crypto/hmac.h"
#include "platform/crypto/ofb.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr std::size_t kSize = std::size_t{64} << 20;
const std::string kKey(16, '\x42');

const std::string& plaintext() {
  static const std::string data = [] {
    std::string d(kSize, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 2654435761u >> 13);
    return d;
  }();
  return data;
}

const std::string& framed() {
  static const std::string data = [] {
    kestlib::SetCryptKey(kKey);
    std::string out;
    out.reserve(kSize + 36);
    kestlib::MemoryReader source(plaintext());
    kestlib::StringWriter sink(out);
    if (kestlib::S3Encrypt(source, sink)) std::abort();
    return out;
  }();
  return data;
}

void BM_Floor_AesOfb(benchmark::State& state) {
  std::string buffer = plaintext();
  for (auto _ : state) {
    platform::crypto::AesOfb stream(kKey, std::string(16, '\x01'));
    stream.apply(std::span<char>(buffer.data(), buffer.size()));
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Floor_AesOfb)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Floor_HmacMd5(benchmark::State& state) {
  const std::string& buffer = plaintext();
  for (auto _ : state) {
    platform::crypto::Hmac mac(platform::crypto::Hash::MD5, kKey);
    mac.update(buffer);
    benchmark::DoNotOptimize(mac.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Floor_HmacMd5)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_S3Encrypt(benchmark::State& state) {
  kestlib::SetCryptKey(kKey);
  std::string out(kSize + 36, '\0');  // the pages exist before the clock runs
  for (auto _ : state) {
    out.clear();
    kestlib::MemoryReader source(plaintext());
    kestlib::StringWriter sink(out);
    if (kestlib::S3Encrypt(source, sink)) state.SkipWithError("S3Encrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_S3Encrypt)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_S3Decrypt(benchmark::State& state) {
  const std::string& object = framed();
  std::string out(kSize, '\0');
  for (auto _ : state) {
    out.clear();
    kestlib::MemoryReader source(object);
    kestlib::StringWriter sink(out);
    if (kestlib::S3Decrypt(source, sink)) state.SkipWithError("S3Decrypt failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_S3Decrypt)->Unit(benchmark::kMillisecond)->MinTime(2);

// Keeps the time per iteration of each benchmark besides printing it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Processor time: on a shared machine the wall clock also counts the time others ran.
        double t = run.cpu_accumulated_time / static_cast<double>(run.iterations);
        auto& best = perIteration[run.run_name.function_name];
        if (best == 0 || t < best) best = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  framed();
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  auto& t = recorder.perIteration;
  if (t.contains("BM_Floor_AesOfb") && t.contains("BM_Floor_HmacMd5")) {
    double floor = t["BM_Floor_AesOfb"] + t["BM_Floor_HmacMd5"];
    for (const char* name : {"BM_S3Encrypt", "BM_S3Decrypt"}) {
      if (!t.contains(name)) continue;
      std::printf("ratio floor/%s: %.2f (floor %.1f ms = aes %.1f + hmac %.1f, %s %.1f ms)\n", name + 3,
                  floor / t[name], floor * 1e3, t["BM_Floor_AesOfb"] * 1e3, t["BM_Floor_HmacMd5"] * 1e3, name + 3,
                  t[name] * 1e3);
    }
  }
  benchmark::Shutdown();
  return 0;
}
