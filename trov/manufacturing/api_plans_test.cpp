// Plans, serial lists, stock-in and the product query over real HTTP on loopback with real
// sessions, on the private server.
#include "trov/manufacturing/api_test_support.h"
#include "trov/manufacturing/mfg_plan.h"
#include "trov/manufacturing/sku.h"

#include "trov/conf.h"
#include "trov/row_turns_test_support.h"

#include "kestlib/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

namespace trov {
namespace {

using kestlib::RoleAdmin;
using kestlib::RoleCustomer;
using kestlib::RoleManager;
using kestlib::RoleProduction;

// Exercises plans, serial lists, stock-in and the product list over HTTP, with rows written
// straight into the tables where a test needs a state that the API would take several calls to
// reach. Production registers the four routes and offers helpers that insert plans and items and
// read back items and records. Stock builds on it with a fixed inventory whose rows each stand for
// one situation. Tests check the answer first and then the rows, since a refused request must
// leave the tables as they were. Several tests hold a row turn or run two requests at once to
// check how writers wait for each other.
class Production : public trov_test::CatalogueApis {
 protected:
  static void SetUpTestSuite() {
    CatalogueApis::SetUpTestSuite();
    initApiMfgProduce({&server_->router()});
    initApiMfgSerial({&server_->router()});
    initApiMfgStock({&server_->router()});
    initApiProduce({&server_->router()});
  }
  void SetUp() override {
    CatalogueApis::SetUp();
    cfg.Upload.Store = store_.path().string();
    cfg.Dnload = "http://files.example";
  }
  // A plan row of `cls` made from the SKU `sku` (0: none).
  static std::int64_t plan(const std::string& cls, int status, const std::string& model, const std::string& batch,
                           int quantity = 3, std::int64_t sku = 0) {
    // The quantity goes into the column plan, and the returned id is what requests and items refer
    // to. Pending plans are written with empty model and batch, as these tests expect of a plan
    // that was not started.
    return rowkit::InsertRow(*db, "mfg_plan",
                             {{"sku", sku}, {"class", cls}, {"plan", quantity}, {"status", status}, {"model", model},
                              {"batch", batch}, {"creator", "c0ffee"}});
  }
  // Inserts an inventory row past the API, so status and ref can be combined freely. The fixed
  // default for created keeps listings independent of the clock; plan 0 links the item to no plan.
  static std::int64_t item(const std::string& serial, const std::string& cls, int status, const std::string& ref,
                           std::int64_t plan = 0, const char* created = "2024-03-05 08:07:09") {
    return rowkit::InsertRow(*db, "inventory",
                             {{"serial", serial}, {"class", cls}, {"plan", plan}, {"status", status}, {"ref", ref},
                              {"created", created}});
  }
  struct Item {
    // Stays at -1 when the serial has no row, which tells a missing item from one with status 0.
    int status = -1;
    std::string ref;
  };
  static Item row(const std::string& serial) {
    Item i;
    rowkit::Scan(db->QueryRow("SELECT status,ref FROM inventory WHERE serial=?", serial), i.status, i.ref);
    return i;
  }
  // Every record as "serial operate memo", in order.
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const auto& r : rowkit::FetchRows(db->Query("SELECT serial,operate,memo,creator FROM records ORDER BY id"))) {
      // An empty memo leaves a trailing space, so a stock-in record reads as serial, operation and
      // a space in the expected lists.
      out.push_back(r.Str("serial") + " " + r.Str("operate") + " " + r.Str("memo"));
    }
    return out;
  }
  platform::xlsx::testing::TempDir store_;
};

