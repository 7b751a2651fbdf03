// One aggregator pass over a scheduler with 100k changed devices (the fake scheduler on loopback,
// pages of 10000), each a registered whole device, against its parts alone in the same run:
// decoding the same pages, 100k cold `kestID2SN` loads and writing the 100k device files.
// Prints pass / (sum of the parts); the fetching of the pages (the fake's serving and the
// transfer) is measured beside it but is not a part of the floor. TROV_BENCH_CHANGED sets the
// number of devices (default 100000). Needs the private server (scripts/services start);
// without it each benchmark is skipped with a message. The pass's log lines go to standard
// error.
#include "bench/support/service.h"

#include "trov/conf.h"
#include "trov/devices/a2s.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"
#include "trov/devices/devmon.h"
#include "trov/devices/files.h"
#include "trov/store.h"

#include "platform/httpc/client.h"
#include "rowkit/exec.h"
#include "rowkit/testing/test_db.h"
#include "tests/fakes/scheduler.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC: the clock of the pass; every record changed within the last 100 s.
constexpr std::int64_t kNow = 1700000000000;
constexpr std::uint32_t kPerNetwork = 1000;

struct Scene {
  std::string failure;
  std::uint32_t devices = 0;
  std::unique_ptr<trov::fakes::FakeScheduler> sched;
  std::vector<std::string> pages;  // the bodies the pass gets, in its order
  fs::path root;

  ~Scene() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

std::uint32_t changedDevices() {
  const char* given = std::getenv("TROV_BENCH_CHANGED");
  return given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : 100000;
}

std::string network(std::uint32_t id) { return fmt::format("A:n{:04}", (id - 1) / kPerNetwork); }

// A scheduler's record of a camera, with the properties a real one reports.
bj::object record(std::uint32_t id) {
  return bj::object{{"installed", "1"},
                    {"kestid", std::to_string(id)},
                    {"network", network(id)},
                    {"updated", std::to_string(kNow - 100000 + id % 100000)},
                    {"props", bj::object{{"type", "camera"},
                                         {"usersn", fmt::format("U-{}", id)},
                                         {"latitude", "30.25"},
                                         {"longitude", "120.17"},
                                         {"voltage", "123"},
                                         {"power", std::to_string(id % 100)},
                                         {"diskCap", "32000000"},
                                         {"diskUsed", std::to_string(id % 32000000)},
                                         {"photoNum", std::to_string(id % 5000)},
                                         {"last_tx", std::to_string(kNow - 60000)},
                                         {"photo_up", "12"},
                                         {"photo_up24", "3"}}}};
}

// Registrations of whole devices, so that every KestID load finds its serial (one query each).
void registerDevices(std::uint32_t devices) {
  trov::db->Exec("DELETE FROM kestid");
  trov::db->Exec("DELETE FROM inventory");
  constexpr std::uint32_t kBatch = 1000;
  for (std::uint32_t first = 1; first <= devices; first += kBatch) {
    std::uint32_t last = std::min(devices, first + kBatch - 1);
    std::vector<rowkit::Value> inventory, kestid;
    std::string rows, ids;
    for (std::uint32_t id = first; id <= last; ++id) {
      std::string serial = fmt::format("CAM-{}", id);
      inventory.insert(inventory.end(), {serial, network(id)});
      kestid.insert(kestid.end(), {static_cast<std::int64_t>(id), serial});
      rows += (id == first ? "" : ",") + std::string("(?,'camera',1,2,?)");
      ids += (id == first ? "" : ",") + std::string("(?,'camera',?)");
    }
    trov::db->Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES " + rows, inventory);
    trov::db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES " + ids, kestid);
  }
}

// The page bodies in the order a first pass asks for them: from 0, then from each page's
// highest "updated", until a page that is not full.
std::vector<std::string> fetchPages(const trov::fakes::FakeScheduler& sched) {
  std::vector<std::string> bodies;
  std::int64_t anchor = 0;
  for (;;) {
    auto r = platform::httpc::call(
        "GET",
        fmt::format("http://{}:{}/api/device?order=updated&t=tok&anchor={}&limit={}", sched.host(), sched.port(),
                    anchor, trov::kPageLimit),
        std::chrono::seconds(60));
    std::vector<trov::device> page = trov::a2s::devicePage(r.body);
    bodies.push_back(std::move(r.body));
    if (static_cast<std::int64_t>(page.size()) < trov::kPageLimit) break;
    anchor = page.back().Updated;
  }
  return bodies;
}

void useNewStore(Scene& s) {
  std::error_code ignored;
  fs::remove_all(s.root, ignored);
  trov::initDeviceIndex();
  trov::progress().clear();
}

Scene& scene() {
  static Scene s;
  static bool made = [] {
    s.devices = changedDevices();
    try {
      bench::openDatabase();
      s.root = fs::temp_directory_path() / fmt::format("trov-bench-pass-{}", ::getpid());
      trov::cfg.CachePath = s.root.string();
      registerDevices(s.devices);
      trov::db->Exec("DELETE FROM scheduler");
      s.sched = std::make_unique<trov::fakes::FakeScheduler>();
      s.sched->acceptToken("tok");
      s.sched->writeRow(*trov::db);
      bj::array table;
      table.reserve(s.devices);
      for (std::uint32_t id = 1; id <= s.devices; ++id) table.push_back(record(id));
      s.sched->setDevices(std::move(table));
      s.pages = fetchPages(*s.sched);
      s.sched->clearRequests();
      trov::InitSNCache(*trov::db);
      useNewStore(s);
    } catch (const std::exception& e) {
      s.failure = std::string("private MariaDB not reachable (scripts/services start): ") + e.what();
    }
    return true;
  }();
  (void)made;
  return s;
}

// The pass of a scheduler seen for the first time, with a cold KestID cache and a new store.
void BM_Pass(benchmark::State& state) {
  Scene& s = scene();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    useNewStore(s);
    trov::InitSNCache(*trov::db);
    s.sched->clearRequests();
    state.ResumeTiming();
    if (!trov::aggregatePass(s.sched->ident(), "tok", [] { return kNow; })) {
      return state.SkipWithError("the pass failed (see its log)");
    }
  }
  state.counters["pages"] = static_cast<double>(s.sched->requests("/api/device").size());
  auto cameras = trov::typeIndex().Load("camera");
  state.counters["saved"] = static_cast<double>(cameras ? cameras->Count() : 0);
}

