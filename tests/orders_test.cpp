// A base station's way through the real binary, from its catalogue entry to the network that
// received it: SKUs, plans, serials, stock-in, a KestID, a shipping order from a workbook and its
// receipt, the scheduler's registration of the device, and the product detail that tells it all.
// Only the account (by -init), the scheduler's registry row and the whole-device model (which the
// operator enters in the database) are written here directly; everything else goes through the
// service's APIs as its clients call them.
#include "tests/fakes/scheduler.h"
#include "tests/harness/trov_process.h"

#include "kestlib/s3.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/encoding/hex.h"
#include "platform/httpc/url.h"
#include "platform/xlsx/testing/fixtures.h"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Fields = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

constexpr std::uint64_t kAdmin = 13900000001;
constexpr const char* kPassword = "Chain-Secret-9";
constexpr const char* kFeedToken = "feed-token";  // what the scheduler presents to the feed
constexpr const char* kNetwork = "A:farm";
constexpr const char* kTitle = "农场";

std::string s3Endpoint() {
  const char* addr = std::getenv("TROV_S3_ADDR");
  const char* port = std::getenv("TROV_S3_PORT");
  return fmt::format("http://{}:{}", addr && *addr ? addr : "127.0.0.2", port && *port ? port : "4568");
}

// A text as it stands, anything else as JSON text.
std::string str(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : bj::serialize(v); }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes of a workbook of one sheet `sheet` whose rows hold texts ("" leaves a cell out).
std::string workbook(const std::string& sheet, const std::vector<std::vector<std::string>>& rows) {
  platform::xlsx::testing::TempDir dir;
  const fs::path path = dir / "book.xlsx";
  platform::xlsx::testing::Writer book(path);
  book.sheet(sheet);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      if (!rows[r][c].empty()) book.text(static_cast<int>(r), static_cast<int>(c), rows[r][c]);
    }
  }
  book.close();
  return slurp(path);
}

// The calls of one signed-in client of the service.
class Client {
 public:
  struct Reply {
    int code = -1;
    bj::value data;
    std::string mesg;
    std::string body;
  };

  explicit Client(const bb::TrovProcess& trov) : trov_(trov) {}
  void signIn(const std::string& token) { token_ = token; }
  const std::string& token() const { return token_; }

  // A GET of `route` with `fields` in its query, signed in when a token is at hand.
  Reply get(const std::string& route, Fields fields = {}) const {
    if (!token_.empty()) fields.emplace_back("t", token_);
    return parse(trov_.get(route + "?" + form(fields)));
  }
  // A POST of `fields` as a URL-encoded form.
  Reply post(const std::string& route, Fields fields) const {
    fields.emplace_back("t", token_);
    platform::httpc::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    return parse(trov_.call("POST", route, form(fields), headers));
  }
  // Puts `bytes` into the upload store as `name`, in one chunk of "/api/upload".
  Reply upload(const std::string& name, const std::string& bytes) const {
    platform::httpc::Headers headers;
    headers.add("Content-Type", "application/octet-stream");
    const std::string md5 = platform::encoding::hexEncode(platform::crypto::md5(bytes));
    return parse(trov_.call("POST",
                            "/api/upload?" + form({{"t", token_}, {"name", name}, {"size", std::to_string(bytes.size())},
                                                   {"md5", md5}}),
                            bytes, headers));
  }

  static std::string form(const Fields& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
      out += (out.empty() ? "" : "&") + platform::httpc::escape(name) + "=" + platform::httpc::escape(value);
    }
    return out;
  }

 private:
  static Reply parse(const platform::httpc::Response& r) {
    Reply reply{.body = r.body};
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("code")) return reply;
    reply.code = v.at("code").to_number<int>();
    reply.data = v.at("data");
    reply.mesg = str(v.at("mesg"));
    return reply;
  }

  const bb::TrovProcess& trov_;
  std::string token_;
};

// One SKU of the catalogue, with the BOM rows its workbook lists below the header.
struct Product {
  std::string cls;
  std::string material;
  std::string model;
  int hver = 0;
  int sver = 0;
  std::vector<std::vector<std::string>> parts;  // {material, tag}
};