TEST_F(Production, PlanRequestsRightsMethodsAndRefusals) {
  const std::string production = token(RoleProduction, 13800000001);
  const std::string customer = token(RoleCustomer, 13800000002);
  const std::string orphan = token(RoleManager, 13800000003);
  // The session outlives the account: the token still passes the right check, and the save is then
  // refused with 403 because it finds no client row.
  db->Exec("DELETE FROM client WHERE login=13800000003");  // logged in, then the account went
  trov_test::prod(13, "MB-01", "vuod");
  const std::int64_t sku = trov_test::sku("vuod", 13, "100000013", std::nullopt);
  const std::int64_t pending = plan("vuod", 0, "", "", 3, sku);
  const std::int64_t producing = plan("vuod", 1, "13-0", "2381", 3, sku);
  struct Case {
    const char* name;
    const char* method;
    std::string params;  // the token is appended
    const std::string* t;
    int status;
    int code;  // 0: the plain 405
    std::string mesg;
  };
  const std::string p = std::to_string(pending), q = std::to_string(producing);
  // The cases build on two plans, p pending and q producing. An edit without status falls back to
  // 3 and is refused in both states, although 3 is a valid filter for GET. A delete without id
  // looks for plan 0. No case changes a row, so their order does not matter.
  const Case cases[] = {
      {"customer", "GET", "", &customer, 200, 403, "您没有生产计划权限"},
      {"rights before the method", "PUT", "", &customer, 200, 403, "您没有生产计划权限"},
      {"PUT", "PUT", "", &production, 405, 0, ""},
      {"quantity 0", "POST", "material=100000013&plan=0&", &production, 200, 400, "调用参数错误"},
      {"quantity 10001", "POST", "material=100000013&plan=10001&", &production, 200, 400, "调用参数错误"},
      {"status 4", "GET", "status=4&", &production, 200, 400, "调用参数错误"},
      {"quantity read on POST only", "GET", "plan=0&", &production, 200, 200, "OK"},
      {"new without quantity", "POST", "material=100000013&", &production, 200, 400, "计划生产数量'plan'必须大于0"},
      {"edit with the default status", "POST", "id=" + p + "&plan=4&", &production, 200, 400, "状态'3'非法"},
      {"producing, default status", "POST", "id=" + q + "&", &production, 200, 400, "状态'3'非法"},
      {"no account", "POST", "id=" + p + "&status=1&", &orphan, 200, 403, "'13800000003'账号不存在"},
      {"no account, new", "POST", "material=100000013&plan=4&", &orphan, 200, 403, "'13800000003'账号不存在"},
      {"delete of a producing plan", "DELETE", "id=" + q + "&", &production, 200, 403,
       "生产计划单'" + q + "'不可删除"},
      {"delete without id", "DELETE", "", &production, 200, 404, "生产计划单'0'不存在"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, "/api/mfg/produce?" + c.params + "t=" + *c.t);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.code == 0) {
      EXPECT_EQ(r.body, "method not allowed\n") << c.name;
      continue;
    }
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  // The pending plan can go, while the producing one was refused above; the count of 1 below is
  // that plan.
  Reply r = call("DELETE", "/api/mfg/produce?id=" + p + "&t=" + production);
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_TRUE(r.data().is_null());
  EXPECT_EQ(r.mesg(), "");
  EXPECT_EQ(trov_test::rowCount("mfg_plan"), 1);

  // A serial needs a model, a batch and a sequence. 13-0 has too few fields and gives a null list,
  // while x-13-0-2381-2 can be split but names no plan's model and gives an empty array.
  r = call("GET", "/api/mfg/produce?serial=13-0&t=" + production);
  EXPECT_EQ(r.data().at("total"), 0);
  EXPECT_TRUE(r.data().at("list").is_null());
  r = call("GET", "/api/mfg/produce?serial=x-13-0-2381-2&t=" + production);
  EXPECT_EQ(r.data().at("total"), 0);
  EXPECT_EQ(r.data().at("list"), boost::json::array());
  // Ending a producing plan takes status 2 and needs no quantity.
  r = call("POST", "/api/mfg/produce?id=" + q + "&status=2&memo=done&t=" + production);
  EXPECT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), "OK");
}

TEST_F(Production, SerialLists) {
  const std::string production = token(RoleProduction, 13800000001);
  const std::string customer = token(RoleCustomer, 13800000002);
  // The dash inside M-X shows that the model goes into the serial as it stands.
  const std::int64_t producing = plan("camera", 1, "M-X", "2413");
  const std::int64_t done = plan("camera", 2, "M", "23A1", 2);
  const std::int64_t pending = plan("camera", 0, "", "");
  // A started plan of quantity 0: found by the query, so the answer is an empty file and not a
  // 404.
  const std::int64_t empty = plan("camera", 1, "E", "2381", 0);
  // A customer may fetch the list, though the same role is refused by the plan API.
  Reply r = call("GET", "/api/mfg/serial?id=" + std::to_string(producing) + "&t=" + customer);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "M-X-2413-1\nM-X-2413-2\nM-X-2413-3\n");
  // Asks the server directly to see the response headers.
  auto raw = server_->call("GET", "/api/mfg/serial?id=" + std::to_string(producing) + "&t=" + customer);
  EXPECT_EQ(raw.headers.get("Content-Type"), "text/csv");
  EXPECT_EQ(raw.headers.get("Content-Disposition"), "attachment");
  EXPECT_EQ(call("GET", "/api/mfg/serial?id=" + std::to_string(done) + "&t=" + production).body, "M-23A1-1\nM-23A1-2\n");
  r = call("GET", "/api/mfg/serial?id=" + std::to_string(empty) + "&t=" + production);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  struct Case {
    std::string query;
    std::string mesg;
  };
  // Pending, unknown and missing ids share one message; a missing id is read as 0.
  const Case cases[] = {{"id=" + std::to_string(pending) + "&", "生产单'" + std::to_string(pending) + "'不存在或未开始生产"},
                        {"id=99999&", "生产单'99999'不存在或未开始生产"},
                        {"", "生产单'0'不存在或未开始生产"}};
  for (const Case& c : cases) {
    r = call("GET", "/api/mfg/serial?" + c.query + "t=" + production);
    EXPECT_EQ(r.code(), 404) << c.query;
    EXPECT_EQ(r.mesg(), c.mesg) << c.query;
  }
  r = call("POST", "/api/mfg/serial?id=" + std::to_string(producing) + "&t=" + production);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
  EXPECT_EQ(call("GET", "/api/mfg/serial?id=1&t=nonsense").code(), 401);
}

