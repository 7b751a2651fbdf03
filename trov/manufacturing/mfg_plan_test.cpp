// Manufacturing plans against the private server: the moves of the state table that touch no
// documents, their refusals, serialised starts, deletes and the listing's filters.
#include "trov/manufacturing/mfg_plan.h"
#include "trov/manufacturing/plan_info.h"

#include "trov/manufacturing/catalogue_test_support.h"
#include "trov/manufacturing/sn.h"

#include "kestlib/reply.h"
#include "logra/test_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace trov {
namespace {

// Below 2^40, so the whole number fits in the bits that Persist reads as the account. The fixture
// creates this account before each test.
constexpr std::uint64_t kLogin = 13800000000;

// The batch prefix of plans started now.
std::string monthPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // std::tm counts years from 1900 and months from 0. With number 0 the result is the prefix
  // alone, the form GenModel puts before its "%": August 2023 gives "238", and that month's first
  // batch is "2381".
  return encodeBatch(local.tm_year + 1900, local.tm_mon + 1, 0);
}

// A row written straight into mfg_plan, past Persist, so that a test can start from any state. The
// defaults make a pending plan with no model, batch or memo. The class need not fit the SKU, nor
// the SKU exist, and ThePlanOfASerial relies on both.
struct PlanRow {
  std::int64_t sku = 0;
  std::string cls = "vuod";
  int status = 0;
  std::string model, batch;
  std::optional<std::string> memo;
  // The login as 32 hexadecimal digits padded with zeros, so 13800000000 ends in "3368b4a00". A
  // creator without an account keeps a plan out of the listed rows, as "gone" does in
  // ListingFilters.
  std::string creator = fmt::format("{:032x}", kLogin);
  std::string created = "2024-01-01 00:00:00";
};

// Returns the new row's id. The quantity is fixed at 3, the number ListingFilters expects in the
// listed row.
std::int64_t insertPlan(const PlanRow& p) {
  return rowkit::InsertRow(*db, "mfg_plan",
                           {{"sku", p.sku}, {"class", p.cls}, {"plan", 3}, {"status", p.status}, {"model", p.model},
                            {"batch", p.batch}, {"memo", p.memo}, {"creator", p.creator}, {"created", p.created}});
}

struct Stored {
  // -1 lies outside the states 0 to 2, so an unfilled Stored cannot pass for a pending plan.
  int status = -1;
  std::string model, batch;
  std::optional<std::string> memo;
};

Stored stored(std::int64_t id) {
  Stored s;
  rowkit::Scan(db->QueryRow("SELECT status,model,batch,memo FROM mfg_plan WHERE id=?", id), s.status, s.model, s.batch,
               s.memo);
  return s;
}

// The reply a Persist raised, or {200, "OK"} when it ended normally; other errors as code 500.
std::pair<int, std::string> persist(MfgPlan plan, std::uint64_t login = kLogin) {
  // Turning exceptions into a value lets the threaded tests use this too, since an exception that
  // leaves a thread's function ends the process. The plan is a copy because Persist writes Class
  // and ID into it.
  try {
    plan.Persist(login);
    return {200, "OK"};
  } catch (const kestlib::HttpReply& r) {
    return {r.Code, r.Mesg};
  } catch (const std::exception& e) {
    return {500, e.what()};
  }
}

class Plans : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_test::openCatalogue(); }
  void SetUp() override {
    trov_test::clearCatalogue();
    trov_test::account(kLogin, "计划员");
    trov_test::prod(13, "MB-01", "vuod");
    // Product 13 with versions 2 and 1 gives the model "13-21" when a plan of this SKU starts.
    board_ = trov_test::sku("vuod", 13, "100000013", std::nullopt, 2, 1);
    // Shares the prefix "1000000" with the first SKU, so that prefix finds two SKUs and is
    // refused, while "100000013" finds one.
    trov_test::sku("vuod", 13, "100000023", std::nullopt);
  }
  std::int64_t board_ = 0;
};

