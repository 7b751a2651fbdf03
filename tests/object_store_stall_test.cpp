// A stalled object store on the real binary: while twice the pool's size of requests that store
// files inside their transactions (stock-ins with reports, repair orders with fault files) wait on
// it, or while many writers of the rows that one such request holds wait for it (stock-ins of its
// serial, status changes of its order), a password login and a list that need only the database
// still answer; once the store answers again, every waiting request completes with the reply it
// would get alone. The store is stalled by a proxy of this test in front of the emulator, which
// other tests share; each test starts on a fresh database.
#include "tests/harness/probes.h"
#include "tests/harness/stalling_proxy.h"
#include "tests/harness/trov_process.h"

#include "kestlib/s3.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "platform/xlsx/testing/fixtures.h"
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

// The service with its object store behind the proxy, in a bucket of its own (every fresh
// database numbers its orders from 1), and the staff account that logs in with `kPassword`.
struct StalledService {
  StalledService()
      : bucket("stall" + platform::encoding::hexEncode(platform::crypto::randomBytes(8))),
        emulator(fmt::format("http://{}:{}", s3Host(), s3Port())),
        bucketMade(platform::httpc::call("PUT", emulator + "/" + bucket, 30s).status),
        store(s3Host(), s3Port()),
        cryptKey(platform::crypto::randomBytes(16)),
        trov(bb::Config().set("s3_store", fmt::format("{{key: S3RVER, secret: S3RVER, end_point: '{}', region: us-east-1, "
                                                      "bucket: {}, crypt_key: {}}}",
                                                      store.url(), bucket, platform::encoding::hexEncode(cryptKey)))) {
    if (!trov.ready()) return;
    t = trov.signIn(kStaff, kRoleAdmin);
    auto& db = bb::Database::get().pool();
    bb::setPassword(db, kStaff, kPassword);
    rowkit::Scan(db.QueryRow("SELECT ident FROM client WHERE login=?", kStaff), staff);
  }

  // The keys of the bucket's objects.
  std::set<std::string> objects() const {
    kestlib::SetCryptKey(cryptKey);
    auto s3 = kestlib::S3("S3RVER", "S3RVER", emulator, "us-east-1");
    kestlib::S3Listing listing = s3->List(bucket, "", "", 1000);
    EXPECT_FALSE(listing.error);
    std::set<std::string> keys;
    for (const auto& o : listing.objects) keys.insert(o.Key);
    return keys;
  }

  // How many requests of `route` have arrived so far.
  std::size_t arrived(const std::string& route) const {
    const std::string log = trov.log();
    const std::string mark = "> POST " + route;
    std::size_t n = 0;
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  }

  // A password login and a list that need only the database answer while the store is stalled.
  // The bound is generous; the stalled store would keep them waiting for as long as it stays
  // stalled.
  void expectDatabaseWorkAnswers(const std::string& where) const {
    const bb::Probe probes[] = {bb::passwordLogin(kStaff, kPassword),
                                {"repair order list", "GET", "/api/repair/orders?t=" + t}};
    for (const auto& p : probes) {
      bb::Probed a = bb::probe(trov, p, 10s);
      EXPECT_EQ(a.code, 200) << p.name << ", " << where << ": " << a.mesg;
      EXPECT_LT(a.took, 5s) << p.name << ", " << where << ", took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(a.took).count() << " ms";
    }
    EXPECT_GT(store.stalled(), 0) << where << ": the store was released before the database work was done";
  }

  const std::string bucket;
  const std::string emulator;
  const int bucketMade;  // the HTTP status of the bucket's creation
  bb::StallingProxy store;
  const std::string cryptKey;
  bb::TrovProcess trov;
  std::string t;      // the staff's token
  std::string staff;  // the staff's ident
};

// However a test ends, the store answers again before the waiting requests are waited for.
struct Release {
  bb::StallingProxy& store;
  ~Release() { store.release(); }
};

class StalledObjectStore : public ::testing::Test {
 protected:
  void SetUp() override { bb::Database::get().recreate(); }
};