// Each writer of plans and SKUs waits for the turns of the rows it locks, which those whose
// transactions store documents take too: the plan's, the SKU's by its whole material (named by a
// prefix or not), the first plan's of an SKU that its save or delete locks with it.
TEST_F(Production, PlanAndSkuWritersWaitForTheTurnsOfTheirRows) {
  trov_test::useObjectStore();
  const std::string t = token(RoleProduction);
  trov_test::prod(13, "MB-01", "vuod");
  const std::int64_t board = trov_test::sku("vuod", 13, "100000013", std::nullopt);
  // A material that is not nine digits can be stored past the API, and its delete must wait for
  // the turn just the same.
  trov_test::sku("vuod", 13, "LEGACY-1", std::nullopt);
  // Inserted before the other plans of the board, so it is the first plan of that SKU, the one a
  // save or delete locks along with it.
  const std::int64_t producing = plan("vuod", 1, "13-0", "2381", 3, board);
  const std::int64_t pending = plan("vuod", 0, "", "", 3, board);
  const std::int64_t toStart = plan("vuod", 0, "", "", 3, board);
  // The workbook that the save below names as up:board.xlsx. It has a heading row and no parts.
  trov_test::bomWorkbook((store_ / "board.xlsx").string(), {{"BOM100000013", {{"物料编码", "部件标识"}}}});
  using Answer = std::pair<int, std::string>;
  const auto http = [&](const char* method, const std::string& query) {
    Reply r = call(method, "/api/mfg/produce?" + query + "&t=" + t);
    return Answer{r.code(), r.mesg()};
  };
  // Runs a save or delete of an SKU in this process, because the suite does not register the model
  // route. A refusal arrives as a thrown HttpReply and is turned into the same pair of code and
  // message that http gives; a normal return counts as 200 with OK.
  const auto direct = [](const std::function<void()>& work) {
    try {
      work();
      return Answer{200, "OK"};
    } catch (const kestlib::HttpReply& reply) {
      return Answer{reply.Code, reply.Mesg};
    } catch (const std::exception& e) {
      return Answer{500, e.what()};
    }
  };
  // The key names the turn that is held while request runs, and answer is what the request must
  // give once it gets through.
  struct Case {
    const char* name;
    std::string key;
    std::function<Answer()> request;
    Answer answer;
  } cases[] = {
      {"a plan's end", planKey(producing), [&] { return http("POST", fmt::format("id={}&status=2&memo=done", producing)); },
       {200, "OK"}},
      {"a pending plan's delete", planKey(pending), [&] { return http("DELETE", fmt::format("id={}", pending)); }, {200, ""}},
      {"a start while another start is under way", planStartsKey(),
       [&] { return http("POST", fmt::format("id={}&status=1", toStart)); }, {200, "OK"}},
      {"a new plan of a material prefix", skuKey("100000013"), [&] { return http("POST", "material=10000001&plan=4"); },
       {200, "OK"}},
      {"a save of an SKU in production", planKey(producing),
       [&] {
         return direct([&] {
           SKU{.Class = "vuod", .Material = "100000013", .Model = "MB-01", .Edition = "100000013", .Memo = "在产",
               .BOM = "up:board.xlsx", .ID = board}
               .Persist(13800000000);
         });
       },
       {200, "OK"}},
      {"a delete of a material that is no number", skuKey("legacy-1"),
       [&] { return direct([] { SKU{.Material = "LEGACY-1"}.Delete(); }); }, {200, "OK"}},
  };
  // The cases run in order on the same rows. By the time the SKU is saved, its first plan has been
  // ended, yet it is still the plan whose turn the save needs. The prefix 10000001 must wait for
  // the turn of the whole material 100000013, and legacy-1 for LEGACY-1 shows that letter case
  // does not change a key.
  for (const Case& c : cases) {
    const Answer a = trov_test::whileTurnHeld(c.name, c.key, c.request);
    EXPECT_EQ(a, c.answer) << c.name;
  }
  // These counts show that the requests did their work after waiting and were not merely answered.
  EXPECT_EQ(trov_test::rowCount("mfg_plan WHERE status=2"), 1);
  EXPECT_EQ(trov_test::rowCount(fmt::format("mfg_plan WHERE id={} AND status=1", toStart)), 1);
  EXPECT_EQ(trov_test::rowCount("mfg_plan"), 3);  // the pending one went, a new one came
  EXPECT_EQ(trov_test::rowCount("sku WHERE memo='在产'"), 1);
  // The board is left; LEGACY-1 was deleted by the last case.
  EXPECT_EQ(trov_test::rowCount("sku"), 1);
}