// The refusals run first against four fixed rows, then the row count and the pending status show
// that nothing moved, and only then do the permitted moves run on the same rows. A refusal that
// altered a plan would spoil the later steps.
TEST_F(Plans, StateTableMovesAndRefusals) {
  const std::int64_t pending = insertPlan({.sku = board_});
  const std::int64_t producing = insertPlan({.sku = board_, .status = 1, .model = "13-21", .batch = "2381", .memo = "abc"});
  const std::int64_t nullMemo = insertPlan({.sku = board_, .status = 1, .model = "13-21", .batch = "2382"});
  const std::int64_t done = insertPlan({.sku = board_, .status = 2, .model = "13-21", .batch = "2383"});
  struct Case {
    const char* name;
    MfgPlan plan;
    int code;
    std::string mesg;
  };
  // A done plan answers 403 whatever status is asked for, even status 3, which a pending or
  // producing plan answers with 400. So the finished state is judged before the requested one.
  const Case cases[] = {
      {"pending, status 2", {.ID = pending, .Status = 2}, 400, "状态'2'非法"},
      {"pending, default status", {.ID = pending, .Status = 3}, 400, "状态'3'非法"},
      {"pending, edit without quantity", {.ID = pending, .Material = "100000013", .Status = 0}, 400,
       "计划生产数量'plan'必须大于0"},
      {"pending, edit to two SKUs", {.ID = pending, .Material = "1000000", .Plan = 5, .Status = 0}, 404,
       "物料编码'1000000'错误"},
      {"pending, edit to no SKU", {.ID = pending, .Material = "9", .Plan = 5, .Status = 0}, 404, "物料编码'9'错误"},
      {"producing, default status", {.ID = producing, .Status = 3}, 400, "状态'3'非法"},
      {"done, finish", {.ID = done, .Status = 2}, 403, fmt::format("生产计划单'{}'已完成，不可更改", done)},
      {"done, edit", {.ID = done, .Status = 0}, 403, fmt::format("生产计划单'{}'已完成，不可更改", done)},
      {"done, default status", {.ID = done, .Status = 3}, 403, fmt::format("生产计划单'{}'已完成，不可更改", done)},
      {"no such plan", {.ID = 99999, .Status = 1}, 404, "生产计划单'99999'不存在"},
      {"new without quantity", {.Material = "100000013"}, 400, "计划生产数量'plan'必须大于0"},
      {"new of no SKU", {.Material = "2", .Plan = 10}, 404, "物料编码'2'错误"},
      {"new, a BOM that was never uploaded", {.Material = "100000013", .Plan = 10, .BOM = "up:never.xlsx"}, 500, ""},
      {"new, a BOM path", {.Material = "100000013", .Plan = 10, .BOM = "up:../x.xlsx"}, 500, "'../x.xlsx'不存在（未上传？）"},
  };
  for (const Case& c : cases) {
    auto [code, mesg] = persist(c.plan);
    EXPECT_EQ(code, c.code) << c.name << ": " << mesg;
    if (!c.mesg.empty()) {
      EXPECT_EQ(mesg, c.mesg) << c.name;
    }
  }
  // Starting this plan succeeds below for kLogin, so only the unknown account can cause this
  // refusal.
  EXPECT_EQ(persist({.ID = pending, .Status = 1}, 13900000000), std::make_pair(403, std::string("'13900000000'账号不存在")));
  std::int64_t plans = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM mfg_plan"), plans);
  // These are the four rows inserted above: the refused creations, the two BOM failures among
  // them, left no row behind.
  EXPECT_EQ(plans, 4);
  EXPECT_EQ(stored(pending).status, 0);

  // The start fixes model and batch from the SKU and the month; nothing else changes.
  const std::string prefix = monthPrefix();
  // Batches 2381 to 2383 belong to August 2023 and do not count in the current month, so this
  // start takes number 1. The memo sent along must not be stored, hence the NULL below.
  EXPECT_EQ(persist({.ID = pending, .Plan = 9, .Status = 1, .Memo = "ignored"}).first, 200);
  Stored started = stored(pending);
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.model, "13-21");
  EXPECT_EQ(started.batch, prefix + "1");
  EXPECT_EQ(started.memo, std::nullopt);

  // The finish appends the memo text after "[EOP]"; a memo that was never set stays unset.
  EXPECT_EQ(persist({.ID = producing, .Status = 2, .Memo = "xyz"}).first, 200);
  EXPECT_EQ(stored(producing).memo, "abc[EOP]xyz");
  EXPECT_EQ(stored(producing).status, 2);
  EXPECT_EQ(persist({.ID = nullMemo, .Status = 2, .Memo = "xyz"}).first, 200);
  EXPECT_EQ(stored(nullMemo).memo, std::nullopt);
  EXPECT_EQ(stored(nullMemo).status, 2);
  // Finishing keeps the batch fixed at the start and does not generate another.
  EXPECT_EQ(stored(nullMemo).batch, "2382");
}

