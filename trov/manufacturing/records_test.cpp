// Product tracking records against the private server: their JSON form, the insert of a list,
// the reading back with creators' names, and the owners' display names.
#include "trov/manufacturing/records.h"

#include "trov/manufacturing/catalogue_test_support.h"

#include "platform/json/encode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace trov {
namespace {

// 2023-08-07 09:05:30 in local time.
rowkit::TimePoint localMorning() {
  std::tm t{};
  t.tm_year = 2023 - 1900;
  t.tm_mon = 7;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 30;
  // Lets mktime work out daylight saving itself, so that the conversion back to local time gives
  // 09:05 again.
  t.tm_isdst = -1;
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::from_time_t(std::mktime(&t)));
}

TEST(ProduceRecords, JsonForm) {
  struct Case {
    const char* memo;
    const char* json;
  };
  // The link prefix counts only in this exact case: "Repair:1" stays a memo. An empty memo is
  // still written, and an empty repair id too.
  const Case cases[] = {
      {"装配至 红外相机 3-1-2381-7",
       R"({"created":"2023年8月7日 09:05","creator":"张三","memo":"装配至 红外相机 3-1-2381-7","operate":"装配","serial":"S"})"},
      {"repair:12", R"({"created":"2023年8月7日 09:05","creator":"张三","operate":"装配","repair_id":"12","serial":"S"})"},
      {"repair:", R"({"created":"2023年8月7日 09:05","creator":"张三","operate":"装配","repair_id":"","serial":"S"})"},
      {"", R"({"created":"2023年8月7日 09:05","creator":"张三","memo":"","operate":"装配","serial":"S"})"},
      {"Repair:1", R"({"created":"2023年8月7日 09:05","creator":"张三","memo":"Repair:1","operate":"装配","serial":"S"})"},
  };
  for (const Case& c : cases) {
    ProduceRecord r{.Serial = "S", .Operate = "装配", .Memo = c.memo, .Creator = "张三", .Created = localMorning()};
    EXPECT_EQ(platform::json::encode(boost::json::value_from(r), {.indent = 0, .newline = false}), c.json) << c.memo;
  }
}

class Records : public ::testing::Test {
 protected:
  // The catalogue is opened once for the suite but cleared before each test, so row counts start
  // from zero.
  static void SetUpTestSuite() { trov_test::openCatalogue(); }
  void SetUp() override { trov_test::clearCatalogue(); }
};

TEST_F(Records, WrittenInOrderWithTheDatabasesTimeAndReadBackOldestFirst) {
  trov_test::account(13800000000, "张三");
  // The ident is the login as 32 hex digits, padded with zeros; the creator's name is found only
  // if this text equals the account's ident.
  const std::string ident = fmt::format("{:032x}", 13800000000);
  // An empty list must be accepted and leave the table empty.
  AddRecord({}, *db);
  std::int64_t n = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM records"), n);
  EXPECT_EQ(n, 0);

  auto [tx, finish] = rowkit::Begin(*db);
  // The first record carries a 2023 time that must be ignored, the second belongs to another
  // serial and must not be read back, and the third names a creator without an account.
  AddRecord({{.Serial = "S-1-1", .Operate = "入库", .Creator = ident, .Created = localMorning()},
             {.Serial = "P-1-1", .Operate = "装配", .Memo = "装配至 红外相机 S-1-1", .Creator = ident},
             {.Serial = "S-1-1", .Operate = "维修完成", .Memo = "repair:12", .Creator = "gone"}},
            tx);
  finish();
  // Starts at 1, so a scan that stores nothing fails the check below instead of passing it.
  std::int64_t stale = 1;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM records WHERE created < NOW() - INTERVAL 1 DAY"), stale);
  EXPECT_EQ(stale, 0);  // the record's own time is not written

  std::vector<ProduceRecord> got = getRecords("S-1-1", *db);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Operate, "入库");
  EXPECT_EQ(got[0].Creator, "张三");
  EXPECT_EQ(got[0].Memo, "");
  EXPECT_EQ(got[1].Operate, "维修完成");
  EXPECT_EQ(got[1].Creator, "");  // no such account
  EXPECT_EQ(got[1].Serial, "S-1-1");
  EXPECT_GT(got[1].Created, rowkit::ZeroTime);
  // "S-1" is only the beginning of a stored serial: the match is on the whole text.
  EXPECT_TRUE(getRecords("S-1", *db).empty());
}

// An operator that fails every statement: the warehouse's name needs no read.
class NoDatabase final : public rowkit::Operator {
  rowkit::Result doExec(std::string_view, std::span<const rowkit::Value>) override { throw std::runtime_error("read"); }
  rowkit::Rows doQuery(std::string_view, std::span<const rowkit::Value>) override { throw std::runtime_error("read"); }
};

TEST_F(Records, OwnerNames) {
  // Two networks share the name "B:7" and the one that is not valid is stored first, so the valid
  // title can win only through the ordering. "A:x" has no valid row and still gives its title.
  trov_test::network("B:7", "旧网络", 0, "a1");
  trov_test::network("B:7", "澜沧江", 1, "b2");
  trov_test::network("A:x", "华山", 0);
  NoDatabase none;
  EXPECT_EQ(GetClientName("plovermast", none), "澜岳仓库");
  // Shows that the operator does raise on a read, which makes the warehouse's answer above proof
  // that no read took place.
  EXPECT_THROW(GetClientName("B:7", none), std::runtime_error);
  struct Case {
    const char* owner;
    const char* name;
  };
  // "12" stands for a fitted part's owner, an inventory id. "Plovermast" differs from the
  // warehouse's name in case, so it is looked up as a network and not found.
  const Case cases[] = {{"B:7", "澜沧江"}, {"A:x", "华山"}, {"12", ""}, {"", ""}, {"Plovermast", ""}};
  for (const Case& c : cases) EXPECT_EQ(GetClientName(c.owner, *db), c.name) << c.owner;
}

}  // namespace
}  // namespace trov
