// The documents of SKUs, plans and stock-ins in the object store (the s3rver emulator, a bucket
// of this binary's own): saves and re-saves, the private copy of a stored workbook, the annex
// and the product detail placing stored documents in the upload store, the test report.
#include "trov/manufacturing/api_test_support.h"
#include "trov/manufacturing/mfg_plan.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/sku.h"

#include "trov/conf.h"
#include "trov/store_test_support.h"

#include "kestlib/reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace trov {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr std::uint64_t kLogin = 13800000000;

class Documents : public trov_test::CatalogueApis {
 protected:
  static void SetUpTestSuite() {
    CatalogueApis::SetUpTestSuite();
    trov_test::useObjectStore();
    initApiMfgAnnex({&server_->router()});
    initApiMfgStock({&server_->router()});
    initApiProduce({&server_->router()});
  }
  void SetUp() override {
    CatalogueApis::SetUp();
    trov_test::clearObjects();
    cfg.Upload.Store = store_.path().string();
    cfg.Dnload = "http://files.example";
    trov_test::account(kLogin, "制造");
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(store_.path() / name, std::ios::binary) << text;
  }
  std::string read(const std::string& name) {
    std::ifstream in(store_.path() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // A workbook of the part SKU `material` (no configured parts) in the upload store.
  void partWorkbook(const std::string& name, const std::string& material) {
    trov_test::bomWorkbook((store_.path() / name).string(), {{"BOM" + material, {{"物料编码", "部件标识"}}}});
  }
  platform::xlsx::testing::TempDir store_;
};

TEST_F(Documents, SkuSavesStoreTheirFilesAndReSavesSyncThem) {
  trov_test::cameraParts();
  partWorkbook("part.xlsx", "100000099");
  write("a.pdf", "manual a");
  write("b.pdf", "manual b");
  SKU sku{.Kind = 0, .Class = "ruod", .Material = "100000099", .Model = "CB-09", .Edition = "A",
          .Docs = {"up:a.pdf", " up:b.pdf "}, .BOM = "up:part.xlsx"};
  sku.Persist(kLogin);
  EXPECT_THAT(trov_test::objectKeys("sku/100000099/"),
              UnorderedElementsAre("sku/100000099/bom/part.xlsx", "sku/100000099/docs/a.pdf", "sku/100000099/docs/b.pdf"));
  std::int64_t id = 0;
  rowkit::Scan(db->QueryRow("SELECT id FROM sku WHERE material_id='100000099'"), id);

  // Another user's upload of the same name lies in the store meanwhile: the re-save checks the
  // stored workbook from a private copy and leaves that upload alone.
  write("part.xlsx", "someone else's upload");
  write("c.pdf", "manual c");
  SKU again = sku;
  again.ID = id;
  again.BOM = "part.xlsx";
  again.Docs = {"a.pdf", "up:c.pdf"};
  again.Persist(kLogin);
  EXPECT_EQ(read("part.xlsx"), "someone else's upload");
  EXPECT_THAT(trov_test::objectKeys("sku/100000099/"),
              UnorderedElementsAre("sku/100000099/bom/part.xlsx", "sku/100000099/docs/a.pdf", "sku/100000099/docs/c.pdf"));

  // A fresh workbook replaces the stored one.
  partWorkbook("part2.xlsx", "100000099");
  rowkit::Scan(db->QueryRow("SELECT id FROM sku WHERE material_id='100000099'"), id);
  again.ID = id;
  again.BOM = "up:part2.xlsx";
  again.Persist(kLogin);
  EXPECT_THAT(trov_test::objectKeys("sku/100000099/bom/"), ElementsAre("sku/100000099/bom/part2.xlsx"));
  // The listing of a material shows its stored documents on the first record.
  ListPage page = GetSKUs(10, 1, SKU{.Status = 2, .Material = "100000099"});
  ASSERT_EQ(page.list.as_array().size(), 1u);
  EXPECT_EQ(page.list.as_array()[0].at("bom"), "part2.xlsx");
  EXPECT_EQ(page.list.as_array()[0].at("docs"), boost::json::parse(R"(["a.pdf","c.pdf"])"));

  // The annex places a stored document in the upload store, bytes as uploaded.
  std::filesystem::remove(store_.path() / "c.pdf");
  Reply r = call("GET", "/api/mfg/annex?storage=sku&kind=docs&material=100000099&file=c.pdf&t=" +
                            token(kestlib::RoleProduction));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data(), "http://files.example/dl/c.pdf");
  EXPECT_EQ(read("c.pdf"), "manual c");
  r = call("GET", "/api/mfg/annex?storage=sku&kind=docs&material=100000099&file=never.pdf&t=" +
                      token(kestlib::RoleProduction));
  EXPECT_EQ(r.code(), 500) << r.body;
}

TEST_F(Documents, DeletesTouchOnlyTheirOwnFolder) {
  write("x.pdf", "x");
  for (const char* key : {"sku/100000098/bom/b.xlsx", "sku/100000098/docs/x.pdf", "sku/100000099/bom/b.xlsx",
                          "sku/10000009/bom/b.xlsx"}) {
    putObject((store_.path() / "x.pdf").string(), key);
  }
  trov_test::sku("ruod", 14, "100000098", std::nullopt);
  trov_test::sku("ruod", 14, "100000099", std::nullopt);
  trov_test::sku("ruod", 14, "10000009", std::nullopt);  // written past the model API
  // A material of other than nine digits has no folder of its own: its row goes, no object.
  for (const char* material : {"100000099/bom", "10000009", ""}) {
    try {
      SKU{.Material = material}.Delete();
    } catch (const std::exception& e) {
      ADD_FAILURE() << material << ": " << e.what();
    }
  }
  EXPECT_EQ(trov_test::rowCount("sku"), 2);
  EXPECT_EQ(trov_test::objectKeys("sku/").size(), 4u);
  SKU{.Material = "100000098"}.Delete();
  EXPECT_THAT(trov_test::objectKeys("sku/"), ElementsAre("sku/10000009/bom/b.xlsx", "sku/100000099/bom/b.xlsx"));
}

// A plan made while its SKU is re-saved or deleted never names a row that is gone: either the
// rival waits for the plan and finds the SKU in use (a re-save keeps the row, a delete is
// refused), or the plan waits for the rival and takes the new row (or finds none left).
TEST_F(Documents, APlanMadeWhileItsSkuIsReSavedOrDeletedNamesARowThatStays) {
  partWorkbook("part.xlsx", "100000099");
  // A large BOM keeps the plan busy between finding the SKU and writing its row.
  std::vector<std::vector<std::string>> rows = {{"物料编码", "部件标识"}};
  for (int i = 0; i < 20000; ++i) rows.push_back({"100000001", fmt::format("t{}", i)});
  trov_test::bomWorkbook((store_.path() / "big.xlsx").string(), {{"BOM100000099", rows}});
  const SKU sku{.Kind = 0, .Class = "ruod", .Material = "100000099", .Model = "CB-09", .Edition = "A",
                .BOM = "up:part.xlsx"};
  const std::string inUse = "物料'100000099'已经被用于生产计划或被其他设备使用，无法删除";
  auto outcome = [](const std::function<void()>& work) -> std::string {
    try {
      work();
      return "OK";
    } catch (const kestlib::HttpReply& r) {
      return r.Mesg;
    } catch (const std::exception& e) {
      return e.what();
    }
  };

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  int rounds = 0;
  for (; rounds < 32 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    db->Exec("DELETE FROM mfg_plan");
    db->Exec("DELETE FROM sku");
    sku.Persist(kLogin);
    SKU again = sku;
    rowkit::Scan(db->QueryRow("SELECT id FROM sku WHERE material_id='100000099'"), again.ID);
    const bool deleting = rounds % 2 == 1;
    std::string planned, rival;
    std::thread planner([&] {
      planned = outcome([] { MfgPlan{.Material = "100000099", .Plan = 2, .Status = 0, .BOM = "up:big.xlsx"}.Persist(kLogin); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(rounds % 8));
    rival = outcome([&] { deleting ? again.Delete() : again.Persist(kLogin); });
    planner.join();

    const std::string what = fmt::format("round {} ({}): plan '{}', rival '{}'", rounds, deleting ? "delete" : "re-save",
                                         planned, rival);
    std::int64_t dangling = -1;
    rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM mfg_plan m LEFT JOIN sku s ON s.id=m.sku WHERE s.id IS NULL"),
                 dangling);
    EXPECT_EQ(dangling, 0) << what << ": a plan names an SKU that is gone";
    if (deleting) {
      EXPECT_TRUE((planned == "OK" && rival == inUse) || (planned == "物料编码'100000099'错误" && rival == "OK")) << what;
    } else {
      EXPECT_EQ(planned, "OK") << what;
      EXPECT_EQ(rival, "OK") << what;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(rounds, 0);
}

// Each move of a whole device's plan answers with one connection in the pool: the part types
// and part SKUs of its BOM and the part versions of its start are read on the move's own
// transaction.
TEST_F(Documents, PlanMovesAnswerOnOneConnection) {
  trov_test::cameraParts();
  trov_test::prod(101, "TC-01", "camera");
  trov_test::sku("camera", 101, "200000001",
                 R"([{"class":"vuod","material":"100000013"},{"class":"ruod","material":"100000014"}])");
  trov_test::bomWorkbook((store_.path() / "camera.xlsx").string(), {{"BOM200000001", trov_test::kCameraBOM}});
  MfgPlan plan{.Material = "200000001", .Plan = 3, .Status = 0, .BOM = "up:camera.xlsx"};
  struct Case {
    const char* name;
    std::function<void()> move;
  };
  const Case cases[] = {
      {"a new plan", [&] { plan.Persist(kLogin); }},
      {"an edit", [&] { MfgPlan{.ID = plan.ID, .Material = "200000001", .Plan = 4, .Status = 0, .BOM = "up:camera.xlsx"}.Persist(kLogin); }},
      {"the start", [&] { MfgPlan{.ID = plan.ID, .Status = 1}.Persist(kLogin); }},
  };
  for (const Case& c : cases) {
    std::string outcome = trov_test::onOneConnection(c.name, [&]() -> std::string {
      try {
        c.move();
        return "OK";
      } catch (const kestlib::HttpReply& r) {
        return r.Mesg;
      } catch (const std::exception& e) {
        return e.what();
      }
    });
    EXPECT_EQ(outcome, "OK") << c.name;
  }
  std::string model;
  rowkit::Scan(db->QueryRow("SELECT model FROM mfg_plan WHERE id=? AND status=1", plan.ID), model);
  EXPECT_FALSE(model.empty());
}

TEST_F(Documents, PlanEditsSyncDocumentsAndTheDetailShowsThem) {
  trov_test::prod(13, "MB-01", "vuod");
  const std::int64_t board = trov_test::sku("vuod", 13, "100000013", std::nullopt);
  partWorkbook("plan.xlsx", "100000013");
  write("guide.pdf", "guide");
  MfgPlan plan{.Material = "100000013", .Plan = 3, .Status = 0, .BOM = "up:plan.xlsx", .Docs = {"up:guide.pdf"}};
  plan.Persist(kLogin);
  ASSERT_GT(plan.ID, 0);
  const std::string folder = fmt::format("mfg/{}/", plan.ID);
  EXPECT_THAT(trov_test::objectKeys(folder), UnorderedElementsAre(folder + "bom/plan.xlsx", folder + "docs/guide.pdf"));

  // An edit without a workbook deletes the stored one; documents named bare stay.
  MfgPlan edit{.ID = plan.ID, .Material = "100000013", .Plan = 4, .Status = 0, .Docs = {"guide.pdf"}};
  edit.Persist(kLogin);
  EXPECT_THAT(trov_test::objectKeys(folder), ElementsAre(folder + "docs/guide.pdf"));
  ListPage listed = GetPlan(10, 1, plan.ID, "", "", "", 3);
  ASSERT_EQ(listed.list.as_array().size(), 1u);
  EXPECT_EQ(listed.list.as_array()[0].at("bom"), "");
  EXPECT_EQ(listed.list.as_array()[0].at("docs"), boost::json::parse(R"(["guide.pdf"])"));

  // Started, stocked in with a test report; the detail stages plan documents and reports.
  MfgPlan{.ID = plan.ID, .Status = 1}.Persist(kLogin);
  std::string model, batch;
  rowkit::Scan(db->QueryRow("SELECT model,batch FROM mfg_plan WHERE id=?", plan.ID), model, batch);
  const std::string serial = model + "-" + batch + "-1";
  write("report 1.pdf", "report bytes");
  Reply r = post("/api/mfg/stock", "serial=" + serial + "&report=report%201.pdf&t=" + token(kestlib::RoleProduction));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_THAT(trov_test::objectKeys("rpt/"), ElementsAre("rpt/" + serial + "/report 1.pdf"));
  // A later stock-in of the item that names it in another letter case files its report under
  // the serial as stored, where its readers look.
  std::string otherCase = serial;
  for (char& c : otherCase) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  ASSERT_NE(otherCase, serial) << "the serial has letters";
  write("report 2.pdf", "second report");
  r = post("/api/mfg/stock", "serial=" + otherCase + "&report=report%202.pdf&t=" + token(kestlib::RoleProduction));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_THAT(trov_test::objectKeys("rpt/"),
              ElementsAre("rpt/" + serial + "/report 1.pdf", "rpt/" + serial + "/report 2.pdf"));
  std::filesystem::remove(store_.path() / "report 2.pdf");

  std::filesystem::remove(store_.path() / "guide.pdf");
  std::filesystem::remove(store_.path() / "report 1.pdf");
  std::int64_t id = 0;
  rowkit::Scan(db->QueryRow("SELECT id FROM inventory WHERE serial=?", serial), id);
  r = call("GET", fmt::format("/api/ui/produce?id={}&t={}", id, token(kestlib::RoleProduction)));
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.data().at("plan"), plan.ID);
  EXPECT_EQ(r.data().at("docs"),
            boost::json::parse(R"([{"download":"http://files.example/dl/guide.pdf","file":"guide.pdf"}])"));
  EXPECT_EQ(r.data().at("bom"), boost::json::array());
  EXPECT_EQ(r.data().at("report"),
            boost::json::parse(R"([{"download":"http://files.example/dl/report 1.pdf","file":"report 1.pdf"},)"
                               R"({"download":"http://files.example/dl/report 2.pdf","file":"report 2.pdf"}])"));
  EXPECT_EQ(read("guide.pdf"), "guide");
  EXPECT_EQ(read("report 1.pdf"), "report bytes");
  EXPECT_EQ(r.data().at("records").as_array().size(), 1u);
  (void)board;
}

}  // namespace
}  // namespace trov