// The batch number is a count of started plans plus one, so two starts that read the count
// together would take the same number. Eight threads show that starts wait for one another, and
// the two SKUs show that the count belongs to the class.
TEST_F(Plans, ConcurrentStartsOfAClassTakeBatchesOneToEight) {
  trov_test::prod(14, "MB-02", "vuod");
  const std::int64_t other = trov_test::sku("vuod", 14, "100000014", std::nullopt);
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(insertPlan({.sku = i % 2 ? board_ : other}));
  const std::string prefix = monthPrefix();
  // Sized before the threads start, so that each writes an element of its own and the vector never
  // reallocates under them.
  std::vector<std::pair<int, std::string>> outcomes(ids.size());
  {
    std::vector<std::jthread> starts;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // The index is captured by value because the loop changes it while threads run. The other
      // captures outlive the threads, which the jthread destructors join at the end of this block.
      starts.emplace_back([&, i] { outcomes[i] = persist({.ID = ids[i], .Status = 1}); });
    }
  }
  std::vector<std::string> batches;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(outcomes[i].first, 200) << outcomes[i].second;
    batches.push_back(stored(ids[i]).batch);
  }
  std::vector<std::string> expected;
  for (int n = 1; n <= 8; ++n) expected.push_back(prefix + std::to_string(n));
  // The order is left open, since any thread may start its plan first.
  EXPECT_THAT(batches, ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(Plans, TwoStartsOfOnePlanFixOneModelAndBatch) {
  const std::int64_t id = insertPlan({.sku = board_});
  const std::string prefix = monthPrefix();
  {
    // The later start finds the plan producing: for it the request is a memo and documents
    // change, whose outcome does not matter here.
    std::jthread a([&] { persist({.ID = id, .Status = 1}); });
    std::jthread b([&] { persist({.ID = id, .Status = 1}); });
  }
  EXPECT_EQ(stored(id).status, 1);
  // Number 1 also shows that the model was not generated twice: the second time the plan's own row
  // would be counted and give number 2.
  EXPECT_EQ(stored(id).batch, prefix + "1");
  const std::int64_t next = insertPlan({.sku = board_});
  EXPECT_EQ(persist({.ID = next, .Status = 1}).first, 200);
  EXPECT_EQ(stored(next).batch, prefix + "2");  // one batch was taken, not two
}

TEST_F(Plans, DeletesOnlyPendingPlans) {
  const std::int64_t pending = insertPlan({.sku = board_});
  const std::int64_t producing = insertPlan({.sku = board_, .status = 1, .model = "13-21", .batch = "2381"});
  const std::int64_t done = insertPlan({.sku = board_, .status = 2, .model = "13-21", .batch = "2382"});
  struct Case {
    std::int64_t id;
    int code;  // 200: deleted
    std::string mesg;
  };
  // The order matters: the second case repeats the first id and finds the plan already deleted.
  const Case cases[] = {
      {pending, 200, ""},
      {pending, 404, fmt::format("生产计划单'{}'不存在", pending)},
      {producing, 403, fmt::format("生产计划单'{}'不可删除", producing)},
      {done, 403, fmt::format("生产计划单'{}'不可删除", done)},
      {0, 404, "生产计划单'0'不存在"},
  };
  for (const Case& c : cases) {
    try {
      MfgPlan::Delete(c.id);  // the documents go best effort: the store is not configured here
      // Reached only when Delete raised nothing, so a case that expects 403 or 404 fails here if
      // its plan was deleted after all.
      EXPECT_EQ(c.code, 200) << c.id;
    } catch (const kestlib::HttpReply& r) {
      EXPECT_EQ(r.Code, c.code) << c.id;
      EXPECT_EQ(r.Mesg, c.mesg) << c.id;
    }
  }
  EXPECT_EQ(stored(producing).status, 1);
  EXPECT_EQ(stored(done).status, 2);
}

// The creation times rise from the first plan to the last, so newest first means d, c, b, a.
// Models "M-X" and "M" share batch 241, so a serial finds the right plan only if both its model
// and its batch are compared.
TEST_F(Plans, ListingFilters) {
  trov_test::prod(20, "CAM-9", "camera");
  const std::int64_t camera = trov_test::sku("camera", 20, "200000020", std::nullopt);
  const std::int64_t a = insertPlan({.sku = board_, .status = 1, .model = "M-X", .batch = "241", .memo = "m",
                                     .created = "2024-01-01 00:00:01"});
  const std::int64_t b = insertPlan({.sku = board_, .status = 1, .model = "M-X", .batch = "242", .created = "2024-01-01 00:00:02"});
  const std::int64_t c = insertPlan({.sku = camera, .cls = "camera", .created = "2024-01-01 00:00:03"});
  const std::int64_t d = insertPlan({.sku = board_, .status = 2, .model = "M", .batch = "241", .created = "2024-01-01 00:00:04"});
  insertPlan({.sku = board_, .creator = "gone", .created = "2024-01-01 00:00:05"});  // counted, not listed
  struct Case {
    const char* name;
    std::string cls, material, serial;
    std::int64_t status;
    std::int64_t limit, page;
    std::int64_t total;
    std::vector<std::int64_t> ids;
  };
  // The plan by "gone" raises the totals to 5 and, as it is pending, to 2, but it takes no place
  // on a page: with a limit of 2, page one is d and c, and page two is b and a. The "%" of "1%"
  // matches only itself, so nothing is found.
  const Case cases[] = {
      {"all", "", "", "", 3, 10, 1, 5, {d, c, b, a}},
      {"pending", "", "", "", 0, 10, 1, 2, {c}},
      {"producing", "", "", "", 1, 10, 1, 2, {b, a}},
      {"done", "", "", "", 2, 10, 1, 1, {d}},
      {"class", "camera", "", "", 3, 10, 1, 1, {c}},
      {"material prefix", "", "2000", "", 3, 10, 1, 1, {c}},
      {"material as itself", "", "1%", "", 3, 10, 1, 0, {}},
      {"serial of four fields", "", "", "M-X-241-7", 3, 10, 1, 1, {a}},
      {"serial of three fields", "", "", "M-241-1", 3, 10, 1, 1, {d}},
      {"page two", "", "", "", 3, 2, 2, 5, {b, a}},
  };
  for (const Case& k : cases) {
    ListPage page = GetPlan(k.limit, k.page, 0, k.cls, k.material, k.serial, k.status);
    EXPECT_EQ(page.total, k.total) << k.name;
    // A query that finds nothing still gives an empty array. A null list is kept for serials that
    // name no plan, as checked below.
    ASSERT_TRUE(page.list.is_array()) << k.name;
    std::vector<std::int64_t> ids;
    for (const auto& row : page.list.as_array()) ids.push_back(row.at("id").as_int64());
    EXPECT_EQ(ids, k.ids) << k.name;
  }
  for (const char* serial : {"M-241", "2381", "--1", "M--1"}) {
    ListPage page = GetPlan(10, 1, 0, "", "", serial, 3);
    EXPECT_EQ(page.total, 0) << serial;
    EXPECT_TRUE(page.list.is_null()) << serial;
  }

  const ListPage one = GetPlan(10, 1, 0, "", "", "M-X-241-7", 3);
  const auto& row = one.list.as_array().at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& member : row) keys.emplace_back(member.key());
  // The match is exact and ordered, so it also proves that "bom" and "docs" stay out when no id is
  // given.
  EXPECT_THAT(keys, ::testing::ElementsAre("class", "class_cn", "count", "id", "material", "memo", "model", "plan",
                                           "status", "updated", "user"));
  EXPECT_EQ(row.at("model"), "MB-01");  // the SKU's model, not the serial prefix
  EXPECT_EQ(row.at("class_cn"), "相机主板");
  EXPECT_EQ(row.at("material"), "100000013");
  EXPECT_EQ(row.at("memo"), "m");
  EXPECT_EQ(row.at("user"), "计划员");
  EXPECT_EQ(row.at("plan"), 3);
  EXPECT_EQ(GetPlan(10, 1, 0, "", "", "M-X-242-1", 3).list.as_array().at(0).at("memo"), "");  // NULL
  std::int64_t millis = 0;
  // The database converts its own column to milliseconds, so the expected value does not depend on
  // how the test process reads times.
  rowkit::Scan(db->QueryRow("SELECT CAST(UNIX_TIMESTAMP(updated)*1000 AS SIGNED) FROM mfg_plan WHERE id=?", a), millis);
  EXPECT_EQ(row.at("updated"), millis);
}

