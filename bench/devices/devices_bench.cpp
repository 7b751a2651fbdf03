// The device-monitoring list over real HTTP on loopback: one network's cameras (1000 devices)
// against reading and decoding those device files alone, in the same run, and the fleet-wide
// list of a caller granted "%"; prints the list's mean and p99 against the floor's. The store
// holds TROV_BENCH_DEVICES devices (default 1 M) in networks of 1000, written once into a
// temporary folder and synced to disk before the timing. Needs the private server
// (scripts/services start); without it each benchmark is skipped with a message.
#include "bench/support/service.h"

#include "kestlib/caller.h"
#include "kestlib/role.h"
#include "platform/httpc/client.h"
#include "restle/testing/server.h"
#include "rowkit/testing/test_db.h"
#include "token/token.h"
#include "trov/access/tokens.h"
#include "trov/conf.h"
#include "trov/devices/apis.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"
#include "trov/devices/files.h"
#include "trov/store.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kPerNetwork = 1000;

struct Fleet {
  std::string failure;
  std::unique_ptr<restle::testing::LoopbackServer> server;
  std::string oneNetwork;  // token of a caller granted one network
  std::string everyNetwork;
  std::vector<std::string> files;  // the device files of that network
  std::uint32_t devices = 0;
  fs::path root;                   // the store's folder, removed at the end

  ~Fleet() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};

std::uint32_t fleetSize() {
  const char* given = std::getenv("TROV_BENCH_DEVICES");
  return given ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : 1000000;
}

// The store: device files written directly, the groups made in one go.
void plant(Fleet& f) {
  f.root = fs::temp_directory_path() / fmt::format("trov-bench-devices-{}", ::getpid());
  trov::cfg.CachePath = f.root.string();
  std::map<std::string, std::vector<std::uint32_t>> byNetwork;
  std::vector<std::uint32_t> all;
  for (std::uint32_t id = 1; id <= f.devices; ++id) {
    trov::device d;
    d.KestID = id;
    d.Installed = 1 + id % 3;
    d.Type = "camera";
    d.Network = fmt::format("A:n{:04}", (id - 1) / kPerNetwork);
    d.Serial = fmt::format("CAM-{}", id);
    d.Battery = "50%";
    d.Storage = "0.2G / 1.0G";
    d.LastHb = 1700000000000 + id * 7 % 100000;
    std::string path = d.path();
    trov::files::replaceFile(path, ".wip", trov::deviceFile(d));
    byNetwork[d.Network].push_back(id);
    all.push_back(id);
    if ((id - 1) / kPerNetwork == 0) f.files.push_back(path);
  }
  trov::deviceIndex::Keys networks, types, states;
  for (auto& [name, ids] : byNetwork) {
    auto set = rankbag::New();
    set->Add(std::span<const std::uint32_t>(ids));
    networks.emplace(name, set);
  }
  auto cameras = rankbag::New();
  cameras->Add(std::span<const std::uint32_t>(all));
  types.emplace("camera", cameras);
  for (std::uint32_t s = 1; s <= 3; ++s) {
    std::vector<std::uint32_t> ids;
    for (std::uint32_t id : all) {
      if (1 + id % 3 == s) ids.push_back(id);
    }
    auto set = rankbag::New();
    set->Add(std::span<const std::uint32_t>(ids));
    states.emplace(std::to_string(s), set);
  }
  trov::deviceIndex n("network", std::move(networks)), t("type", std::move(types)), st("state", std::move(states));
  trov::networkIndex().assign(n);
  trov::typeIndex().assign(t);
  trov::stateIndex().assign(st);
  // The files written back before anything is timed: the first benchmark would otherwise share
  // the disk with the write-back of the whole store.
  ::sync();
}

std::string signIn(std::uint64_t login, const std::string& spec) {
  trov::db->Exec("INSERT IGNORE INTO client (ident,login,name,role,status) VALUES (?,?,?,?,0)",
                 fmt::format("{:032x}", login), login, "bench", kestlib::RoleAdmin.bits());
  trov::db->Exec("INSERT IGNORE INTO net_auth (ident,spec) VALUES (?,?)", fmt::format("{:032x}", login), spec);
  return trov::genToken(kestlib::RoleAdmin, login, "bench", "*").first;
}

