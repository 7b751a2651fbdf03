// The serial and KestID lookup caches and the hardware-name cache against the private server,
// with registrations and inventory rows planted by SQL.
#include "trov/devices/cache.h"

#include "rowkit/rowkit.h"
#include "rowkit/testing/test_db.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

class Caches : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& base = rowkit::testing::database();
    testing::internal::CaptureStdout();
    trov::InitDB(base.host(), base.pass(), base.name());
    testing::internal::GetCapturedStdout();
    trov::initProd2Name();
  }
  void SetUp() override {
    trov::db->Exec("DELETE FROM kestid");
    trov::db->Exec("DELETE FROM inventory");
    trov::InitSNCache(*trov::db);
  }

  // An inventory row; gives its id.
  static std::int64_t stock(const std::string& serial, const std::string& cls, int status = 0,
                            const std::string& ref = "plovermast") {
    return trov::db
        ->Exec("INSERT INTO inventory (serial, class, plan, status, ref) VALUES (?, ?, 1, ?, ?)", serial, cls, status, ref)
        .LastInsertId();
  }
  static void registration(std::int64_t kestID, const std::string& type, const std::string& serial) {
    trov::db->Exec("INSERT INTO kestid (kestid, type, serial) VALUES (?, ?, ?)", kestID, type, serial);
  }
};

TEST_F(Caches, TranslateBetweenSerialsAndKestIDs) {
  // A camera with its own registration; a station without one whose fitted board has one; a
  // board in stock; a registration the inventory does not know.
  stock("CAM-1", "camera", 2, "A:farm");
  registration(101, "camera", "CAM-1");
  std::int64_t station = stock("ST-1", "station");
  stock("PTT-1", "ptt", 1, std::to_string(station));
  registration(102, "ptt", "PTT-1");
  stock("RDT-1", "rdt", 0);
  registration(103, "rdt", "RDT-1");
  registration(104, "camera", "GHOST-1");
  // A part whose ref is junk that starts with the station's id: as a number it would name it.
  stock("GPS-1", "gps", 1, std::to_string(station) + "x");
  registration(105, "gps", "GPS-1");

  struct SerialCase {
    const char* serial;
    std::optional<std::uint32_t> kestID;
  } serials[] = {
      {"CAM-1", 101},
      {"cam-1", 101},  // the database compares without case; the cache keeps both spellings
      {"ST-1", 102},   // through its fitted part
      {"RDT-1", 103},
      {"GHOST-1", std::nullopt},  // no inventory row
      {"NONE-1", std::nullopt},
  };
  for (const auto& c : serials) EXPECT_EQ(trov::sn2KestID().Get(c.serial), c.kestID) << c.serial;
  EXPECT_EQ(trov::sn2KestID().size(), 4u);

  struct KestIDCase {
    std::uint32_t kestID;
    const char* serial;
  } kestIDs[] = {
      {101, "CAM-1"},
      {102, "ST-1"},  // a fitted part: the serial of its device
      {103, ""},      // a part in stock
      {104, ""},      // not in the inventory
      {105, ""},      // a part whose ref names no row as text
      {999, ""},      // no registration
  };
  for (const auto& c : kestIDs) EXPECT_EQ(trov::kestID2SN().Get(c.kestID), c.serial) << c.kestID;
  EXPECT_EQ(trov::kestID2SN().size(), 6u) << "the empty answers are stored too";
  EXPECT_EQ(trov::sn2KestID().capacity(), 8192u);
  EXPECT_EQ(trov::kestID2SN().capacity(), 8192u);
}

TEST_F(Caches, EmptyAnswersAreCachedAndMissingSerialsAreAskedAgain) {
  EXPECT_EQ(trov::kestID2SN().Get(201), "");
  EXPECT_EQ(trov::sn2KestID().Get("CAM-2"), std::nullopt);
  stock("CAM-2", "camera");
  registration(201, "camera", "CAM-2");
  // The KestID keeps its cached empty answer; the serial, never stored, is found now.
  EXPECT_EQ(trov::kestID2SN().Get(201), "");
  EXPECT_EQ(trov::sn2KestID().Get("CAM-2"), 201u);
  // Found once, kept: a later change of the registration is not seen.
  trov::db->Exec("UPDATE kestid SET kestid=202 WHERE kestid=201");
  EXPECT_EQ(trov::sn2KestID().Get("CAM-2"), 201u);
}

TEST_F(Caches, HardwareNames) {
  EXPECT_EQ(trov::prod2Name().Get("camera"), "红外相机");
  EXPECT_EQ(trov::prod2Name().Get("gadget"), std::nullopt);
  trov::db->Exec("INSERT INTO def_hw (prod, kind, name, seq) VALUES ('gadget', 0, '小部件', 99)");
  EXPECT_EQ(trov::prod2Name().Get("gadget"), "小部件");
  trov::db->Exec("DELETE FROM def_hw WHERE prod='gadget'");
  EXPECT_EQ(trov::prod2Name().Get("gadget"), "小部件") << "entries never expire";
  EXPECT_EQ(trov::prod2Name().capacity(), 16u);

  // Without a database the lookup is logged and answers nothing.
  rowkit::Pool* pool = trov::db;
  trov::db = nullptr;
  EXPECT_EQ(trov::prod2Name().Get("station"), std::nullopt);
  trov::db = pool;
  EXPECT_EQ(trov::prod2Name().Get("station"), "基站");
}

}  // namespace