TEST_F(Plans, ThePlanOfASerial) {
  trov_test::prod(20, "CAM-9", "camera");
  const std::int64_t camera = trov_test::sku("camera", 20, "200000020", std::nullopt);
  const std::int64_t a = insertPlan({.sku = camera, .cls = "camera", .status = 2, .model = "TC01-SX", .batch = "2381"});
  insertPlan({.sku = 4711, .status = 1, .model = "13-21", .batch = "2381"});  // its SKU is gone
  insertPlan({.sku = board_, .cls = "ghost", .status = 1, .model = "G", .batch = "2381"});  // no hardware type
  struct Case {
    const char* serial;
    PlanInfo info;
    std::string material;  // of findMaterialBySn
    const char* logged;    // the log line, nullptr for none
  };
  // "G-2381-1" separates the two lookups: without a hardware type the plan info stays empty, yet
  // the material is still found through the SKU. The sequence "x" shows that the last field need
  // not be a number.
  const Case cases[] = {
      {"TC01-SX-2381-7", {"200000020", "CAM-9", a, "红外相机"}, "200000020", nullptr},
      {"TC01-SX-2381-x", {"200000020", "CAM-9", a, "红外相机"}, "200000020", nullptr},
      {"13-21-2381-1", {}, "", "'13-21-2381-1'设备数据错误，找不到SKU信息"},
      {"G-2381-1", {}, "100000013", "'G-2381-1'设备数据错误，找不到SKU信息"},
      {"2381-7", {}, "", "'2381-7'SN格式错"},
      {"--1", {}, "", "'--1'SN格式错"},  // pending plans have an empty model and batch
  };
  // Gives "--1" a row with empty model and batch that it would match if the serial were not
  // refused first.
  insertPlan({.sku = board_});
  for (const Case& c : cases) {
    logra_test::CapturedRecords log;
    PlanInfo info = getDevicePlanInfo(c.serial, *db);
    EXPECT_EQ(info.Material, c.info.Material) << c.serial;
    EXPECT_EQ(info.Model, c.info.Model) << c.serial;
    EXPECT_EQ(info.ID, c.info.ID) << c.serial;
    EXPECT_EQ(info.Class, c.info.Class) << c.serial;
    EXPECT_EQ(findMaterialBySn(c.serial, *db), c.material) << c.serial;
    std::vector<std::string> lines;
    for (const auto& item : log.items()) lines.push_back(item.Mesg);
    if (c.logged) {
      // Both lookups run under one capture and may each log, so the expected line only has to be
      // among them. A successful case must log nothing at all.
      EXPECT_THAT(lines, ::testing::Contains(c.logged)) << c.serial;
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty()) << c.serial;
    }
  }
}

}  // namespace
}  // namespace trov