Fleet& fleet() {
  static Fleet f;
  static bool made = [] {
    Fleet& made = f;
    made.devices = fleetSize();
    try {
      bench::openDatabase();
      token::Start();
      trov::initSessions();
      kestlib::setTokenCheck([](std::string_view t) {
        auto [caller, name] = trov::chkToken(t);
        return kestlib::Caller{caller, std::move(name)};
      });
      trov::InitSNCache(*trov::db);
      trov::initProd2Name();
      trov::db->Exec("DELETE FROM net_auth");
      made.oneNetwork = signIn(13800000001, "A:n0000");
      made.everyNetwork = signIn(13800000002, "%");
      plant(made);
      made.server = std::make_unique<restle::testing::LoopbackServer>();
      trov::initApiDevMon({&made.server->router()});
    } catch (const std::exception& e) {
      made.failure = std::string("private MariaDB not reachable (scripts/services start): ") + e.what();
    }
    return true;
  }();
  (void)made;
  return f;
}

// Runs `each` per iteration, timing it, and reports the 99th percentile in milliseconds.
void timed(benchmark::State& state, const std::function<void()>& each) {
  std::vector<double> ms;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    each();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_NetworkCameras(benchmark::State& state) {
  Fleet& f = fleet();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  std::string target = "/api/ui/device/mon?type=camera&t=" + f.oneNetwork;
  timed(state, [&] {
    auto r = f.server->call("GET", target);
    if (r.status != 200 || r.body.find("\"total\": 1000") == std::string::npos) throw std::runtime_error(r.body);
  });
}

void BM_Floor_ReadAndDecode(benchmark::State& state) {
  Fleet& f = fleet();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  timed(state, [&] {
    for (const auto& path : f.files) benchmark::DoNotOptimize(trov::decodeDevice(trov::files::readFile(path)));
  });
}

double percentile99(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The list and its floor alternately (A B A B), so that a change of the machine's load meanwhile
// falls on both alike; their p99s and means, and the ratios.
void BM_Alternately(benchmark::State& state) {
  Fleet& f = fleet();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  std::string target = "/api/ui/device/mon?type=camera&t=" + f.oneNetwork;
  std::vector<double> list, floor;
  auto ms = [](auto since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
  };
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto r = f.server->call("GET", target);
    if (r.status != 200 || r.body.find("\"total\": 1000") == std::string::npos) throw std::runtime_error(r.body);
    list.push_back(ms(start));
    start = std::chrono::steady_clock::now();
    for (const auto& path : f.files) benchmark::DoNotOptimize(trov::decodeDevice(trov::files::readFile(path)));
    floor.push_back(ms(start));
  }
  auto mean = [](const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); };
  state.counters["list_p99_ms"] = percentile99(list);
  state.counters["floor_p99_ms"] = percentile99(floor);
  state.counters["p99_ratio"] = percentile99(list) / percentile99(floor);
  state.counters["mean_ratio"] = mean(list) / mean(floor);
}

void BM_FleetWide(benchmark::State& state) {
  Fleet& f = fleet();
  if (!f.failure.empty()) return state.SkipWithError(f.failure.c_str());
  std::string url = f.server->url("/api/ui/device/mon?type=camera&t=" + f.everyNetwork);
  // Every device file is read: far longer than the 30 s of the test server's own calls.
  timed(state, [&] {
    auto r = platform::httpc::call("GET", url, std::chrono::minutes(10));
    if (r.status != 200 || r.body.find(fmt::format("\"total\": {}", f.devices)) == std::string::npos) {
      throw std::runtime_error(r.body.substr(0, 200));
    }
  });
}

BENCHMARK(BM_Floor_ReadAndDecode)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_NetworkCameras)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_Alternately)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_FleetWide)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

namespace {

// Keeps the time per iteration and the p99 of each benchmark besides printing them.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      auto& kept = measured[run.run_name.function_name];
      kept.first = run.real_accumulated_time / static_cast<double>(run.iterations);
      if (auto p99 = run.counters.find("p99_ms"); p99 != run.counters.end()) kept.second = p99->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::pair<double, double>> measured;  // seconds per iteration, p99 in ms
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const auto& m = recorder.measured;
  if (m.contains("BM_NetworkCameras") && m.contains("BM_Floor_ReadAndDecode")) {
    auto [list, listP99] = m.at("BM_NetworkCameras");
    auto [floor, floorP99] = m.at("BM_Floor_ReadAndDecode");
    std::printf("ratio list/floor: mean %.2f (%.1f ms / %.1f ms), p99 %.2f (%.1f ms / %.1f ms)\n", list / floor,
                list * 1e3, floor * 1e3, listP99 / floorP99, listP99, floorP99);
  }
  benchmark::Shutdown();
  return 0;
}
