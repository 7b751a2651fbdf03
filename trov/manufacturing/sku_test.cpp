// The SKU catalogue against the private server: saves, refusals that save nothing, deletes,
// the use test and the listing. Workbooks are written by libxlsxwriter into the upload store.
#include "trov/manufacturing/sku.h"

#include "trov/manufacturing/catalogue_test_support.h"

#include "trov/conf.h"

#include "kestlib/reply.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace trov {
namespace {

// The login that SetUp registers. RefusalsSaveNothing uses a different number to get the refusal
// for a missing account.
constexpr std::uint64_t kLogin = 13800000000;

// The tests share one global db and cfg, so SetUp clears the catalogue before a test rather than
// after it. Rows left by a test that stopped early then do not reach the next one.
class Skus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_test::openCatalogue(); }
  void SetUp() override {
    trov_test::clearCatalogue();
    // Points uploads at this test's own directory, so a BOM such as "up:part.xlsx" names the file
    // that partWorkbook wrote there.
    cfg.Upload.Store = store_.path().string();
    trov_test::account(kLogin, "制造");
  }
  // A workbook of a part SKU `material` (no configured parts) in the upload store.
  void partWorkbook(const std::string& name, const std::string& material) {
    // The material number goes into the workbook only as "BOM" plus the number, and the single row
    // holds just the two headings. A save whose Material differs from that number is refused as a
    // BOM mismatch.
    trov_test::bomWorkbook((store_ / name).string(), {{"BOM" + material, {{"物料编码", "部件标识"}}}});
  }
  platform::xlsx::testing::TempDir store_;
};

TEST_F(Skus, InUseByAPlanOrAnotherSkusComponents) {
  trov_test::prod(13, "MB-01", "vuod");
  trov_test::prod(3, "TC-01", "camera");
  // The components are the JSON text null here and absent for the next SKU, so the use test meets
  // both forms before a real list exists.
  auto board = trov_test::sku("vuod", 13, "100000013", "null");
  trov_test::sku("vuod", 13, "100000014", std::nullopt, 0, 0, 1);
  EXPECT_FALSE(skuIsUse("100000013", *db));
  trov_test::sku("camera", 3, "200000001",
                 R"([{"class":"vuod","class_cn":"相机主板","ver_ctrl":2,"material":"100000014","model":"MB-01"}])");
  EXPECT_TRUE(skuIsUse("100000014", *db));   // listed as a component, disabled or not
  // 10000001 is the first eight digits of the listed 100000014, so a plain text search of the
  // component list would report it as used.
  EXPECT_FALSE(skuIsUse("10000001", *db));   // containment is of the whole number
  // It shares product code 13 and model MB-01 with the listed component, yet stays unused: use
  // goes by material number, not by model.
  EXPECT_FALSE(skuIsUse("100000013", *db));
  trov_test::plan(board, "vuod");            // a pending plan uses it too
  EXPECT_TRUE(skuIsUse("100000013", *db));
  EXPECT_FALSE(skuIsUse("200000001", *db));
}

TEST(MaterialNumbers, NineDigits) {
  for (const char* ok : {"100000001", "000000000"}) EXPECT_TRUE(isMaterialNumber(ok)) << ok;
  // The list covers eight digits, ten digits, a letter, empty text, a full-width first digit and a
  // valid number with a tail. The full-width case has nine characters, so counting characters
  // alone would accept it.
  for (const char* bad : {"10000000", "1000000011", "10000000a", "", "１00000001", "100000001/bom"}) {
    EXPECT_FALSE(isMaterialNumber(bad)) << bad;
  }
}