// The catalogue and inventory of the stock-in tests: a camera needs a main board (vuod) and a
// communication board (ruod); a sensor base station (dunmoor) needs nothing.
class Stock : public Production {
 protected:
  // Serials here are read from the right: C-1-2381-9 is model C-1, batch 2381, sequence 9, so the
  // model may hold dashes. Rows with the reference plovermast are in the warehouse. Tests rely on
  // these exact serials and on their status, so changing a row here affects several of them.
  void SetUp() override {
    Production::SetUp();
    t_ = token(RoleProduction);
    camera_ = plan("camera", 1, "C-1", "2381", 3);
    vuod_ = plan("vuod", 1, "13-21", "2381");
    ruod_ = plan("ruod", 1, "14-13", "2381");
    dunmoor_ = plan("dunmoor", 2, "D-1", "2381", 1);
    plan("vuod", 0, "", "");  // pending: no model, no batch
    plan("ghost", 1, "G-1", "2381");  // a class without a hardware type
    // Sequence 9 lies beyond the planned 3, which keeps it apart from the cameras that tests stock
    // in as 1, 2 and 3. Its id is the owner reference of the fitted board below.
    device_ = item("C-1-2381-9", "camera", 0, "plovermast", camera_);
    item("13-21-2381-1", "vuod", 0, "plovermast", vuod_);
    item("13-21-2381-2", "vuod", 1, std::to_string(device_), vuod_);  // fitted into the device
    item("13-21-2381-3", "vuod", 2, "B:7", vuod_);                   // shipped
    item("13-21-2381-4", "vuod", 0, "plovermast", vuod_);
    item("14-13-2381-1", "ruod", 0, "plovermast", ruod_);
    item("14-13-2381-2", "ruod", 3, "plovermast", ruod_);  // scrapped
    item("14-13-2381-3", "ruod", 0, "12abc", ruod_);       // an owner text that is no id
    item("D-1-2381-5", "dunmoor", 0, "plovermast", dunmoor_);
  }
  Reply stock(const std::string& form) {
    // The token goes last, and an empty form must not begin with a stray separator.
    return post("/api/mfg/stock", form + (form.empty() ? "" : "&") + "t=" + t_);
  }
  std::string t_;
  std::int64_t camera_ = 0, vuod_ = 0, ruod_ = 0, dunmoor_ = 0, device_ = 0;
};

