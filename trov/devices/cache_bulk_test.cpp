// The bulk lookup of KestIDs against the one-at-a-time lookup of the same cache, cold, partly
// warm and past its capacity, with registrations and inventory rows planted by SQL.
#include "trov/devices/cache.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

class BulkLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& base = rowkit::testing::database();
    // Holds back what InitDB prints, so that it does not mix with the test output.
    testing::internal::CaptureStdout();
    trov::InitDB(base.host(), base.pass(), base.name());
    testing::internal::GetCapturedStdout();
  }
  void SetUp() override {
    trov::db->Exec("DELETE FROM kestid");
    trov::db->Exec("DELETE FROM inventory");
    // Replaces the caches after the tables are emptied, so no entry of an earlier test can answer
    // for rows that are gone.
    trov::InitSNCache(*trov::db);
  }
  // The default `ref` is not a number, so a part stocked without one counts as fitted into
  // nothing.
  static std::int64_t stock(const std::string& serial, const std::string& cls, const std::string& ref = "plovermast") {
    return trov::db->Exec("INSERT INTO inventory (serial, class, plan, status, ref) VALUES (?, ?, 1, 0, ?)", serial, cls, ref)
        .LastInsertId();
  }
  static void registration(std::int64_t kestID, const std::string& type, const std::string& serial) {
    trov::db->Exec("INSERT INTO kestid (kestid, type, serial) VALUES (?, ?, ?)", kestID, type, serial);
  }
};

TEST_F(BulkLookup, GivesWhatTheLookupOfEachGives) {
  stock("CAM-1", "camera", "A:farm");
  registration(101, "camera", "CAM-1");
  std::int64_t station = stock("ST-1", "station");
  stock("PTT-1", "ptt", std::to_string(station));
  registration(102, "ptt", "PTT-1");
  stock("RDT-1", "rdt");
  registration(103, "rdt", "RDT-1");
  registration(104, "camera", "GHOST-1");
  // The station's id followed by "x": read as a number it would name the station, but as text it
  // names no row, so the answer has to be "".
  stock("GPS-1", "gps", std::to_string(station) + "x");
  registration(105, "gps", "GPS-1");
  // A well-formed id that no inventory row is expected to have. It passes the parsing and reaches
  // the query for devices, which finds nothing.
  stock("LENS-1", "lens", "999999");
  registration(106, "lens", "LENS-1");
  // 107 has no registration, and 101 stands twice to cover repeated ids: eight entries, seven
  // distinct, which is the size expected below.
  const std::vector<std::uint32_t> ids{101, 102, 103, 104, 105, 106, 107, 101};

  // Cold, then with part of it cached by single lookups, then whole from the cache.
  auto cold = trov::kestIDs2SN(ids);
  trov::InitSNCache(*trov::db);
  std::map<std::uint32_t, std::string> single;
  for (std::uint32_t id : ids) single[id] = trov::kestID2SN().Get(id).value();
  trov::InitSNCache(*trov::db);
  // Warms one real serial and one stored empty answer, so the next bulk call has to mix both kinds
  // of hit with misses.
  trov::kestID2SN().Get(102);
  trov::kestID2SN().Get(107);
  auto partly = trov::kestIDs2SN(ids);
  auto warm = trov::kestIDs2SN(ids);
  EXPECT_EQ(single.at(101), "CAM-1");
  EXPECT_EQ(single.at(102), "ST-1");
  for (const auto& [id, serial] : single) {
    EXPECT_EQ(cold.at(id), serial) << id;
    EXPECT_EQ(partly.at(id), serial) << id;
    EXPECT_EQ(warm.at(id), serial) << id;
  }
  EXPECT_EQ(cold.size(), 7u);
  // What the bulk lookup read is in the cache now: a change of the rows is not seen.
  trov::db->Exec("UPDATE inventory SET serial='CAM-2' WHERE serial='CAM-1'");
  EXPECT_EQ(trov::kestID2SN().Get(101).value(), "CAM-1");
}

TEST_F(BulkLookup, MoreThanTheCacheHolds) {
  // 8192 + 500 gives 8692 ids, which the bulk lookup reads in nine chunks, the last with 692.
  const std::size_t n = trov::kSNCacheCapacity + 500;
  std::vector<rowkit::Record> ids, stockRows;
  std::vector<std::uint32_t> keys;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string serial = fmt::format("ST-9-{:05}", i);
    ids.push_back({{"kestid", static_cast<std::int64_t>(1000 + i)}, {"type", "station"}, {"serial", serial}});
    stockRows.push_back({{"serial", serial}, {"class", "station"}, {"plan", 1}});
    keys.push_back(static_cast<std::uint32_t>(1000 + i));
  }
  rowkit::InsertRows(*trov::db, "kestid", ids);
  rowkit::InsertRows(*trov::db, "inventory", stockRows);
  // The second pass starts with a full cache that still lacks at least 500 of the ids, so hits and
  // fresh reads have to combine into a complete result.
  for (int pass = 0; pass < 2; ++pass) {
    auto serials = trov::kestIDs2SN(keys);
    ASSERT_EQ(serials.size(), n);
    // Checks a sample of nine ids, from index 0 to 7976, spread over the chunks.
    for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(serials.at(keys[i]), fmt::format("ST-9-{:05}", i)) << pass;
  }
  // The cache ends exactly full: storing more than it holds pushes entries out and does not let it
  // grow.
  EXPECT_EQ(trov::kestID2SN().size(), trov::kSNCacheCapacity);
}

}  // namespace