TEST_F(Skus, RefusalsSaveNothing) {
  // Nothing else in this test adds material 100000013 or model MB-01, which the "material defined"
  // and "model of another type" cases need to exist already.
  trov_test::cameraParts();
  partWorkbook("part.xlsx", "100000099");
  partWorkbook("known.xlsx", "100000013");
  // The workbook carries the number of the whole-device case, so that case is refused for its
  // undefined model and not for a BOM mismatch.
  trov_test::bomWorkbook((store_ / "device.xlsx").string(), {{"BOM200000009", trov_test::kCameraBOM}});
  const SKU part{.Kind = 0, .Class = "ruod", .Material = "100000099", .Model = "CB-09", .Edition = "A", .BOM = "up:part.xlsx"};
  struct Case {
    const char* name;
    SKU sku;
    std::uint64_t login;
    int code;  // 0: raised as an error
    std::string text;
  };
  // Works on a copy of the sound part, so a case differs from it only in the fields it sets and
  // its refusal can be traced to them.
  auto with = [&](auto change) {
    SKU s = part;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"no BOM", with([](SKU& s) { s.BOM = " \t"; }), kLogin, 0, "bom不能为空"},
      {"a BOM path", with([](SKU& s) { s.BOM = "up:../part.xlsx"; }), kLogin, 400, "'../part.xlsx'不是合法的文件名"},
      {"a stored BOM path", with([](SKU& s) { s.BOM = "a/part.xlsx"; }), kLogin, 400, "'a/part.xlsx'不是合法的文件名"},
      {"a document path", with([](SKU& s) { s.Docs = {"a.pdf", " up:.. "}; }), kLogin, 400, "'..'不是合法的文件名"},
      {"a bare document path", with([](SKU& s) { s.Docs = {"x/a.pdf"}; }), kLogin, 400, "'x/a.pdf'不是合法的文件名"},
      {"BOM of another material", with([](SKU& s) { s.BOM = "up:known.xlsx"; }), kLogin, 0, "BOM清单与指定的物料号不符"},
      {"no account", part, 13900000000, 0, "'13900000000'账号不存在"},
      {"material defined", with([](SKU& s) { s.Material = "100000013"; s.BOM = "up:known.xlsx"; }), kLogin, 0,
       "'100000013'设备型号已定义"},
      {"model of another type", with([](SKU& s) { s.Model = "MB-01"; }), kLogin, 0, "型号'MB-01'已被定义为'相机主板'"},
      {"whole device undefined",
       with([](SKU& s) { s.Kind = 1; s.Class = "camera"; s.Material = "200000009"; s.Model = "TC-09"; s.BOM = "up:device.xlsx"; }),
       kLogin, 0, "整机型号'TC-09'未定义"},
  };
  // Counted once, after the setup rows. A row leaked by one case therefore also fails the cases
  // that follow it.
  const std::int64_t skus = trov_test::rowCount("sku"), prods = trov_test::rowCount("def_prod");
  for (const Case& c : cases) {
    try {
      c.sku.Persist(c.login);
      ADD_FAILURE() << c.name << ": saved";
    } catch (const kestlib::HttpReply& r) {
      // The five path cases expect a reply with code 400. A case with code 0 that ends in a reply
      // fails here, just as a path case fails in the handler below if it raises a plain error.
      EXPECT_EQ(r.Code, c.code) << c.name;
      EXPECT_EQ(r.Mesg, c.text) << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(c.code, 0) << c.name << ": " << e.what();
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
    EXPECT_EQ(trov_test::rowCount("sku"), skus) << c.name;
    EXPECT_EQ(trov_test::rowCount("def_prod"), prods) << c.name;
  }
}

TEST_F(Skus, ProductCodesEndAt2047) {
  // Takes the highest code a serial number can hold, see SN::WithProduct. CB-48 is a new model, so
  // saving it has to draw the next code, 2048.
  trov_test::prod(2047, "LS-47", "lens");
  partWorkbook("part.xlsx", "100000099");
  const SKU part{.Class = "ruod", .Material = "100000099", .Model = "CB-48", .Edition = "A", .BOM = "up:part.xlsx"};
  try {
    part.Persist(kLogin);
    ADD_FAILURE() << "saved";
  } catch (const std::exception& e) {
    // Both sides are C strings; EXPECT_EQ would compare their addresses instead of the text.
    EXPECT_STREQ(e.what(), "型号空间已分配完");
  }
  EXPECT_EQ(trov_test::rowCount("sku"), 0);
  EXPECT_EQ(trov_test::rowCount("def_prod"), 1);  // the code 2048 rolled back with the save
}