TEST_F(Stock, RefusalsWriteNothing) {
  std::ofstream(store_ / "report.pdf") << "report";
  // A folder exists under its name in the store but does not count as an uploaded report.
  std::filesystem::create_directory(store_ / "folder");
  struct Case {
    const char* name;
    std::string form;
    int code;
    std::string mesg;
  };
  // The report is checked before any row is read, so X-1 with a missing report gives 404 and not
  // 422. Parts are looked up together first, which is why the unknown serial nope answers before
  // classes are compared. After that the first unsuitable part in posted order decides, and a
  // missing class, 424, is noticed last.
  const Case cases[] = {
      {"no serial", "parts=13-21-2381-1", 400, "调用参数错误"},
      {"a report never uploaded", "serial=D-1-2381-1&report=never.pdf", 404, "检测报告'report'不存在（未上传？）"},
      {"a report path", "serial=D-1-2381-1&report=../report.pdf", 404, "检测报告'report'不存在（未上传？）"},
      {"a report folder", "serial=D-1-2381-1&report=folder", 404, "检测报告'report'不存在（未上传？）"},
      {"the report first", "serial=X-1&report=never.pdf", 404, "检测报告'report'不存在（未上传？）"},
      {"no plan", "serial=X-1-2381-1", 422, "无法识别序列号'X-1-2381-1'"},
      {"no dash", "serial=C1", 422, "无法识别序列号'C1'"},
      {"two fields", "serial=2381-1", 422, "无法识别序列号'2381-1'"},
      {"the pending plan's empty model and batch", "serial=--1", 422, "无法识别序列号'--1'"},
      {"a missing part", "serial=C-1-2381-1&parts=13-21-2381-1", 424, "部件'ruod'的序列号未提供"},
      {"a part not in stock", "serial=C-1-2381-1&parts=13-21-2381-1,nope,14-13-2381-1", 404, "部件'nope'未入库"},
      {"a part not needed", "serial=C-1-2381-1&parts=D-1-2381-5,13-21-2381-1,14-13-2381-1", 422,
       "部件'D-1-2381-5'不是该产品所需"},
      {"a part of another device", "serial=C-1-2381-1&parts=14-13-2381-1,13-21-2381-2", 400,
       "部件'13-21-2381-2'已被其设备使用"},
      {"posted order decides", "serial=C-1-2381-1&parts=13-21-2381-2,D-1-2381-5", 400, "部件'13-21-2381-2'已被其设备使用"},
      {"a class without a type", "serial=G-1-2381-1", 400, "无效的设备类型"},
  };
  // Taken once before the loop, so a row left by any case would also fail the cases after it.
  const std::int64_t items = trov_test::rowCount("inventory");
  for (const Case& c : cases) {
    Reply r = stock(c.form);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
    // Stock-in inserts the item's row before it looks at the parts, so an unchanged count shows
    // that the transaction was rolled back.
    EXPECT_EQ(trov_test::rowCount("inventory"), items) << c.name;
    EXPECT_EQ(trov_test::rowCount("records"), 0) << c.name;
  }
  // This part was posted in several refused requests and must still be free in the warehouse.
  EXPECT_EQ(row("13-21-2381-1").status, 0);
  EXPECT_EQ(row("13-21-2381-1").ref, "plovermast");
}

TEST_F(Stock, StockInFitsPartsAndWritesRecords) {
  // The station needs no parts, so a serial alone is enough and one record is written.
  Reply r = stock("serial=D-1-2381-1");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), "OK");
  EXPECT_EQ(row("D-1-2381-1").status, 0);
  EXPECT_EQ(row("D-1-2381-1").ref, "plovermast");
  EXPECT_THAT(records(), ::testing::ElementsAre("D-1-2381-1 入库 "));

  // A part posted twice counts once; parts shipped, scrapped or with an owner text that is no
  // id are fitted too.
  r = stock("serial=C-1-2381-1&parts=13-21-2381-3,%2014-13-2381-2,13-21-2381-3");
  ASSERT_EQ(r.code(), 200) << r.body;
  // The new camera's id is needed because its parts point to it by that id, written as text in
  // ref.
  std::int64_t camera = 0, plan = 0;
  std::string cls;
  rowkit::Scan(db->QueryRow("SELECT id,plan,class FROM inventory WHERE serial='C-1-2381-1'"), camera, plan, cls);
  EXPECT_EQ(plan, camera_);
  EXPECT_EQ(cls, "camera");
  for (const char* part : {"13-21-2381-3", "14-13-2381-2"}) {
    EXPECT_EQ(row(part).status, 1) << part;
    EXPECT_EQ(row(part).ref, std::to_string(camera)) << part;
  }
  // Of two parts of one class the later is fitted; the other keeps its row.
  r = stock("serial=C-1-2381-2&parts=13-21-2381-1,14-13-2381-3,13-21-2381-4");
  // 14-13-2381-3 was owned by 12abc. That must not be read as the device with id 12, or the part
  // would be refused as already in use.
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(row("13-21-2381-1").status, 0);
  EXPECT_EQ(row("13-21-2381-1").ref, "plovermast");
  EXPECT_EQ(row("13-21-2381-4").status, 1);
  EXPECT_EQ(row("14-13-2381-3").status, 1);
  // Each stock-in writes its own record first and then one for each fitted part. The parts come in
  // the order of their class, ruod before vuod, and not as posted. The replaced board 13-21-2381-1
  // has no record.
  EXPECT_THAT(records(), ::testing::ElementsAre("D-1-2381-1 入库 ", "C-1-2381-1 入库 ",
                                                "14-13-2381-2 装配 装配至 红外相机 C-1-2381-1",
                                                "13-21-2381-3 装配 装配至 红外相机 C-1-2381-1", "C-1-2381-2 入库 ",
                                                "14-13-2381-3 装配 装配至 红外相机 C-1-2381-2",
                                                "13-21-2381-4 装配 装配至 红外相机 C-1-2381-2"));
  // Any row will do without an order, since the requests so far came from the same account. Its
  // ident is the login as 32 hexadecimal digits with leading zeros.
  std::string creator;
  rowkit::Scan(db->QueryRow("SELECT creator FROM records LIMIT 1"), creator);
  EXPECT_EQ(creator, fmt::format("{:032x}", 13800000000));

  // Sequence numbers are not looked at, nor is the plan's status (the station's plan is done).
  for (const char* serial : {"D-1-2381-99999", "D-1-2381-x"}) EXPECT_EQ(stock(std::string("serial=") + serial).code(), 200);
  EXPECT_EQ(stock("serial=D-1-2381-1&status=2").code(), 200);  // now an existing item: its status
  EXPECT_EQ(row("D-1-2381-1").status, 2);
}

