// A stalled object store on the real binary: while twice the pool's size of requests that store
// files inside their transactions (stock-ins with reports, repair orders with fault files) wait on
// it, a password login and a list that need only the database still answer; once the store
// answers again, every waiting request completes and each stored row's file is in the store. The
// store is stalled by a proxy of this test in front of the emulator, which other tests share.
#include "tests/harness/probes.h"
#include "tests/harness/stalling_proxy.h"
#include "tests/harness/trov_process.h"

#include "kestlib/s3.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kStaff = 13900000003;
constexpr std::uint64_t kRoleAdmin = std::uint64_t{1} << 40;
constexpr const char* kPassword = "Stall-Secret-9";
constexpr int kPoolConns = 32;            // the connections of the service's pool
constexpr int kWaiting = 2 * kPoolConns;  // requests left waiting on the store
constexpr int kStockIns = kWaiting / 2;   // the others are repair orders

std::string s3Host() {
  const char* addr = std::getenv("TROV_S3_ADDR");
  return addr && *addr ? addr : "127.0.0.2";
}

std::uint16_t s3Port() {
  const char* port = std::getenv("TROV_S3_PORT");
  return static_cast<std::uint16_t>(port && *port ? std::atoi(port) : 4568);
}

std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
  }
  return out;
}

// The envelope's code and message, or -1 and what went wrong.
struct Answer {
  int code = -1;
  std::string mesg;
};