void BM_Part_DecodePages(benchmark::State& state) {
  Scene& s = scene();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  for (auto _ : state) {
    for (const auto& body : s.pages) benchmark::DoNotOptimize(trov::a2s::devicePage(body));
  }
}

void BM_Part_KestID2SNLoads(benchmark::State& state) {
  Scene& s = scene();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    trov::InitSNCache(*trov::db);
    state.ResumeTiming();
    for (std::uint32_t id = 1; id <= s.devices; ++id) benchmark::DoNotOptimize(trov::kestID2SN().Get(id));
  }
}

// The device files of the pass, texts formed and written as a save writes them.
void BM_Part_FileWrites(benchmark::State& state) {
  Scene& s = scene();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  std::vector<trov::device> devices;
  for (const auto& body : s.pages) {
    for (auto& d : trov::a2s::devicePage(body)) {
      d.Serial = fmt::format("CAM-{}", d.KestID.value);
      d.Type = d.Props["type"];
      d.UserSN = d.Props["usersn"];
      d.Latitude = d.Props["latitude"];
      d.Longitude = d.Props["longitude"];
      d.Voltage = "12.3V";
      d.Battery = d.Props["power"] + "%";
      d.Storage = "31.9G / 32.0G";
      d.LastHb = d.Updated;
      d.Props.clear();
      d.Updated = 0;
      devices.push_back(std::move(d));
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    useNewStore(s);
    state.ResumeTiming();
    for (const auto& d : devices) trov::files::replaceFile(d.path(), ".wip", trov::deviceFile(d));
  }
}

// Not a part of the floor: what the fake and the transfer add.
void BM_Beside_FetchPages(benchmark::State& state) {
  Scene& s = scene();
  if (!s.failure.empty()) return state.SkipWithError(s.failure.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(fetchPages(*s.sched));
}

BENCHMARK(BM_Part_DecodePages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Part_KestID2SNLoads)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Part_FileWrites)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Beside_FetchPages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Pass)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps the time per iteration of each benchmark besides printing it.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        perIteration[run.run_name.function_name] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const auto& t = recorder.perIteration;
  double floor = 0;
  bool whole = t.contains("BM_Pass");
  for (const char* part : {"BM_Part_DecodePages", "BM_Part_KestID2SNLoads", "BM_Part_FileWrites"}) {
    if (!t.contains(part)) whole = false;
    else floor += t.at(part);
  }
  if (whole) {
    std::printf("ratio pass/parts: %.2f (pass %.0f ms, parts %.0f ms)\n", t.at("BM_Pass") / floor,
                t.at("BM_Pass") * 1e3, floor * 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