TEST(ShippingChain, AStationFromItsPlanToTheNetworkThatReceivedIt) {
  // The object store: a bucket of this run's own, so that no other run's objects under the same
  // keys (orders and plans are numbered from 1 in every fresh database) meet this one's key.
  const std::string bucket = "chain" + platform::encoding::hexEncode(platform::crypto::randomBytes(8));
  ASSERT_EQ(platform::httpc::call("PUT", s3Endpoint() + "/" + bucket, 30s).status, 200);
  const std::string cryptKey = platform::crypto::randomBytes(16);
  trov::fakes::FakeScheduler sched;
  sched.acceptToken(kFeedToken);

  bb::TrovProcess trov(
      bb::Config()
          .set("s3_store", fmt::format("{{key: S3RVER, secret: S3RVER, end_point: '{}', region: us-east-1, bucket: {}, "
                                       "crypt_key: {}}}",
                                       s3Endpoint(), bucket, platform::encoding::hexEncode(cryptKey)))
          .set("kest_alloc", "{station: [[5000, 5999]]}"));
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  sched.writeRow(db);
  db.Exec("INSERT INTO def_prod (code,bom_class,prod) VALUES (100,'ST-01','station')");

  // The administrator, created as an operator does, signs in with its password.
  bb::Outcome init =
      bb::run(trov.dir(), {"-conf", "trov.yaml", "-init", fmt::format("管理员:{}:{}", kAdmin, kPassword)});
  ASSERT_EQ(init.status, 0) << init.err;
  Client admin(trov);
  {
    Client::Reply login = admin.get("/api/login", {{"user", std::to_string(kAdmin)}, {"pass", kPassword}});
    ASSERT_EQ(login.code, 200) << login.body;
    admin.signIn(str(login.data.at("token")));
  }
  auto ok = [](const Client::Reply& r, const std::string& what) {
    EXPECT_EQ(r.code, 200) << what << ": " << r.body;
    return r.code == 200;
  };

  // The network on the scheduler, the administrator's grant of it, and the scheduler's poll of
  // its configuration, which files the token it will be called with.
  sched.setLoginToken(admin.token(), "network-token");
  ASSERT_TRUE(ok(admin.post("/api/cfg/net", {{"name", kNetwork}, {"title", kTitle}, {"ident", sched.ident()}}), "network"));
  ASSERT_TRUE(ok(admin.post("/api/cfg/cli", {{"net", kNetwork}}), "grant"));
  auto poll = bj::parse(trov.get(fmt::format("/api/syscfg/{}/new_device?token={}", sched.ident(), kFeedToken)).body);
  ASSERT_EQ(poll.at("code"), 200) << poll;
  auto checked = sched.requests("/api/auth");
  ASSERT_FALSE(checked.empty()) << "the service confirms the token with the scheduler";
  EXPECT_EQ(checked.back().arg("t"), kFeedToken);

  // The catalogue: the station's two boards as part SKUs, then the station whose BOM names them.
  const std::vector<Product> products = {
      {"ptt", "100000021", "PT-01", 1, 2, {}},
      {"rdt", "100000022", "RD-01", 1, 3, {}},
      {"station", "100000020", "ST-01", 0, 0, {{"100000021", "ptt"}, {"100000022", "rdt"}}},
  };
  std::map<std::string, std::string> serials;  // class -> the first serial of its plan
  std::int64_t stationPlan = 0;
  for (const Product& p : products) {
    SCOPED_TRACE(p.cls);
    std::vector<std::vector<std::string>> rows = {{"物料编码", "部件标识"}};
    rows.insert(rows.end(), p.parts.begin(), p.parts.end());
    const std::string bom = "bom-" + p.material + ".xlsx";
    ASSERT_TRUE(ok(admin.upload(bom, workbook("BOM" + p.material, rows)), "upload"));
    ASSERT_TRUE(ok(admin.post("/api/mfg/model", {{"class", p.cls},
                                                 {"material", p.material},
                                                 {"model", p.model},
                                                 {"edition", "V1"},
                                                 {"hver", std::to_string(p.hver)},
                                                 {"sver", std::to_string(p.sver)},
                                                 {"bom", "up:" + bom}}),
                   "sku"));

    // A plan of two, started; its serials come as the label list.
    ASSERT_TRUE(ok(admin.post("/api/mfg/produce", {{"material", p.material}, {"plan", "2"}, {"bom", "up:" + bom}}), "plan"));
    Client::Reply plans = admin.get("/api/mfg/produce", {{"material", p.material}});
    ASSERT_TRUE(ok(plans, "plans"));
    ASSERT_EQ(plans.data.at("total"), 1) << plans.body;
    const std::int64_t plan = plans.data.at("list").at(0).at("id").to_number<std::int64_t>();
    ASSERT_TRUE(ok(admin.post("/api/mfg/produce", {{"id", std::to_string(plan)}, {"status", "1"}}), "start"));
    auto list = trov.get("/api/mfg/serial?" + Client::form({{"t", admin.token()}, {"id", std::to_string(plan)}}));
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.headers.get("Content-Type"), "text/csv");
    std::vector<std::string> lines;
    std::istringstream text(list.body);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u) << list.body;
    EXPECT_TRUE(lines[0].ends_with("-1") && lines[1].ends_with("-2")) << list.body;
    serials[p.cls] = lines[0];
    if (p.cls == "station") stationPlan = plan;
  }
  const std::string station = serials["station"];

  // Stock-in: the boards, then the station fitted with them and with its test report; the
  // station gets its KestID.
  ASSERT_TRUE(ok(admin.post("/api/mfg/stock", {{"serial", serials["ptt"]}}), "ptt in"));
  ASSERT_TRUE(ok(admin.post("/api/mfg/stock", {{"serial", serials["rdt"]}}), "rdt in"));
  const std::string report = "station test passed";
  ASSERT_TRUE(ok(admin.upload("report.txt", report), "report"));
  ASSERT_TRUE(ok(admin.post("/api/mfg/stock", {{"serial", station},
                                               {"parts", serials["ptt"] + "," + serials["rdt"]},
                                               {"report", "report.txt"}}),
                 "station in"));
  Client::Reply registered = admin.post("/api/kestid", {{"type", "station"}, {"serial", station}});
  ASSERT_TRUE(ok(registered, "kestid"));
  EXPECT_EQ(registered.data, 5000) << "the first number of the station's range";
  const std::string kestid = str(registered.data);

  // The form of a shipping order: the granted network and the warehouse, the couriers, and the
  // template the operator placed in the object store, offered under "/dl/".
  const std::string tmpl = workbook("Sheet1", {{"SN"}});
  {
    platform::xlsx::testing::TempDir dir;
    std::ofstream(dir / "template.xlsx", std::ios::binary) << tmpl;
    kestlib::SetCryptKey(cryptKey);
    auto s3 = kestlib::S3("S3RVER", "S3RVER", s3Endpoint(), "us-east-1");
    ASSERT_FALSE(s3->Upload((dir / "template.xlsx").string(), bucket, "order/发货订单模板.xlsx"));
  }
  Client::Reply orderForm = admin.get("/api/ui/order");
  ASSERT_TRUE(ok(orderForm, "form"));
  EXPECT_EQ(orderForm.data.at("clients"), bj::parse(R"([{"name": "A:farm", "title": "农场"},
                                                       {"name": "plovermast", "title": "澜岳仓库"}])"));
  ASSERT_FALSE(orderForm.data.at("couriers").as_array().empty()) << orderForm.body;
  const std::string courier = str(orderForm.data.at("couriers").at(0).at("id"));
  const std::string link = str(orderForm.data.at("template"));
  ASSERT_EQ(link, "/dl/发货订单模板.xlsx");
  auto served = trov.get("/dl/" + platform::httpc::escape("发货订单模板.xlsx"));
  EXPECT_EQ(served.status, 200);
  EXPECT_TRUE(served.body == tmpl) << "the template as placed";

  // The order from a workbook in the template's form, then its receipt by the network.
  const std::string shipBook = workbook("Sheet1", {{"SN"}, {station}});
  ASSERT_TRUE(ok(admin.upload("ship.xlsx", shipBook), "order file"));
  Client::Reply created =
      admin.post("/api/ui/order", {{"client", kNetwork}, {"file", "ship.xlsx"}, {"courier", courier}, {"waybill", "SF100"}});
  ASSERT_TRUE(ok(created, "order"));
  Client::Reply orders = admin.get("/api/ui/orders");
  ASSERT_TRUE(ok(orders, "orders"));
  ASSERT_EQ(orders.data.at("total"), 1) << orders.body;
  const bj::value& row = orders.data.at("list").at(0);
  const std::string id = str(row.at("id"));
  EXPECT_EQ(created.mesg, "订单'" + id + "'已创建");
  EXPECT_EQ(row.at("client_cn"), kTitle);
  EXPECT_EQ(row.at("status_cn"), "发货中");
  EXPECT_EQ(row.at("device_cnt"), "基站(1)");
  Client::Reply received = admin.post("/api/ui/order", {{"id", id}, {"status", "2"}});
  ASSERT_TRUE(ok(received, "receipt"));
  EXPECT_EQ(received.mesg, "订单'" + id + "'已更新");
  // The received order as the form shows it; the uploaded workbook is removed first, so that
  // what "/dl/" serves is the copy fetched back from the object store.
  fs::remove(trov.store() / "ship.xlsx");
  Client::Reply shown = admin.get("/api/ui/order", {{"id", id}});
  ASSERT_TRUE(ok(shown, "order form"));
  const bj::value& order = shown.data.at("order");
  EXPECT_EQ(order.at("status_cn"), "已收货");
  EXPECT_EQ(order.at("client_cn"), kTitle);
  EXPECT_EQ(order.at("waybill"), "SF100");
  EXPECT_EQ(order.at("download"), "/dl/ship.xlsx");
  EXPECT_TRUE(trov.get("/dl/ship.xlsx").body == shipBook) << "the workbook as uploaded";
  ASSERT_EQ(order.at("items").as_array().size(), 1u) << shown.body;
  EXPECT_EQ(str(order.at("items").at(0).at("serial")), station);
  EXPECT_EQ(order.at("items").at(0).at("tlabel"), "基站");

  // The receipt's task registers the station with the network's scheduler, with the token that
  // scheduler presented to the feed.
  std::vector<trov::fakes::Recorded> posted;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    for (const auto& r : sched.requests("/api/device")) {
      if (r.method == "POST") posted.push_back(r);
    }
    if (!posted.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(posted.size(), 1u) << trov.log();
  EXPECT_EQ(posted[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posted[0].field("t"), kFeedToken);
  EXPECT_EQ(posted[0].field("network"), kNetwork);
  EXPECT_EQ(posted[0].field("kestid"), kestid);
  EXPECT_EQ(posted[0].field("props"), "type:station,serial:" + station);
  EXPECT_EQ(posted[0].rawQuery, "") << "the token travels in the body only";
  EXPECT_NE(trov.logWith("Create success kestid").find("Create success kestid [" + kestid + "]"), std::string::npos);

  // The product detail: the station's plan, its report (fetched back from the object store, the
  // uploaded copy removed first), its owner by the network's title, and its trail.
  fs::remove(trov.store() / "report.txt");
  Client::Reply found = admin.get("/api/ui/produce", {{"serial", station}});
  ASSERT_TRUE(ok(found, "product list"));
  ASSERT_EQ(found.data.at("total"), 1) << found.body;
  EXPECT_EQ(found.data.at("list").at(0).at("attribute"), kTitle);
  Client::Reply detail = admin.get("/api/ui/produce", {{"id", str(found.data.at("list").at(0).at("id"))}});
  ASSERT_TRUE(ok(detail, "detail"));
  EXPECT_EQ(str(detail.data.at("serial")), station);
  EXPECT_EQ(detail.data.at("name"), "基站");
  EXPECT_EQ(detail.data.at("attribute"), kTitle);
  EXPECT_EQ(detail.data.at("plan"), stationPlan);
  EXPECT_EQ(detail.data.at("material"), "100000020");
  ASSERT_EQ(detail.data.at("bom").as_array().size(), 1u) << detail.body;
  EXPECT_EQ(detail.data.at("bom").at(0).at("file"), "bom-100000020.xlsx") << "the plan's BOM as stored";
  ASSERT_EQ(detail.data.at("report").as_array().size(), 1u) << detail.body;
  EXPECT_EQ(detail.data.at("report").at(0).at("download"), "/dl/report.txt");
  EXPECT_EQ(trov.get("/dl/report.txt").body, report) << "the report as stocked in";
  std::vector<std::string> trail;
  for (const auto& record : detail.data.at("records").as_array()) {
    trail.push_back(str(record.at("operate")) + " " + str(record.as_object().contains("memo") ? record.at("memo") : ""));
    EXPECT_EQ(record.at("creator"), "管理员") << record;
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"入库 ", "发货 发货到农场", "收货 农场已收货"})) << detail.body;

  // The boards are fitted into the station: the product list leaves fitted parts out.
  for (const char* part : {"ptt", "rdt"}) {
    Client::Reply board = admin.get("/api/ui/produce", {{"serial", serials[part]}});
    ASSERT_TRUE(ok(board, part));
    EXPECT_EQ(board.data.at("total"), 0) << part << ": a fitted part is not listed";
  }
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