Answer ask(const bb::TrovProcess& trov, const std::string& method, const std::string& target, const std::string& body,
           const platform::httpc::Headers& headers, std::chrono::milliseconds timeout) {
  try {
    platform::httpc::Response reply = trov.call(method, target, body, headers, timeout);
    if (reply.status != 200) return {-1, fmt::format("HTTP {} {}", reply.status, reply.body)};
    bj::object envelope = bj::parse(reply.body).as_object();
    return {static_cast<int>(envelope.at("code").as_int64()), std::string(envelope.at("mesg").as_string())};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
}

TEST(StalledObjectStore, DatabaseWorkGoesOnAndEveryStoringRequestCompletesAfter) {
  // A bucket of this run's own: every fresh database numbers its orders from 1.
  const std::string bucket = "stall" + platform::encoding::hexEncode(platform::crypto::randomBytes(8));
  const std::string emulator = fmt::format("http://{}:{}", s3Host(), s3Port());
  ASSERT_EQ(platform::httpc::call("PUT", emulator + "/" + bucket, 30s).status, 200);
  bb::StallingProxy store(s3Host(), s3Port());
  const std::string cryptKey = platform::crypto::randomBytes(16);
  bb::TrovProcess trov(bb::Config().set(
      "s3_store", fmt::format("{{key: S3RVER, secret: S3RVER, end_point: '{}', region: us-east-1, bucket: {}, "
                              "crypt_key: {}}}",
                              store.url(), bucket, platform::encoding::hexEncode(cryptKey))));
  ASSERT_TRUE(trov.ready());
  const std::string t = trov.signIn(kStaff, kRoleAdmin);
  auto& db = bb::Database::get().pool();
  bb::setPassword(db, kStaff, kPassword);
  std::string staff;
  rowkit::Scan(db.QueryRow("SELECT ident FROM client WHERE login=?", kStaff), staff);

  // A started plan of PTT boards, whose new serials stock in with a report each, and cameras
  // out at the network B:1, which come back on repair orders with a fault photo each.
  db.Exec("INSERT INTO def_prod (code,bom_class,prod) VALUES (7,'PTT-01','ptt')");
  const std::int64_t sku = rowkit::InsertRow(
      db, "sku", {{"class", "ptt"}, {"prod_code", 7}, {"material_id", "100000007"}, {"bom_edition", "1"}, {"creator", staff}});
  rowkit::InsertRow(db, "mfg_plan", {{"sku", sku}, {"class", "ptt"}, {"plan", kStockIns}, {"status", 1}, {"model", "7-21"},
                                     {"batch", "2401"}, {"creator", staff}});
  db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('a1','B:1','澜沧江',1,'{}')");
  db.Exec("INSERT INTO net_auth (ident,spec) VALUES (?,'B:1')", staff);
  struct Request {
    std::string route;
    std::string body;
  };
  std::vector<Request> requests;
  for (int n = 1; n <= kWaiting; ++n) {
    if (n <= kStockIns) {
      const std::string report = fmt::format("report-{}.txt", n);
      std::ofstream(trov.store() / report) << "passed " << n;
      requests.push_back({"/api/mfg/stock", form({{"t", t}, {"serial", fmt::format("7-21-2401-{}", n)}, {"report", report}})});
    } else {
      const std::string serial = fmt::format("C-9-2401-{}", n);
      rowkit::InsertRow(db, "inventory", {{"serial", serial}, {"class", "camera"}, {"plan", 0}, {"status", 2}, {"ref", "B:1"}});
      db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,'camera',?)", 5000 + n, serial);
      const std::string photo = fmt::format("fault-{}.jpg", n);
      std::ofstream(trov.store() / photo) << "photo " << n;
      const std::string items = bj::serialize(bj::array{bj::object{{"serial", serial}, {"file", photo}, {"memo", "不开机"}}});
      requests.push_back({"/api/repair/order", form({{"t", t}, {"client", "B:1"}, {"items", items}})});
    }
  }

  store.hold();
  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");
  std::vector<std::future<Answer>> waiting;
  // However the test ends, the store answers again before the waiting requests are waited for.
  struct Release {
    bb::StallingProxy& store;
    ~Release() { store.release(); }
  } releaseAtEnd{store};
  for (const auto& r : requests) {
    waiting.push_back(std::async(std::launch::async, [&trov, &formType, r] {
      return ask(trov, "POST", r.route, r.body, formType, 120s);
    }));
  }
  // Every request has arrived, and the requests kept waiting by the store no longer grow in
  // number (the turns' worth of them, or without turns every connection of the pool).
  const auto arrived = [&] {
    const std::string log = trov.log();
    std::size_t n = 0;
    for (std::size_t at = log.find("> POST /api/"); at != std::string::npos; at = log.find("> POST /api/", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 400 && arrived() < requests.size(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(arrived(), requests.size());
  int stalled = store.stalled();
  auto steadySince = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    const auto now = std::chrono::steady_clock::now();
    if (store.stalled() != stalled) {
      stalled = store.stalled();
      steadySince = now;
    } else if (stalled > 0 && now - steadySince >= 1s) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(stalled, 0);

  // Requests that need only the database answer while the store is still stalled. The bound is
  // generous; the stalled store would keep them waiting for as long as it stays stalled.
  const bb::Probe probes[] = {bb::passwordLogin(kStaff, kPassword),
                              {"repair order list", "GET", "/api/repair/orders?t=" + t}};
  for (const auto& p : probes) {
    bb::Probed a = bb::probe(trov, p, 10s);
    EXPECT_EQ(a.code, 200) << p.name << ", with " << stalled << " requests at the store: " << a.mesg;
    EXPECT_LT(a.took, 5s) << p.name << " took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() << " ms";
  }
  EXPECT_GT(store.stalled(), 0) << "the store was released before the database work was done";

  // The store answers again: every waiting request completes.
  store.release();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Answer a = waiting[i].get();
    EXPECT_EQ(a.code, 200) << requests[i].route << " #" << i + 1 << ": " << a.mesg;
  }

  // Each row that names a file names an object of the store.
  kestlib::SetCryptKey(cryptKey);
  auto s3 = kestlib::S3("S3RVER", "S3RVER", emulator, "us-east-1");
  kestlib::S3Listing listing = s3->List(bucket, "", "", 1000);
  ASSERT_FALSE(listing.error);
  std::set<std::string> objects;
  for (const auto& o : listing.objects) objects.insert(o.Key);
  std::set<std::string> named;
  for (const auto& row : rowkit::FetchRows(db.Query("SELECT serial FROM inventory WHERE class='ptt'"))) {
    const std::string serial = row.Str("serial");
    named.insert(fmt::format("rpt/{}/report-{}.txt", serial, serial.substr(serial.rfind('-') + 1)));
  }
  for (const auto& row : rowkit::FetchRows(db.Query("SELECT order_id,resources FROM order_item"))) {
    named.insert(fmt::format("order/{}/{}", row.Int("order_id"), row.Str("resources")));
  }
  EXPECT_EQ(named.size(), static_cast<std::size_t>(kWaiting));
  EXPECT_EQ(objects, named);
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