TEST_F(Skus, SavesAtOnceAnswerAsOneAfterTheOther) {
  trov_test::useObjectStore();
  // InnoDB does not lower the counter when rows are deleted or rolled back. Left above 2047 by
  // ProductCodesEndAt2047, it would get the new model of the first round refused for lack of
  // codes.
  db->Exec("ALTER TABLE def_prod AUTO_INCREMENT=1");  // past the codes of earlier tests, which are gone
  // Every insert of a product code or an SKU waits a moment in the database, so that the saves
  // of a round all read before any of them inserts.
  for (const char* table : {"def_prod", "sku"}) {
    // A run that stopped before the cleanup at the end leaves its triggers in the database, and
    // creating them again would then fail.
    db->Exec(fmt::format("DROP TRIGGER IF EXISTS pause_{}", table));
    db->Exec(fmt::format("CREATE TRIGGER pause_{0} BEFORE INSERT ON {0} FOR EACH ROW DO SLEEP(0.05)", table));
  }
  struct Case {
    const char* name;
    bool knownModel;   // else the saves create the model's product code
    bool oneMaterial;  // else each save has a material of its own
  } cases[] = {
      {"new materials of a new model", false, false},
      {"new materials of a known model", true, false},
      {"one new material", true, true},
  };
  constexpr int kSaves = 6;
  int round = 0;
  for (const Case& c : cases) {
    // A model per round, RC-01 to RC-03, keeps the counts below from seeing the rows of another
    // round.
    const std::string model = fmt::format("RC-{:02}", ++round);
    // Gives codes 102 and 103 in rounds 2 and 3, away from the low codes that round 1 draws from
    // the reset counter.
    if (c.knownModel) trov_test::prod(100 + round, model, "ruod");
    std::vector<SKU> skus;
    for (int i = 0; i < kSaves; ++i) {
      // Builds nine digits: round 1, save 5 gives 101000005. In round 3 the six saves share
      // 103000000.
      const std::string material = fmt::format("1{:02}0000{:02}", round, c.oneMaterial ? 0 : i);
      const std::string name = fmt::format("r{}-{}.xlsx", round, i);
      partWorkbook(name, material);
      // The edition differs between saves, so in the one-material round they clash on the material
      // and not because they are identical.
      skus.push_back(SKU{.Class = "ruod", .Material = material, .Model = model, .Edition = std::to_string(i), .BOM = "up:" + name});
    }
    // Sized before the threads start, and a thread writes just its own element, so no lock is
    // needed.
    std::vector<std::string> outcomes(kSaves);  // empty: saved
    {
      // The jthreads join when this vector leaves the block, so all saves have finished before the
      // counts and outcomes are read.
      std::vector<std::jthread> saves;
      for (int i = 0; i < kSaves; ++i) {
        // The index is captured by value because the loop goes on changing i while the thread
        // runs. The objects captured by reference outlive the threads.
        saves.emplace_back([&, i] {
          // An exception that leaves a thread's function ends the whole process, so its text is
          // kept for the checks below.
          try {
            skus[i].Persist(kLogin);
          } catch (const std::exception& e) {
            outcomes[i] = e.what();
          }
        });
      }
    }
    std::int64_t codes = 0, stored = 0;
    rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM def_prod WHERE bom_class=?", model), codes);
    // The join leaves out an SKU whose product code has no row, so such a broken save lowers the
    // count and fails the check.
    rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM sku s JOIN def_prod p ON p.code=s.prod_code WHERE p.bom_class=?", model),
                 stored);
    EXPECT_EQ(codes, 1) << c.name;
    if (c.oneMaterial) {
      EXPECT_EQ(stored, 1) << c.name;
      // Which save wins is not fixed, so the check asks for one empty outcome at any position.
      EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), ""), 1) << c.name;
      for (const auto& outcome : outcomes) {
        if (!outcome.empty()) {
          EXPECT_EQ(outcome, fmt::format("'{}'设备型号已定义", skus[0].Material)) << c.name;
        }
      }
    } else {
      EXPECT_EQ(stored, kSaves) << c.name;
      for (int i = 0; i < kSaves; ++i) {
        EXPECT_EQ(outcomes[i], "") << c.name << ", save " << i;
      }
    }
  }
  // Triggers belong to the tables and outlive this test; left in place, they would slow later
  // inserts.
  for (const char* table : {"def_prod", "sku"}) db->Exec(fmt::format("DROP TRIGGER IF EXISTS pause_{}", table));
}

