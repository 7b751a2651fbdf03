// Model generation against the private server, on the seeded hardware configuration, with the
// month given; and the serial-text rule.
#include "trov/manufacturing/model.h"
#include "trov/manufacturing/serial.h"

#include "trov/manufacturing/catalogue_test_support.h"

#include "platform/stack/stack.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace trov {
namespace {

using namespace std::chrono;

// A fixed month keeps the expected batches constant: they begin with "238", followed by the
// number.
constexpr year_month kAugust2023 = year(2023) / August;

using trov_test::plan;
using trov_test::prod;
using trov_test::sku;

class Models : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_test::openCatalogue(); }
  void SetUp() override { trov_test::clearCatalogue(); }

  // Generation only reads, so calling this takes no batch: the plan stays pending and a second
  // call gives the same number. If GenModel raises, finish is skipped and the error reaches the
  // test.
  static ModelText gen(std::int64_t plan, year_month month = kAugust2023) {
    auto [tx, finish] = rowkit::Begin(*db);
    ModelText m = GenModel(tx, plan, month);
    finish();
    return m;
  }

  // The camera parts of the example: lens 1, pir 1, main board 2/5, communication board 1/3,
  // GPS and solar, each an SKU of its own.
  static std::string cameraParts() {
    struct Part {
      const char* cls;
      const char* material;
      int code, hver, sver;
    };
    const Part parts[] = {{"lens", "100000011", 11, 1, 0}, {"pir", "100000012", 12, 1, 0},
                          {"vuod", "100000013", 13, 2, 5}, {"ruod", "100000014", 14, 1, 3},
                          {"gps", "100000015", 15, 0, 0},  {"solar", "100000016", 16, 0, 0}};
    std::string comp = "[";
    for (const Part& p : parts) {
      prod(p.code, fmt::format("P-{}", p.cls), p.cls);
      sku(p.cls, p.code, p.material, std::nullopt, p.hver, p.sver);
      // The decoder reads only "class" and "material", so "class_cn" shows that other keys are
      // ignored. The comma after each entry is valid because another component always follows.
      comp += fmt::format("{{\"class\": \"{}\", \"material\": \"{}\", \"class_cn\": \"x\"}},", p.cls, p.material);
    }
    // The last component has no material, so it must add nothing to the model.
    return comp + "{\"class\": \"4g\", \"material\": \"\"}]";
  }
};

TEST_F(Models, WholeDeviceWithoutTemplate) {
  std::string comp = cameraParts();
  prod(3, "TC-01", "camera");
  auto camera = sku("camera", 3, "200000001", comp);
  // The digits 112513 are lens 1, pir 1, main board 2 and 5, communication board 1 and 3. GPS and
  // solar have no versions and show only in the final 5.
  EXPECT_EQ(gen(plan(camera, "camera")).model, "3-112513-5");
  EXPECT_EQ(gen(plan(camera, "camera")).batch, "2381");
}

TEST_F(Models, PartModels) {
  prod(17, "LENS-A", "lens");
  auto lens = sku("lens", 17, "100000017", std::nullopt, 2, 1);
  ModelText m = gen(plan(lens, "lens"));
  EXPECT_EQ(m.model, "17-21");
  EXPECT_EQ(m.batch, "2381");
  // Two zero versions shorten to a single "0", not "00".
  db->Exec("UPDATE sku SET hw_ver=0, sw_ver=0");
  EXPECT_EQ(gen(plan(lens, "lens")).model, "17-0");
}

// The parts are those of the test without a template, where the model would read "4-112513-5", so
// the difference comes from the template alone.
TEST_F(Models, TemplateFillsTheModel) {
  std::string comp = cameraParts();
  prod(4, "TC-02", "camera", "TC<@><#1>-<2?S:N><1?W:X>");
  auto camera = sku("camera", 4, "200000002", comp);
  ModelText m = gen(plan(camera, "camera"));
  EXPECT_EQ(m.model, "TC01-SX");  // a model with "-" of its own
  EXPECT_EQ(m.batch, "2381");
}

