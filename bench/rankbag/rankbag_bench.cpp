// Ranked ID sets against CRoaring's own operations on the same bitmaps, in the same run: two
// sets of 1 M IDs each, dense (IDs below 1.25 M, bitset containers) and sparse (spread over the
// whole 32-bit range, small array containers). Save is compared with serializing plus level-1
// gzip alone, Load with inflating plus deserializing alone. Prints floor / ours per operation
// (1 means no cost beyond the floor; the aims are 0.9, and 0.8 for Save and Load).
#include "rankbag/set.h"

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// When dense, this is the exact number of distinct IDs; when sparse it is the number of draws, so
// repeats leave the set slightly smaller.
constexpr std::size_t kIDs = 1'000'000;

// The same two sets in both forms: a and ra hold the same IDs, b and rb the same. Benchmarks share
// one instance per density, so they must only read it and change copies.
struct Pair {
  rankbag::SetPtr a, b;
  roaring_bitmap_t* ra = nullptr;
  roaring_bitmap_t* rb = nullptr;
  std::vector<std::uint32_t> probes;  // half members, half not, in random order
  std::string file;                   // the set file of a
  std::string portable;               // a's portable bytes
};

// The fixed seed makes the IDs repeatable from run to run. Dense output is ascending and distinct;
// sparse output is unordered and may hold repeats.
std::vector<std::uint32_t> ids(bool dense, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint32_t> out;
  out.reserve(kIDs);
  if (dense) {
    std::uniform_int_distribution<std::uint32_t> keep(0, 4);
    // Stops on the number kept, not on the ID reached: four of five candidates stay, so a million
    // IDs need about 1,250,000 candidates.
    for (std::uint32_t id = 0; out.size() < kIDs; ++id) {
      if (keep(gen) != 0) out.push_back(id);
    }
  } else {
    // The default range is the whole of uint32. A million draws from 2^32 values repeat about 116
    // times.
    std::uniform_int_distribution<std::uint32_t> any;
    for (std::size_t i = 0; i < kIDs; ++i) out.push_back(any(gen));
  }
  return out;
}

// Builds each density once and keeps it for the life of the process, since the benchmark library
// may call a function several times while it settles the iteration count. Callers fetch the pair
// before their timed loop, so building is not measured. References stay valid when the other
// density is added, because std::map does not move its nodes.
const Pair& pair(bool dense) {
  static std::map<bool, Pair> made;
  auto found = made.find(dense);
  if (found != made.end()) return found->second;
  Pair& p = made[dense];
  // Different seeds make the sets overlap only partly. When dense, about 800,000 IDs are common
  // (0.8 x 0.8 x 1.25 M) and the union has about 1.2 M.
  auto first = ids(dense, 1), second = ids(dense, 2);
  p.a = rankbag::New();
  p.b = rankbag::New();
  p.a->Add(std::span<const std::uint32_t>(first));
  p.b->Add(std::span<const std::uint32_t>(second));
  p.ra = roaring_bitmap_create();
  p.rb = roaring_bitmap_create();
  roaring_bitmap_add_many(p.ra, first.size(), first.data());
  roaring_bitmap_add_many(p.rb, second.size(), second.data());
  std::mt19937 gen(3);
  // Odd positions draw from a's own IDs and hit; even ones draw from b's and hit only where the
  // sets overlap.
  for (std::size_t i = 0; i < 4096; ++i) p.probes.push_back(i % 2 ? first[gen() % first.size()] : second[gen() % second.size()]);
  std::ostringstream out;
  p.a->Save(out);
  p.file = out.str();
  // Must be sized first: the serializer writes straight into the buffer and takes no length.
  p.portable.resize(roaring_bitmap_portable_size_in_bytes(p.ra));
  roaring_bitmap_portable_serialize(p.ra, p.portable.data());
  return p;
}