// The cases share one item, and its state carries over: it stays fitted until status 3 scraps it,
// then status 2 marks it shipped, and the empty status leaves it there. The owner reference never
// changes. With an existing item the posted parts are not looked up, so the unknown serial nope
// does no harm.
TEST_F(Stock, ExistingItemsTakeOnlyShippedOrScrapped) {
  struct Case {
    std::string extra;
    int status;
    std::string ref;
  };
  const std::string fitted = std::to_string(device_);
  const Case cases[] = {
      {"", 1, fitted},           {"&status=0", 1, fitted},    {"&status=1", 1, fitted},
      {"&status=9", 1, fitted},  {"&status=3", 3, fitted},    {"&status=2&parts=nope", 2, fitted},
      {"&status=", 2, fitted},   // an empty integer counts as 0
  };
  for (const Case& c : cases) {
    Reply r = stock("serial=13-21-2381-2" + c.extra);
    EXPECT_EQ(r.code(), 200) << c.extra << ": " << r.body;
    EXPECT_EQ(row("13-21-2381-2").status, c.status) << c.extra;
    EXPECT_EQ(row("13-21-2381-2").ref, c.ref) << c.extra;
  }
  // Marking an item shipped or scrapped writes no tracking record.
  EXPECT_EQ(trov_test::rowCount("records"), 0);
  // An existing serial is found even when it names no plan.
  item("LOOSE", "vuod", 0, "plovermast");
  EXPECT_EQ(stock("serial=LOOSE&status=3").code(), 200);
  EXPECT_EQ(row("LOOSE").status, 3);
}

// Unlike a plan, a stock-in goes through when the account is gone; its records then have an empty
// creator.
TEST_F(Stock, CreatorMayBeGoneAndGetIsNotServed) {
  const std::string orphan = token(RoleProduction, 13900000000);
  db->Exec("DELETE FROM client WHERE login=13900000000");
  Reply r = post("/api/mfg/stock", "serial=D-1-2381-1&t=" + orphan);
  ASSERT_EQ(r.code(), 200) << r.body;
  // Starts as x, so the empty text expected below must have been read from the row.
  std::string creator = "x";
  rowkit::Scan(db->QueryRow("SELECT creator FROM records"), creator);
  EXPECT_EQ(creator, "");

  // The right is checked before GET is turned down with 501 and PUT with the plain 405, so the
  // customer further down gets 403 for each method.
  EXPECT_EQ(call("GET", "/api/mfg/stock?serial=x&t=" + t_).code(), 501);
  EXPECT_EQ(call("GET", "/api/mfg/stock?serial=x&t=" + t_).mesg(), "TODO");
  EXPECT_EQ(call("PUT", "/api/mfg/stock?serial=x&t=" + t_).status, 405);
  const std::string customer = token(RoleCustomer, 13700000000);
  for (const char* method : {"GET", "POST", "PUT"}) {
    r = call(method, "/api/mfg/stock?serial=x&t=" + customer);
    EXPECT_EQ(r.code(), 403) << method;
    EXPECT_EQ(r.mesg(), "您没有生产计划权限") << method;
  }
}