// One started camera plan in August makes the next number 2, even though the next plan is of
// another SKU. The station plan and the July plan each count only in their own class and month.
TEST_F(Models, BatchesCountStartedPlansOfTheClassAcrossSkus) {
  prod(3, "TC-01", "camera");
  prod(5, "TC-05", "camera");
  prod(6, "ST-01", "station");
  auto a = sku("camera", 3, "200000001", "null");
  auto b = sku("camera", 5, "200000005", "null");
  auto station = sku("station", 6, "200000006", "null");
  plan(a, "camera", "2381");
  plan(b, "camera");                 // pending: not counted
  plan(a, "camera", "2371");         // July
  plan(station, "station", "2381");  // another class
  EXPECT_EQ(gen(plan(b, "camera")).batch, "2382");
  EXPECT_EQ(gen(plan(station, "station")).batch, "2382");
  // The prefix for July is "237", so the one plan with batch 2371 is counted and the August one is
  // not.
  EXPECT_EQ(gen(plan(a, "camera"), year(2023) / July).batch, "2372");
}

// The month takes one character, so October is "0", November "A" and December "B". The plans stay
// pending, which keeps the number at 1 throughout.
TEST_F(Models, MonthsTenToTwelve) {
  prod(3, "TC-01", "camera");
  auto camera = sku("camera", 3, "200000001", std::nullopt);
  struct Case {
    year_month month;
    const char* batch;
  };
  const Case cases[] = {{year(2023) / October, "2301"}, {year(2023) / November, "23A1"}, {year(2023) / December, "23B1"},
                        {year(2024) / January, "2411"}};
  for (const Case& c : cases) EXPECT_EQ(gen(plan(camera, "camera"), c.month).batch, c.batch);
}

TEST_F(Models, The129thPlanOfAMonthIsRefused) {
  prod(17, "LENS-A", "lens");
  auto lens = sku("lens", 17, "100000017", std::nullopt);
  std::vector<rowkit::Record> plans;
  // Batches 2381 to 238127 make 127 started plans. The next generation still succeeds with 128,
  // the highest number allowed.
  for (int i = 1; i <= 127; ++i) {
    plans.push_back({{"sku", lens}, {"class", "lens"}, {"plan", 1}, {"batch", fmt::format("238{}", i)}, {"creator", "x"}});
  }
  rowkit::InsertRows(*db, "mfg_plan", plans);
  EXPECT_EQ(gen(plan(lens, "lens")).batch, "238128");
  // Stores the 128th batch, since generating it above did not. The count is now 128, and GenModel
  // passes 129 to the setter, which refuses it.
  plan(lens, "lens", "238128");
  auto refused = plan(lens, "lens");
  try {
    gen(refused);
    ADD_FAILURE() << "a 129th batch";
  } catch (const platform::stack::TracedError& e) {
    EXPECT_STREQ(e.what(), "batch must be 1~128");
  }
}

TEST_F(Models, PartVersionsAreReadWhenThePlanStarts) {
  std::string comp = cameraParts();
  prod(3, "TC-01", "camera");
  auto camera = sku("camera", 3, "200000001", comp);
  auto p = plan(camera, "camera");
  // The plan already exists when the version changes, so the third digit going from 2 to 3 proves
  // that nothing was fixed at its creation.
  db->Exec("UPDATE sku SET hw_ver=3, status=1 WHERE material_id='100000013'");  // disabled parts count too
  EXPECT_EQ(gen(p).model, "3-113513-5");
}

TEST_F(Models, ComponentListsWithoutMaterials) {
  prod(3, "TC-01", "camera");
  // SQL NULL, JSON null, an empty list and a list without any material must all mean a device
  // without parts: versions and features are then each a single 0.
  for (std::optional<std::string> comp : {std::optional<std::string>(), std::optional<std::string>("null"),
                                          std::optional<std::string>("[]"),
                                          std::optional<std::string>(R"([{"class": "vuod", "material": ""}, null])")}) {
    // Removes the SKU of the round before, so that the same material number can be used again.
    db->Exec("DELETE FROM sku");
    auto camera = sku("camera", 3, "200000001", comp);
    EXPECT_EQ(gen(plan(camera, "camera")).model, "3-0-0") << comp.value_or("NULL");
  }
}