TEST_F(Skus, DeletesRefuseMaterialsInUseAndRemoveRowsOfOtherNames) {
  trov_test::prod(13, "MB-01", "vuod");
  trov_test::prod(3, "TC-01", "camera");
  auto board = trov_test::sku("vuod", 13, "100000013", std::nullopt);
  trov_test::sku("vuod", 13, "100000014", std::nullopt);
  trov_test::sku("vuod", 13, "100000015", std::nullopt);
  // Written past the model API: other than nine digits.
  trov_test::sku("vuod", 13, "10000001", std::nullopt);
  auto shortBoard = trov_test::sku("vuod", 13, "1000000", std::nullopt);
  // This component has just a class and a material, which shows that finding a used material needs
  // no other keys.
  trov_test::sku("camera", 3, "200000001", R"([{"class":"vuod","material":"100000014"}])");
  trov_test::plan(board, "vuod");
  trov_test::plan(shortBoard, "vuod");
  struct Case {
    const char* material;
    const char* refusal;  // nullptr: deleted (or nothing to delete)
  };
  // The cases run in this order on the same rows. 10000001 goes although the listed 100000014
  // begins with it, and it is already gone when "10000001/bom" is tried.
  const Case cases[] = {
      {"100000013", "物料'100000013'已经被用于生产计划或被其他设备使用，无法删除"},
      {"100000014", "物料'100000014'已经被用于生产计划或被其他设备使用，无法删除"},
      {"1000000", "物料'1000000'已经被用于生产计划或被其他设备使用，无法删除"},
      {"100000015", nullptr},
      {"999999999", nullptr},
      {"10000001", nullptr},
      {"10000001/bom", nullptr},
  };
  for (const Case& c : cases) {
    try {
      SKU{.Material = c.material}.Delete();
      EXPECT_EQ(c.refusal, nullptr) << c.material << " deleted";
    } catch (const std::exception& e) {
      // An unexpected error ends the test here with its text in the message, before the comparison
      // with a null refusal.
      ASSERT_NE(c.refusal, nullptr) << c.material << ": " << e.what();
      EXPECT_STREQ(e.what(), c.refusal);
    }
  }
  std::vector<std::string> left;
  for (const auto& row : rowkit::FetchRows(db->Query("SELECT material_id FROM sku ORDER BY material_id"))) {
    left.push_back(row.Str("material_id"));
  }
  // 100000015 and 10000001 are gone, the three refused materials remain, and so does the camera,
  // which no case tries to delete.
  EXPECT_THAT(left, ::testing::ElementsAre("1000000", "100000013", "100000014", "200000001"));
}