// Each camera brings its own ruod board, so the shared vuod board is the only thing they compete
// for. Either request may win, and the other must find the part fitted and be refused.
TEST_F(Stock, TwoStockInsSharingAPartFitItOnce) {
  const std::string shared = "13-21-2381-1";
  std::vector<Reply> replies(2);
  {
    // Each thread writes its own element of a vector that already has its size. A jthread joins
    // when it is destroyed, so both replies are complete once the block ends.
    std::jthread a([&] { replies[0] = stock("serial=C-1-2381-1&parts=14-13-2381-1," + shared); });
    std::jthread b([&] { replies[1] = stock("serial=C-1-2381-2&parts=14-13-2381-3," + shared); });
  }
  std::vector<int> codes{replies[0].code(), replies[1].code()};
  EXPECT_THAT(codes, ::testing::UnorderedElementsAre(200, 400)) << replies[0].body << replies[1].body;
  for (const Reply& r : replies) {
    if (r.code() == 400) {
      EXPECT_EQ(r.mesg(), "部件'" + shared + "'已被其设备使用");
    }
  }
  std::int64_t devices = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM inventory WHERE class='camera'"), devices);
  // The loser had inserted its camera before it reached the shared part, and the rollback must
  // have removed that row again.
  EXPECT_EQ(devices, 2);  // the one device of the setup and the one that got the part
  EXPECT_EQ(row(shared).status, 1);
}