TEST_F(Models, Refusals) {
  prod(3, "TC-01", "camera");
  prod(7, "X-7", "nosuchtype");
  // The class is a number. The camera type is a whole device, so its component list is decoded and
  // the error surfaces; a part's list is not read.
  auto bad = sku("camera", 3, "200000001", R"([{"class": 5}])");
  auto orphan = sku("camera", 8, "200000008", std::nullopt);  // no product code row
  // Product code 7 exists but its class has no hardware type, so the same joined query fails for
  // another reason than with the orphan SKU.
  auto unknownType = sku("nosuchtype", 7, "200000007", std::nullopt);
  struct Case {
    const char* name;
    std::int64_t plan;
    std::string error;
  };
  const Case cases[] = {
      {"no plan", 999999, "生产单'999999'不存在"},
      {"no product code", plan(orphan, "camera"), ""},
      {"no hardware type", plan(unknownType, "nosuchtype"), ""},
      {"a component class of another type", plan(bad, "camera"), "json: cannot read 'class' of a component as a text"},
  };
  for (const Case& c : cases) {
    // The plan's id is known only once its row is inserted, so an empty error stands for the
    // not-found text built from that id.
    std::string expected = c.error.empty() ? fmt::format("生产单'{}'不存在", c.plan) : c.error;
    try {
      gen(c.plan);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const platform::stack::TracedError& e) {
      EXPECT_EQ(e.what(), expected) << c.name;
    }
  }
  // Malformed JSON cannot reach the checked column; the decoder refuses it all the same.
  EXPECT_THROW(decodeComponents(std::string("[{")), platform::stack::TracedError);
  EXPECT_THROW(decodeComponents(std::string("{}")), platform::stack::TracedError);
}

TEST_F(Models, PartsQueryMapsClassesToCurrentVersions) {
  EXPECT_TRUE(partsQry(*db, {}).empty());
  prod(13, "MB", "vuod");
  sku("vuod", 13, "100000013", std::nullopt, 2, 5);
  // The three components cover a material with an SKU, one without and an empty one. None is
  // dropped: the unknown material is kept with versions 0, and the empty one becomes an empty
  // entry.
  auto parts = partsQry(*db, {{.Class = "vuod", .Material = "100000013"},
                              {.Class = "ruod", .Material = "100000099"},
                              {.Class = "gps", .Material = ""}});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["vuod"].Material, "100000013");
  EXPECT_EQ(parts["vuod"].HVer, 2);
  EXPECT_EQ(parts["vuod"].SVer, 5);
  EXPECT_EQ(parts["ruod"].Material, "100000099");
  EXPECT_EQ(parts["ruod"].HVer, 0);
  EXPECT_EQ(parts["gps"].Material, "");
}

TEST(SerialText, SplitsModelBatchAndSequence) {
  struct Case {
    const char* serial;
    bool plan;
    const char *model, *batch, *seq;
  };
  // The split runs from the right: the last field is the sequence, the one before it the batch,
  // and the rest is the model with its dashes. An empty sequence or an empty model is accepted, an
  // empty batch is not.
  const Case cases[] = {
      {"A-1-2381-7", true, "A-1", "2381", "7"},
      {"3-112513-5-2381-12", true, "3-112513-5", "2381", "12"},
      {"17-21-2381-0", true, "17-21", "2381", "0"},
      {"x-2381-", true, "x", "2381", ""},
      {"-2381-1", true, "", "2381", "1"},
      {"2381-7", false},
      {"2381", false},
      {"", false},
      {"--1", false},      // empty model and batch: would name every pending plan
      {"A-1--7", false},   // empty batch
      {"---", false},
  };
  for (const Case& c : cases) {
    auto s = splitSerial(c.serial);
    ASSERT_EQ(s.has_value(), c.plan) << c.serial;
    // The refused cases leave their expected texts null, so they must not reach the comparisons
    // below.
    if (!s) continue;
    EXPECT_EQ(s->model, c.model) << c.serial;
    EXPECT_EQ(s->batch, c.batch) << c.serial;
    EXPECT_EQ(s->seq, c.seq) << c.serial;
  }
}

}  // namespace
}  // namespace trov