TEST_F(Skus, ListingFiltersPagesAndCountsUnlistedRows) {
  trov_test::prod(13, "MB-01", "vuod");
  trov_test::prod(14, "CB-01", "ruod");
  trov_test::prod(3, "TC-01", "camera");
  db->Exec("UPDATE client SET ident='c0ffee'");
  // Fixed times a minute apart make the newest-first order independent of how fast the rows are
  // inserted.
  auto at = [](std::int64_t id, const char* when) { db->Exec("UPDATE sku SET updated=? WHERE id=?", when, id); };
  at(trov_test::sku("vuod", 13, "100000013", std::nullopt, 3, 12), "2023-08-07 09:05:00.250");
  at(trov_test::sku("ruod", 14, "100000014", std::nullopt, 0, 0, 1), "2023-08-07 09:06:00");
  at(trov_test::sku("camera", 3, "200000001", R"([{"class":"vuod","material":"100000013"}])"), "2023-08-07 09:07:00");
  at(trov_test::sku("ruod", 99, "100000099", std::nullopt), "2023-08-07 09:08:00");  // no product code row
  at(trov_test::sku("nothing", 14, "100000098", std::nullopt), "2023-08-07 09:09:00");  // no hardware type

  // Status 2 lets both enabled and disabled rows through. The total is 5 but three rows are
  // listed, because 100000099 has no product code row and 100000098 no hardware type.
  ListPage all = GetSKUs(10, 1, SKU{.Status = 2});
  EXPECT_EQ(all.total, 5);
  ASSERT_EQ(all.list.as_array().size(), 3u);
  const auto& first = all.list.as_array()[0].as_object();
  EXPECT_EQ(first.at("material"), "200000001");
  EXPECT_EQ(first.at("kind"), "1");
  EXPECT_EQ(first.at("in_use"), 0);
  const auto& board = all.list.as_array()[2].as_object();
  std::vector<std::string> keys;
  for (const auto& member : board) keys.emplace_back(member.key());
  // ElementsAre also checks order, so this fixes the exact set of members and their alphabetical
  // sequence.
  EXPECT_THAT(keys, ::testing::ElementsAre("class", "class_cn", "edition", "hver", "id", "in_use", "kind", "material",
                                           "memo", "model", "status", "sver", "time", "user"));
  EXPECT_EQ(board.at("hver"), "3");
  EXPECT_EQ(board.at("sver"), "12");
  EXPECT_EQ(board.at("in_use"), 1);  // a component of the camera
  EXPECT_EQ(board.at("class_cn"), "相机主板");
  EXPECT_EQ(board.at("model"), "MB-01");
  EXPECT_EQ(board.at("user"), "制造");
  std::int64_t millis = 0;
  // The database itself converts the stored time, so the expected value does not depend on the
  // test's time zone.
  rowkit::Scan(db->QueryRow("SELECT CAST(UNIX_TIMESTAMP(updated)*1000 AS SIGNED) FROM sku WHERE material_id='100000013'"),
               millis);
  EXPECT_EQ(board.at("time"), millis);
  EXPECT_EQ(millis % 1000, 250);
  EXPECT_FALSE(board.contains("bom"));

  struct Case {
    const char* name;
    SKU filter;
    std::int64_t limit, page;
    std::int64_t total;
    std::vector<std::string> materials;
  };
  // Totals include the two unlistable rows, but paging skips them: with two per page, page 1 holds
  // 200000001 and 100000014, leaving 100000013 for page 2. "M_" would match MB-01 if the
  // underscore acted as an SQL wildcard. The far page multiplied by its limit exceeds 64 bits, and
  // must still give an empty list with the full total.
  const Case cases[] = {
      {"enabled", SKU{.Status = 0}, 10, 1, 4, {"200000001", "100000013"}},
      {"disabled", SKU{.Status = 1}, 10, 1, 1, {"100000014"}},
      {"class", SKU{.Status = 2, .Class = "ruod"}, 10, 1, 2, {"100000014"}},
      {"model prefix", SKU{.Status = 2, .Model = "MB"}, 10, 1, 1, {"100000013"}},
      {"model as itself", SKU{.Status = 2, .Model = "M_"}, 10, 1, 0, {}},
      {"second page", SKU{.Status = 2}, 2, 2, 5, {"100000013"}},
      {"far page", SKU{.Status = 2}, 100, std::numeric_limits<std::int64_t>::max(), 5, {}},
  };
  for (const Case& c : cases) {
    ListPage got = GetSKUs(c.limit, c.page, c.filter);
    EXPECT_EQ(got.total, c.total) << c.name;
    std::vector<std::string> materials;
    for (const auto& row : got.list.as_array()) materials.emplace_back(row.at("material").as_string());
    EXPECT_EQ(materials, c.materials) << c.name;
  }
}

}  // namespace
}  // namespace trov
