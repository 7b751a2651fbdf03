// Publishing a firmware version to a network of 10,000 devices, which the fake scheduler reports
// and the KestID cache translates to serials, against the bare INSERT of the same rows in one
// transaction; also for 8,000 devices, which the cache (8192 entries) holds whole: 10,000 keys
// looked up in turn through it miss every time. The warm run starts with the cache as the last
// run left it, the cold one with an empty cache. Needs the private server (scripts/services start); without it each benchmark
// is skipped with a message. The requests' log lines go to standard error.
#include "bench/support/service.h"

#include "trov/access/tasks.h"
#include "trov/access/tokens.h"
#include "trov/devices/cache.h"
#include "trov/distribution/apis.h"
#include "trov/store.h"

#include "kestlib/caller.h"
#include "restle/testing/server.h"
#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "tests/fakes/scheduler.h"
#include "token/token.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kDevices = 10000;
// A network the KestID cache (8192 entries) can hold whole, beside the one of kDevices.
constexpr int kCachedDevices = 8000;

struct Service {
  std::string failure;
  std::string token;
  std::unique_ptr<restle::testing::LoopbackServer> server;
  std::unique_ptr<trov::fakes::FakeScheduler> sched;
  std::int64_t rel = 0;
};

Service& service() {
  static Service s = [] {
    Service made;
    try {
      bench::openDatabase();
      token::Start();
      trov::initSessions();
      kestlib::setTokenCheck([](std::string_view t) {
        auto [caller, name] = trov::chkToken(t);
        return kestlib::Caller{caller, std::move(name)};
      });
      trov::InitSNCache(*trov::db);
      if (!trov::createSysToken()) throw std::runtime_error("no system token");
      made.server = std::make_unique<restle::testing::LoopbackServer>();
      trov::initApiPubFw({&made.server->router()});
      made.sched = std::make_unique<trov::fakes::FakeScheduler>();
      made.sched->setLoginToken(trov::sysToken(), "sched-token");
      made.sched->writeRow(*trov::db);
      boost::json::array devices, fewer;
      std::vector<rowkit::Record> ids, stock;
      for (int i = 0; i < kDevices; ++i) {
        const std::string serial = fmt::format("ST-01-{:06}", i);
        devices.push_back({{"kestid", std::to_string(1000 + i)}, {"props.type", "station"}});
        if (i < kCachedDevices) fewer.push_back(devices.back());
        ids.push_back({{"kestid", 1000 + i}, {"type", "station"}, {"serial", serial}});
        stock.push_back({{"serial", serial}, {"class", "station"}, {"plan", 1}});
      }
      auto body = [](const boost::json::array& list) {
        return boost::json::serialize(boost::json::object{{"code", 200}, {"data", list}, {"mesg", "OK"}});
      };
      std::map<std::string, std::string> replies{{fmt::format("A:n{}", kDevices), body(devices)},
                                                 {fmt::format("A:n{}", kCachedDevices), body(fewer)}};
      made.sched->route("/api/device", [replies](const trov::fakes::Recorded& r) {
        return trov::fakes::Reply::raw(replies.at(r.arg("network")), 200, "application/json");
      });
      rowkit::InsertRows(*trov::db, "kestid", ids);
      rowkit::InsertRows(*trov::db, "inventory", stock);
      for (int n : {kDevices, kCachedDevices}) {
        trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES (?,?,'bench',1,'{}')",
                       made.sched->ident(), fmt::format("A:n{}", n));
      }
      trov::db->Exec("INSERT INTO client (ident,login,name,role,status) VALUES (?,13800000001,'bench',?,0)",
                     fmt::format("{:032x}", 13800000001ULL), kestlib::RoleAdmin.bits());
      made.token = trov::genToken(kestlib::RoleAdmin, 13800000001, "bench", "*").first;
      made.rel = rowkit::InsertRow(*trov::db, "rel_fw", {{"prod", "station.rom"}, {"rev", "1"}, {"src", "r"}, {"creator", "c"}});
    } catch (const std::exception& e) {
      made.failure = std::string("private MariaDB not reachable (scripts/services start): ") + e.what();
    }
    return made;
  }();
  return s;
}

void clearPublications() {
  trov::db->Exec("DELETE FROM pub_fw_device");
  trov::db->Exec("DELETE FROM pub_fw");
}

void publishOnce(benchmark::State& state, Service& s, std::int64_t devices) {
  auto r = s.server->call("POST", "/api/ui/pub/fw", restle::testing::headers({{"Content-Type", "application/x-www-form-urlencoded"}}),
                          fmt::format("t={}&pub_status=&hw_type=station&rel_id={}&netid=A:n{}", s.token, s.rel, devices));
  if (r.body.find("\"code\": 200") == std::string::npos) state.SkipWithError(r.body.c_str());
}

void BM_Publish(benchmark::State& state, bool cold) {
  Service& s = service();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  const std::int64_t devices = state.range(0);
  clearPublications();
  publishOnce(state, s, devices);  // fills the cache for the warm run
  for (auto _ : state) {
    state.PauseTiming();
    clearPublications();
    if (cold) trov::InitSNCache(*trov::db);
    state.ResumeTiming();
    publishOnce(state, s, devices);
  }
  state.SetItemsProcessed(state.iterations() * devices);
}

void BM_PublishWarm(benchmark::State& state) { BM_Publish(state, false); }
void BM_PublishCold(benchmark::State& state) { BM_Publish(state, true); }

// The floor: the publication row and its 10,000 device rows in one transaction.
void BM_BareInsert(benchmark::State& state) {
  Service& s = service();
  if (!s.failure.empty()) {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  const std::int64_t devices = state.range(0);
  std::string sql = "INSERT INTO pub_fw_device (pub_id,serial,status) VALUES ";
  for (std::int64_t i = 0; i < devices; ++i) sql += i ? ",(?,?,0)" : "(?,?,0)";
  for (auto _ : state) {
    state.PauseTiming();
    clearPublications();
    state.ResumeTiming();
    auto [tx, finish] = rowkit::Begin(*trov::db);
    std::int64_t id = rowkit::InsertRow(tx, "pub_fw", {{"rel_id", s.rel}, {"hw_type", "station"}, {"netid", "A:bench"}, {"creator", "c"}});
    std::vector<rowkit::Value> values;
    values.reserve(2 * devices);
    for (std::int64_t i = 0; i < devices; ++i) {
      values.emplace_back(id);
      values.emplace_back(fmt::format("ST-01-{:06}", i));
    }
    tx.Exec(sql, values);
    finish();
  }
  state.SetItemsProcessed(state.iterations() * devices);
}

BENCHMARK(BM_BareInsert)->Arg(kDevices)->Arg(kCachedDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishWarm)->Arg(kDevices)->Arg(kCachedDevices)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PublishCold)->Arg(kDevices)->Arg(kCachedDevices)->Unit(benchmark::kMillisecond);

}  // namespace