TEST_F(StalledObjectStore, DatabaseWorkGoesOnAndEveryStoringRequestCompletesAfter) {
  StalledService service;
  ASSERT_EQ(service.bucketMade, 200);
  ASSERT_TRUE(service.trov.ready());
  bb::TrovProcess& trov = service.trov;
  bb::StallingProxy& store = service.store;
  const std::string& t = service.t;
  const std::string& staff = service.staff;
  auto& db = bb::Database::get().pool();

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
  Release releaseAtEnd{store};
  for (const auto& r : requests) {
    waiting.push_back(std::async(std::launch::async, [&trov, &formType, r] {
      return ask(trov, "POST", r.route, r.body, formType, 120s);
    }));
  }
  // Every request has arrived, and the requests kept waiting by the store no longer grow in
  // number (the turns' worth of them, or without turns every connection of the pool).
  const auto arrived = [&] { return service.arrived("/api/"); };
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

  service.expectDatabaseWorkAnswers(fmt::format("with {} requests at the store", stalled));

  // The store answers again: every waiting request completes.
  store.release();
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Answer a = waiting[i].get();
    EXPECT_EQ(a.code, 200) << requests[i].route << " #" << i + 1 << ": " << a.mesg;
  }

  // Each row that names a file names an object of the store.
  const std::set<std::string> objects = service.objects();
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