// Each stock-in waits for the turns of the rows it locks, which writers that store a report,
// an order's file or a repair's report take too: the item's serial (in any letter case), the
// parts' serials and the serial of a device that a named part is fitted into.
TEST_F(Stock, EachStockInWaitsForTheTurnsOfItsRows) {
  // The first key is in small letters while the form has capitals, and both must mean the same
  // turn. The third key belongs to a device that the form never names: it becomes known when the
  // reference of part 13-21-2381-2 is read, inside the transaction. The two successful cameras use
  // different parts, because the inventory is not reset between cases.
  struct Case {
    const char* name;
    std::string key;
    std::string form;
    int code;
    std::string mesg;
  } cases[] = {
      {"the item's", serialKey("c-1-2381-1"), "serial=C-1-2381-1&parts=13-21-2381-1,14-13-2381-1", 200, "OK"},
      {"a part's", serialKey("13-21-2381-4"), "serial=C-1-2381-2&parts=13-21-2381-4,14-13-2381-3", 200, "OK"},
      {"the device of a fitted part", serialKey("C-1-2381-9"), "serial=C-1-2381-3&parts=13-21-2381-2", 400,
       "部件'13-21-2381-2'已被其设备使用"},
      {"an item marked shipped", serialKey("D-1-2381-5"), "serial=D-1-2381-5&status=2", 200, "OK"},
  };
  for (const Case& c : cases) {
    Reply r = trov_test::whileTurnHeld(c.name, c.key, [&] { return stock(c.form); });
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  // A part fitted and an item shipped: both writers went on after their wait.
  EXPECT_EQ(row("13-21-2381-4").status, 1);
  EXPECT_EQ(row("D-1-2381-5").status, 2);
}

TEST_F(Stock, ProductList) {
  const std::string t = token(RoleProduction, 13800000001);
  trov_test::network("B:1", "澜沧江");
  trov_test::network("B:2", "澜湄", 0);
  trov_test::network("B:3", "华山");
  // This title and the next differ where one has a percent sign. If the filter treated that sign
  // as a wildcard, 10% would find both.
  trov_test::network("B:4", "10%网");
  trov_test::network("B:5", "100网");
  trov_test::prod(13, "MB-01", "vuod");
  const std::int64_t sku = trov_test::sku("vuod", 13, "100000013", std::nullopt);
  // Links the plan to an SKU, which is where the list gets the material of the vuod items.
  db->Exec("UPDATE mfg_plan SET sku=? WHERE id=?", sku, vuod_);
  // The rows of the fixture give way to nine items with distinct seconds in created. P-2 is
  // inserted last but has the earliest time, so it must come last in a list with the newest first.
  db->Exec("DELETE FROM inventory");
  item("13-21-2381-1", "vuod", 0, "plovermast", vuod_, "2024-03-05 08:07:01");
  item("13-21-2381-2", "vuod", 1, "1", vuod_, "2024-03-05 08:07:02");  // fitted: never listed
  item("13-21-2381-3", "vuod", 2, "B:1", vuod_, "2024-03-05 08:07:03");
  item("14-13-2381-1", "ruod", 2, "B:3", ruod_, "2024-03-05 08:07:04");
  item("14-13-2381-2", "ruod", 3, "plovermast", ruod_, "2024-03-05 08:07:05");
  item("C-1-2381-1", "camera", 2, "B:2", 0, "2024-03-05 08:07:06");
  item("X-1", "ghost", 0, "plovermast", 0, "2024-03-05 08:07:07");  // no hardware type: not counted
  item("P-1", "ruod", 0, "B:4", 0, "2024-03-05 08:07:08");
  item("P-2", "ruod", 0, "B:5", 0, "2024-03-05 08:07:00");
  struct Case {
    const char* name;
    std::string query;
    std::int64_t total;
    std::vector<std::string> serials;
  };
  // Of the nine items the fitted one and the one without a hardware type drop out, which leaves 7.
  // The filters match from the start of the text, and the underscore in 1_ stands for itself, so
  // it finds nothing. Page 2 with limit 2 shows the third and fourth rows while total stays at 7.
  const Case cases[] = {
      {"all", "", 7, {"P-1", "C-1-2381-1", "14-13-2381-2", "14-13-2381-1", "13-21-2381-3", "13-21-2381-1", "P-2"}},
      {"class", "name=vuod&", 2, {"13-21-2381-3", "13-21-2381-1"}},
      {"serial prefix", "serial=14-13&", 2, {"14-13-2381-2", "14-13-2381-1"}},
      {"serial as itself", "serial=1_&", 0, {}},
      {"material prefix", "material=1000&", 2, {"13-21-2381-3", "13-21-2381-1"}},
      {"the warehouse and networks of 澜", "attribute=澜&", 4,
       {"C-1-2381-1", "14-13-2381-2", "13-21-2381-3", "13-21-2381-1"}},
      {"the warehouse's name", "attribute=澜岳仓库&", 2, {"14-13-2381-2", "13-21-2381-1"}},
      {"beyond the warehouse's name", "attribute=澜岳仓库2&", 0, {}},
      {"a network", "attribute=华&", 1, {"14-13-2381-1"}},
      {"a title as itself", "attribute=10%25&", 1, {"P-1"}},
      {"nobody", "attribute=无&", 0, {}},
      {"paged", "limit=2&page=2&", 7, {"14-13-2381-2", "14-13-2381-1"}},
  };
  for (const Case& c : cases) {
    // Sent as POST here and as GET further down; the list answers both.
    Reply r = call("POST", "/api/ui/produce?" + c.query + "t=" + t);
    ASSERT_EQ(r.code(), 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.data().at("total"), c.total) << c.name;
    std::vector<std::string> serials;
    for (const auto& row : r.data().at("list").as_array()) serials.emplace_back(row.at("serial").as_string());
    EXPECT_EQ(serials, c.serials) << c.name;
  }
  // The name is that of the hardware type and not the class, the attribute is the title of the
  // network B:1, and the time is cut to the minute: 08:07:03 becomes 08:07.
  Reply r = call("GET", "/api/ui/produce?serial=13-21-2381-3&t=" + t);
  ASSERT_EQ(r.data().at("list").as_array().size(), 1u);
  boost::json::object expected{{"attribute", "澜沧江"}, {"created", "2024/03/05 08:07"}, {"material", "100000013"},
                               {"name", "相机主板"},     {"serial", "13-21-2381-3"}};
  boost::json::object got = r.data().at("list").as_array()[0].as_object();
  EXPECT_TRUE(got.at("id").is_string());
  // The id depends on earlier inserts, so its type is checked and it is taken out before the whole
  // object is compared.
  got.erase("id");
  EXPECT_EQ(got, expected);
  // P-1 belongs to no plan, so its material is empty and the row is still listed.
  r = call("GET", "/api/ui/produce?serial=P-1&t=" + t);
  EXPECT_EQ(r.data().at("list").as_array()[0].at("material"), "");
  EXPECT_EQ(r.data().at("list").as_array()[0].at("attribute"), "10%网");

  // With an id the request asks for one product, so a missing row is a 404 and not an empty list.
  for (const char* id : {"0", "99999"}) {
    r = call("GET", std::string("/api/ui/produce?id=") + id + "&t=" + t);
    EXPECT_EQ(r.code(), 404) << id;
    EXPECT_EQ(r.mesg(), "产品不存在") << id;
  }
  r = call("GET", "/api/ui/produce?id=&t=" + t);  // present, empty: the detail of row 0
  EXPECT_EQ(r.code(), 404);
  r = call("GET", "/api/ui/produce?t=" + token(RoleCustomer, 13700000000));
  EXPECT_EQ(r.code(), 403);
  EXPECT_EQ(r.mesg(), "您没有产品查询权限");
}

}  // namespace
}  // namespace trov