std::string gzip1(const std::string& in) {
  z_stream z{};
  // Adding 16 to the 15 window bits selects the gzip wrapper instead of zlib's.
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The bound is asked for after deflateInit2 so that it reflects these settings; it leaves room
  // for one Z_FINISH call to write everything.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// `size` must be at least the inflated length, since the output buffer does not grow; BM_Load
// passes the exact length.
std::string gunzip(const std::string& in, std::size_t size) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

void BM_And(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  for (auto _ : state) {
    if (floor) {
      // And works in place, so both sides copy inside the timed loop. Without a fresh copy, every
      // iteration after the first would intersect a result already reduced to the common IDs.
      roaring_bitmap_t* c = roaring_bitmap_copy(p.ra);
      roaring_bitmap_and_inplace(c, p.rb);
      benchmark::DoNotOptimize(c);
      roaring_bitmap_free(c);
    } else {
      auto c = p.a->Clone();
      c->And(*p.b);
      benchmark::DoNotOptimize(c);
    }
  }
}

void BM_Or(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  for (auto _ : state) {
    if (floor) {
      roaring_bitmap_t* c = roaring_bitmap_copy(p.ra);
      roaring_bitmap_or_inplace(c, p.rb);
      benchmark::DoNotOptimize(c);
      roaring_bitmap_free(c);
    } else {
      auto c = p.a->Clone();
      c->Or(*p.b);
      benchmark::DoNotOptimize(c);
    }
  }
}

void BM_Clone(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  for (auto _ : state) {
    if (floor) {
      roaring_bitmap_t* c = roaring_bitmap_copy(p.ra);
      benchmark::DoNotOptimize(c);
      roaring_bitmap_free(c);
    } else {
      // The temporary dies at the end of the statement, so its release is timed just as the
      // floor's free is.
      benchmark::DoNotOptimize(p.a->Clone());
    }
  }
}

void BM_Count(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor ? roaring_bitmap_get_cardinality(p.ra) : p.a->Count());
  }
}

void BM_Has(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  std::size_t found = 0;
  for (auto _ : state) {
    // One iteration is all 4096 lookups, so the time per iteration covers the batch; the items
    // count below gives the rate per lookup. Summing the hits keeps the lookups from being
    // optimized away.
    for (std::uint32_t id : p.probes) found += floor ? roaring_bitmap_contains(p.ra, id) : p.a->Has(id);
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * p.probes.size()));
}

void BM_Save(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  for (auto _ : state) {
    if (floor) {
      std::string bytes(roaring_bitmap_portable_size_in_bytes(p.ra), '\0');
      roaring_bitmap_portable_serialize(p.ra, bytes.data());
      benchmark::DoNotOptimize(gzip1(bytes));
    } else {
      std::ostringstream out;
      p.a->Save(out);
      // str() copies the stream's buffer, and that copy counts towards our side.
      benchmark::DoNotOptimize(out.str());
    }
  }
}

void BM_Load(benchmark::State& state, bool dense, bool floor) {
  const Pair& p = pair(dense);
  // Compressed before the loop, so the floor times only inflating and deserializing.
  std::string gz = gzip1(p.portable);
  for (auto _ : state) {
    if (floor) {
      std::string bytes = gunzip(gz, p.portable.size());
      roaring_bitmap_t* b = roaring_bitmap_portable_deserialize_safe(bytes.data(), bytes.size());
      benchmark::DoNotOptimize(b);
      roaring_bitmap_free(b);
    } else {
      auto set = rankbag::New();
      std::istringstream in(p.file);
      set->Load(in);
      benchmark::DoNotOptimize(set);
    }
  }
}

using Bench = void (*)(benchmark::State&, bool, bool);
// Drives both the registration and the ratio lines in main, so an operation added here appears in
// both.
const std::vector<std::pair<const char*, Bench>> kOps = {{"And", BM_And},     {"Or", BM_Or},     {"Clone", BM_Clone},
                                                         {"Count", BM_Count}, {"Has", BM_Has},   {"Save", BM_Save},
                                                         {"Load", BM_Load}};

// Prints the usual console table and also keeps the seconds per iteration under each benchmark's
// name, for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Skips aggregates such as mean and median, and runs without iterations, which would divide
      // by zero. With repetitions, the last one's time stays.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        perIteration[run.run_name.str()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, fn] : kOps) {
    for (bool dense : {true, false}) {
      for (bool floor : {true, false}) {
        // Gives names such as "Floor_And/dense" and "And/dense"; the lookups after the run rebuild
        // these strings and must match them.
        std::string label = std::string(floor ? "Floor_" : "") + name + (dense ? "/dense" : "/sparse");
        benchmark::RegisterBenchmark(label.c_str(), fn, dense, floor)->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  for (const auto& [name, fn] : kOps) {
    for (const char* kind : {"/dense", "/sparse"}) {
      auto floor = recorder.perIteration.find(std::string("Floor_") + name + kind);
      auto ours = recorder.perIteration.find(std::string(name) + kind);
      // A benchmark filter may have left out either side; then there is no ratio to print.
      if (floor == recorder.perIteration.end() || ours == recorder.perIteration.end()) continue;
      // A floor of 40 us against our 50 us prints 0.80, so higher is better.
      std::printf("ratio floor/ours %-6s %-7s %.2f (floor %.3f us, ours %.3f us)\n", name, kind + 1,
                  floor->second / ours->second, floor->second * 1e6, ours->second * 1e6);
    }
  }
  benchmark::Shutdown();
  return 0;
}