// Many writers of the rows that a transaction stalled on the store holds (stock-ins of the serial
// that a stock-in with a report is storing, status changes of an order whose edit is storing its
// file): they wait for it holding no connection, so that no transaction waits on a row lock and
// database work still answers; once the store answers, each completes as it would alone after
// the stalled one.
TEST_F(StalledObjectStore, WritersOfTheRowsOfAStalledTransactionWaitHoldingNoConnection) {
  StalledService service;
  ASSERT_EQ(service.bucketMade, 200);
  ASSERT_TRUE(service.trov.ready());
  bb::TrovProcess& trov = service.trov;
  auto& db = bb::Database::get().pool();
  constexpr int kWriters = 40;  // more than the pool's connections beside the stalled one's

  // A started plan of base stations, which need a PTT and an RDT board, with two such boards in
  // stock, and a test report.
  db.Exec("INSERT INTO mfg_plan (sku,class,plan,batch,model,status,creator) VALUES (1,'station',10,'Z01','RST',1,?)",
          service.staff);
  db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES "
          "('RVP-1','ptt',0,0,'plovermast'),('RVR-1','rdt',0,0,'plovermast')");
  std::ofstream(trov.store() / "n0.pdf") << "检测合格";
  // A shipping order to the network B:2 with one station on its way, and the device workbook of
  // an edit that names two others.
  db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('a2','B:2','怒江',1,'{}')");
  db.Exec("INSERT INTO net_auth (ident,spec) VALUES (?,'B:2')", service.staff);
  for (int n = 1; n <= 3; ++n) {
    const std::string serial = fmt::format("D-{}", n);
    db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,'station',0,0,'plovermast')", serial);
    db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,'station',?)", 6000 + n, serial);
  }
  const std::int64_t order =
      rowkit::InsertRow(db, "orders", {{"type", 0}, {"client", "B:2"}, {"status", 1}, {"resources", ""}});
  db.Exec("INSERT INTO order_item (order_id,serial,seq) VALUES (?,'D-1',1)", order);
  platform::xlsx::testing::Writer(trov.store() / "devices.xlsx").sheet("Sheet1").text(0, 0, "sn").text(1, 0, "D-2").text(
      2, 0, "D-3");
  const std::string edited = fmt::format("订单'{}'已更新", order);

  const auto count = [&](const std::string& query, const std::string& arg) {
    std::int64_t n = -1;
    rowkit::Scan(db.QueryRow(query, arg), n);
    return n;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string route;
    Fields stalled;  // takes its object-store turn and waits on the store inside its transaction
    Fields writer;   // sent kWriters times while the stalled one waits there
    Answer stalledReply, writerReply;
    std::function<void(const std::string& where)> check;  // the rows and objects once all answered
  } cases[] = {
      {"stock-ins of a serial whose stock-in stores its report", "/api/mfg/stock",
       {{"t", service.t}, {"serial", "RST-Z01-7000001"}, {"parts", "RVP-1,RVR-1"}, {"report", "n0.pdf"}},
       {{"t", service.t}, {"serial", "RST-Z01-7000001"}, {"parts", "RVP-1,RVR-1"}}, {200, "OK"}, {200, "OK"},
       [&](const std::string& where) {
         EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE serial=?", "RST-Z01-7000001"), 1) << where;
         EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE serial=? AND operate='入库'", "RST-Z01-7000001"), 1) << where;
         std::string device;
         rowkit::Scan(db.QueryRow("SELECT id FROM inventory WHERE serial='RST-Z01-7000001'"), device);
         for (const char* part : {"RVP-1", "RVR-1"}) {
           EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE serial=? AND status=1 AND ref='" + device + "'", part), 1)
               << where << ": " << part << " fitted into the station";
         }
         EXPECT_TRUE(service.objects().contains("rpt/RST-Z01-7000001/n0.pdf")) << where;
       }},
      {"status changes of an order whose edit stores its file", "/api/ui/order",
       {{"t", service.t}, {"id", std::to_string(order)}, {"file", "devices.xlsx"}},
       {{"t", service.t}, {"id", std::to_string(order)}, {"status", "1"}, {"memo", "已发出"}}, {200, edited},
       {200, edited},
       [&](const std::string& where) {
         std::vector<std::string> items;
         for (const auto& row : rowkit::FetchRows(db.Query("SELECT serial FROM order_item WHERE order_id=? ORDER BY seq", order))) {
           items.push_back(row.Str("serial"));
         }
         EXPECT_EQ(items, (std::vector<std::string>{"D-2", "D-3"})) << where;
         EXPECT_EQ(count("SELECT COUNT(*) FROM orders WHERE id=? AND status=1 AND resources='devices.xlsx' AND memo='已发出'",
                         std::to_string(order)),
                   1)
             << where;
         EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE oper='OP_DEVICE_ORD' AND stat=200 AND mesg=?", edited),
                   1 + kWriters)
             << where;
         EXPECT_TRUE(service.objects().contains(fmt::format("order/{}/devices.xlsx", order))) << where;
       }},
  };

  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");
  const auto post = [&](const std::string& route, const Fields& fields) {
    return std::async(std::launch::async, [&trov, &formType, route, body = form(fields)] {
      return ask(trov, "POST", route, body, formType, 120s);
    });
  };
  for (const auto& c : cases) {
    std::future<Answer> stalled;
    std::vector<std::future<Answer>> writers;
    service.store.hold();
    Release releaseAtEnd{service.store};
    const std::size_t before = service.arrived(c.route);
    stalled = post(c.route, c.stalled);
    for (int i = 0; i < 400 && service.store.stalled() == 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_GT(service.store.stalled(), 0) << c.name << ": the stalled request never called the store";
    for (int n = 0; n < kWriters; ++n) writers.push_back(post(c.route, c.writer));
    for (int i = 0; i < 400 && service.arrived(c.route) < before + 1 + kWriters; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(service.arrived(c.route), before + 1 + kWriters) << c.name;
    // Long enough for each writer to open its transaction and lock what it reads first, were it
    // not waiting for the stalled one before.
    std::this_thread::sleep_for(500ms);
    std::int64_t lockWaits = -1;
    rowkit::Scan(db.QueryRow("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state='LOCK WAIT'"), lockWaits);
    EXPECT_EQ(lockWaits, 0) << c.name << ": transactions wait on row locks with their connections";
    service.expectDatabaseWorkAnswers(c.name);
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << c.name << ": the stalled request did not wait";

    service.store.release();
    const Answer first = stalled.get();
    EXPECT_EQ(first.code, c.stalledReply.code) << c.name << ", the stalled request: " << first.mesg;
    EXPECT_EQ(first.mesg, c.stalledReply.mesg) << c.name << ", the stalled request";
    for (std::size_t i = 0; i < writers.size(); ++i) {
      const Answer a = writers[i].get();
      EXPECT_EQ(a.code, c.writerReply.code) << c.name << ", writer #" << i + 1 << ": " << a.mesg;
      EXPECT_EQ(a.mesg, c.writerReply.mesg) << c.name << ", writer #" << i + 1;
    }
    c.check(c.name);
  }
  EXPECT_EQ(trov.stop(), 0);
}

// Database-only writes beside the rows that a transaction stalled on the store holds: inserts
// into the gaps next to the rows it read, deleted or did not find, and a delete of the SKU row
// after the range of a plan's material prefix. None of them waits for the stalled transaction:
// each answers while it still waits on the store, no transaction waits on a lock meanwhile,
// and the stalled one completes with its own reply once the store answers.
TEST_F(StalledObjectStore, DatabaseOnlyWritesBesideAStalledTransactionDoNotWait) {
  StalledService service;
  ASSERT_EQ(service.bucketMade, 200);
  ASSERT_TRUE(service.trov.ready());
  bb::TrovProcess& trov = service.trov;
  auto& db = bb::Database::get().pool();
  const std::string& t = service.t;
  const std::string& staff = service.staff;

  // PTT boards of the plan 7-21/2401, and base stations of the plan RST/Z01, which need a PTT
  // and an RDT board. The SKU of the boards is the only one of the material prefix 10000000;
  // the SKU after it, in material order, has a material of another form.
  db.Exec("INSERT INTO def_prod (code,bom_class,prod) VALUES (7,'PTT-01','ptt')");
  const std::int64_t boards = rowkit::InsertRow(
      db, "sku", {{"class", "ptt"}, {"prod_code", 7}, {"material_id", "100000007"}, {"bom_edition", "1"}, {"creator", staff}});
  rowkit::InsertRow(db, "sku",
                    {{"class", "ptt"}, {"prod_code", 7}, {"material_id", "10000001-x"}, {"bom_edition", "2"}, {"creator", staff}});
  rowkit::InsertRow(db, "mfg_plan", {{"sku", boards}, {"class", "ptt"}, {"plan", 100}, {"status", 1}, {"model", "7-21"},
                                     {"batch", "2401"}, {"creator", staff}});
  db.Exec("INSERT INTO mfg_plan (sku,class,plan,batch,model,status,creator) VALUES (1,'station',10,'Z01','RST',1,?)", staff);
  db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('a2','B:2','怒江',1,'{}')");
  db.Exec("INSERT INTO net_auth (ident,spec) VALUES (?,'B:2')", staff);
  // The parts of a station's stock-in: a PTT board whose owner reference is a number that is
  // no inventory id, and an RDT board.
  db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES "
          "('RVP-1','ptt',0,0,'99999'),('RVR-1','rdt',0,0,'plovermast')");
  std::ofstream(trov.store() / "n0.pdf") << "检测合格";
  // A station back from B:2 under repair, with a PTT board fitted, on an order without items.
  const std::int64_t repairOrder = rowkit::InsertRow(db, "orders", {{"type", 1}, {"client", "B:2"}, {"status", 2}});
  const std::int64_t station = rowkit::InsertRow(
      db, "inventory", {{"serial", "RST-Z01-7000009"}, {"class", "station"}, {"plan", 0}, {"status", 0}, {"ref", "plovermast"}});
  rowkit::InsertRow(db, "inventory",
                    {{"serial", "7-21-2401-2"}, {"class", "ptt"}, {"plan", 0}, {"status", 1}, {"ref", std::to_string(station)}});
  const std::int64_t repair = rowkit::InsertRow(
      db, "repair", {{"serial", "RST-Z01-7000009"}, {"order_id", repairOrder}, {"status", 0}, {"creator", staff}});
  std::ofstream(trov.store() / "r9.pdf") << "换板后检测合格";
  // The newest shipping order, to B:2, with one station on its way, and the device workbook of
  // an edit that names two others; a camera out at B:2.
  for (int n = 1; n <= 3; ++n) {
    const std::string serial = fmt::format("D-{}", n);
    db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,'station',0,0,'plovermast')", serial);
    db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,'station',?)", 6000 + n, serial);
  }
  const std::int64_t order = rowkit::InsertRow(db, "orders", {{"type", 0}, {"client", "B:2"}, {"status", 1}});
  db.Exec("INSERT INTO order_item (order_id,serial,seq) VALUES (?,'D-1',1)", order);
  platform::xlsx::testing::Writer(trov.store() / "devices.xlsx").sheet("Sheet1").text(0, 0, "sn").text(1, 0, "D-2").text(
      2, 0, "D-3");
  db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES ('C-9-1','camera',0,2,'B:2')");
  db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (7001,'camera','C-9-1')");

  const auto count = [&](const std::string& query) {
    std::int64_t n = -1;
    rowkit::Scan(db.QueryRow(query), n);
    return n;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Request {
    std::string method;
    std::string route;
    Fields fields;  // the form of a POST, the query of another method
    Answer reply;
  };
  struct Case {
    const char* name;
    Request stalled;  // waits on the store inside its transaction
    Request writer;   // needs only the database, sent while the stalled one waits
    std::function<void(const std::string& where)> check;
  } cases[] = {
      {"an edit of the newest shipping order storing its file, then a new repair order",
       {"POST", "/api/ui/order", {{"t", t}, {"id", std::to_string(order)}, {"file", "devices.xlsx"}},
        {200, fmt::format("订单'{}'已更新", order)}},
       {"POST", "/api/repair/order", {{"t", t}, {"client", "B:2"}, {"items", R"([{"serial":"C-9-1","memo":"不开机"}])"}},
        {200, fmt::format("订单'{}'已创建", order + 1)}},
       [&](const std::string& where) {
         EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM order_item WHERE order_id={} AND serial IN ('D-2','D-3')", order)), 2)
             << where;
         EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM order_item WHERE order_id={} AND serial='C-9-1'", order + 1)), 1)
             << where;
       }},
      {"a stock-in storing its report with a part whose owner is no inventory id, then a board's stock-in",
       {"POST", "/api/mfg/stock", {{"t", t}, {"serial", "RST-Z01-7000001"}, {"parts", "RVP-1,RVR-1"}, {"report", "n0.pdf"}},
        {200, "OK"}},
       {"POST", "/api/mfg/stock", {{"t", t}, {"serial", "7-21-2401-1"}}, {200, "OK"}},
       [&](const std::string& where) {
         EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE serial IN ('RST-Z01-7000001','7-21-2401-1')"), 2) << where;
         EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE serial='RVP-1' AND status=1"), 1) << where;
       }},
      {"a repair close storing its report with a new part not in stock, then a stock-in beside that part",
       {"POST", "/api/repair",
        {{"t", t},
         {"id", std::to_string(repair)},
         {"status", "1"},
         {"type", "1"},
         {"repair_items", R"([{"serial":"7-21-2401-2","describe":"换板","new_serial":"7-21-2401-50","report":"r9.pdf"}])"}},
        {200, "OK"}},
       {"POST", "/api/mfg/stock", {{"t", t}, {"serial", "7-21-2401-51"}}, {200, "OK"}},
       [&](const std::string& where) {
         EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM repair_item WHERE repair_id={} AND substitute='7-21-2401-50'", repair)),
                   1)
             << where;
         EXPECT_EQ(count("SELECT COUNT(*) FROM inventory WHERE serial='7-21-2401-51'"), 1) << where;
         EXPECT_TRUE(service.objects().contains(fmt::format("repair/{}/r9.pdf", repair))) << where;
       }},
      {"a plan of a material prefix storing its documents, then a delete of the SKU after the prefix",
       {"POST", "/api/mfg/produce", {{"t", t}, {"material", "10000000"}, {"plan", "5"}}, {200, "OK"}},
       {"DELETE", "/api/mfg/model", {{"t", t}, {"material", "10000001-x"}}, {200, "OK"}},
       [&](const std::string& where) {
         EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM mfg_plan WHERE sku={} AND plan=5", boards)), 1) << where;
         EXPECT_EQ(count("SELECT COUNT(*) FROM sku WHERE material_id='10000001-x'"), 0) << where;
       }},
  };

  platform::httpc::Headers formType;
  formType.add("Content-Type", "application/x-www-form-urlencoded");
  const auto send = [&](const Request& r) {
    const bool post = r.method == "POST";
    return std::async(std::launch::async, [&trov, &formType, post, r, body = form(r.fields)] {
      return post ? ask(trov, "POST", r.route, body, formType, 120s) : ask(trov, r.method, r.route + "?" + body, "", {}, 120s);
    });
  };
  const auto lockWaits = [&] { return count("SELECT COUNT(*) FROM information_schema.INNODB_TRX WHERE trx_state='LOCK WAIT'"); };
  for (const auto& c : cases) {
    std::future<Answer> stalled, writer;
    service.store.hold();
    Release releaseAtEnd{service.store};
    stalled = send(c.stalled);
    for (int i = 0; i < 400 && service.store.stalled() == 0; ++i) std::this_thread::sleep_for(25ms);
    ASSERT_GT(service.store.stalled(), 0) << c.name << ": the stalled request never called the store";
    // The writer answers, or waits on a lock of the stalled one, which the server then shows
    // (its list of transactions is refreshed only when not read for 100 ms).
    writer = send(c.writer);
    std::int64_t waits = 0;
    for (int i = 0; i < 60 && waits == 0 && writer.wait_for(150ms) != std::future_status::ready; ++i) waits = lockWaits();
    EXPECT_EQ(waits, 0) << c.name << ": the writer waits on a row lock of the stalled request";
    const bool answered = writer.wait_for(waits == 0 ? 10s : 0s) == std::future_status::ready;
    EXPECT_TRUE(answered) << c.name << ": the writer did not answer while the stalled request waited";
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout) << c.name << ": the stalled request did not wait";
    EXPECT_GT(service.store.stalled(), 0) << c.name;

    service.store.release();
    const Answer written = writer.get();
    EXPECT_EQ(written.code, c.writer.reply.code) << c.name << ", the writer: " << written.mesg;
    EXPECT_EQ(written.mesg, c.writer.reply.mesg) << c.name << ", the writer";
    const Answer first = stalled.get();
    EXPECT_EQ(first.code, c.stalled.reply.code) << c.name << ", the stalled request: " << first.mesg;
    EXPECT_EQ(first.mesg, c.stalled.reply.mesg) << c.name << ", the stalled request";
    c.check(c.name);
  }
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
