// The KestID registry over real HTTP on loopback with real sessions, on the private server:
// listing filters and visibility, the checks of a POST, allocation from the ranges, binding,
// the operation log and parallel registrations.
#include "trov/devices/api_test_support.h"
#include "trov/devices/apis.h"
#include "trov/devices/cache.h"

#include "trov/conf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace trov {
namespace {

using kestlib::RoleAdmin;
using kestlib::RoleCustomer;
using kestlib::RoleProduction;

// Each test starts from empty tables, fresh lookups and the same ranges, and may change them
// freely, since SetUp restores all three.
class Registry : public trov_test::DeviceApis {
 protected:
  static void SetUpTestSuite() {
    DeviceApis::SetUpTestSuite();
    // Must follow the base setup, which creates the server whose router is used here.
    initApiKestID({&server_->router()});
  }
  void SetUp() override {
    // Emptied before the lookups are initialised, so they start without rows of an earlier test.
    for (const char* table : {"kestid", "inventory", "oplog", "client"}) db->Exec(fmt::format("DELETE FROM {}", table));
    InitSNCache(*db);
    // Camera has a tiny first range, so that two registrations are enough to push allocation into
    // the second.
    cfg.KestAlloc = {{"camera", {{1, 2}, {10, 20}}}, {"ptt", {{100, 199}}}, {"gps", {{300, 399}}}};
    // Comes after the DELETE because token() also writes the account row to `client`; without that
    // row each logged POST would be refused.
    admin_ = token(RoleAdmin, 13800000001);
  }
  // Returns the new row's id, which a fitted part stores as text in its `ref` to name its device.
  static std::int64_t stock(const std::string& serial, const std::string& cls, int status = 0,
                            const std::string& ref = "plovermast") {
    return db->Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,?,1,?,?)", serial, cls, status, ref)
        .LastInsertId();
  }
  // Writes the table directly, past the API: no allocation, no log row and no dropping of cached
  // lookups. `updated` sets the place in the listing, newest first.
  static void registration(std::int64_t kestID, const std::string& type, const std::string& serial,
                           const char* bom = nullptr, const char* updated = "2024-01-01 00:00:00") {
    db->Exec("INSERT INTO kestid (kestid,type,serial,bom,updated) VALUES (?,?,?,?,?)", kestID, type, serial,
             bom ? rowkit::Value(bom) : rowkit::Value(nullptr), updated);
  }
  Reply post(const std::string& form) { return call("POST", "/api/kestid", "t=" + admin_ + "&" + form); }
  Reply get(const std::string& query) { return call("GET", "/api/kestid?t=" + admin_ + "&" + query); }
  // The "kestid" texts of a listing, in order.
  static std::vector<std::string> kestIDs(const Reply& r) {
    std::vector<std::string> out;
    // The listing carries database values as text, so the ids are strings here, while a
    // registration's reply has a number.
    for (const auto& row : r.data().at("list").as_array()) out.emplace_back(row.at("kestid").as_string());
    return out;
  }
  // The oplog rows as "stat mesg", in order.
  static std::vector<std::string> oplog() {
    std::vector<std::string> out;
    for (const auto& row : rowkit::FetchRows(db->Query("SELECT stat,mesg FROM oplog ORDER BY id"))) {
      out.push_back(row.Str("stat") + " " + row.Str("mesg"));
    }
    return out;
  }
  std::string admin_;
};

// The junk token shows the order of the checks: 503 comes before the token is looked at. Help
// needs no token at all.
TEST_F(Registry, ClosedWithoutRangesButHelpStillAnswers) {
  cfg.KestAlloc.clear();
  for (const char* method : {"GET", "POST"}) {
    auto r = call(method, "/api/kestid?t=junk");
    EXPECT_EQ(r.code(), 503) << method;
    EXPECT_EQ(r.mesg(), "KESTID注册服务已关闭") << method;
  }
  auto help = call("GET", "/api/kestid?help");
  EXPECT_EQ(help.code(), 200);
  EXPECT_TRUE(help.data().is_object()) << help.body;
}

// Covers the refusals ahead of the two actions: 403 for a customer, 401 for a bad token, 400 for
// paging values out of range.
TEST_F(Registry, RightsParameterErrorsAndOtherMethods) {
  EXPECT_EQ(call("GET", "/api/kestid?t=" + token(RoleCustomer, 13800000002)).mesg(), "您无权管理设备注册");
  EXPECT_EQ(call("GET", "/api/kestid?t=" + token(RoleProduction, 13800000003)).code(), 200);
  EXPECT_EQ(call("GET", "/api/kestid?t=bad").code(), 401);
  for (const char* query : {"page=0", "limit=101"}) {
    auto r = get(query);
    EXPECT_EQ(r.code(), 400) << query;
    EXPECT_EQ(r.mesg(), "调用参数错误") << query;
  }
  stock("CAM-1", "camera");
  // DELETE passes the checks but matches neither action, so the reply is an empty 200 and nothing
  // is stored.
  auto r = call("DELETE", "/api/kestid?t=" + admin_ + "&serial=CAM-1&type=camera");
  EXPECT_EQ(r.code(), 200);
  EXPECT_TRUE(r.data().is_null());
  EXPECT_EQ(r.mesg(), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kestid"), 0);
}

// Seven registrations are stored and four are listed. The dates fix their order: 1, 2, 100, then 5
// with the default date.
TEST_F(Registry, ListingShowsProductsInTheInventoryWithTheirDevicesSerial) {
  stock("CAM-1", "camera", 0);
  registration(1, "camera", "CAM-1", "BOM-A", "2024-01-05 00:00:00");
  stock("CAM-2", "camera", 2, "A:farm");
  registration(2, "camera", "CAM-2", nullptr, "2024-01-04 00:00:00");
  stock("CAM-3", "camera", 3);  // scrapped: not listed
  registration(3, "camera", "CAM-3");
  // The station has no registration of its own; it is reached only through the part fitted into
  // it.
  std::int64_t station = stock("ST-1", "station", 0);
  stock("PTT-1", "ptt", 1, std::to_string(station));  // fitted: listed with its device's serial
  registration(100, "ptt", "PTT-1", nullptr, "2024-01-03 00:00:00");
  stock("PTT-2", "ptt", 0);  // a part in stock: not listed
  registration(101, "ptt", "PTT-2");
  registration(4, "camera", "GHOST-1");  // not in the inventory: never listed
  // Visibility goes by the inventory row's class, camera, and the type name by the registration's
  // own type, so this row is listed without a name.
  registration(5, "gadget", "CAM-5");
  stock("CAM-5", "camera", 0);  // a type without a def_hw row: type_cn null

  auto all = get("");
  ASSERT_EQ(all.code(), 200) << all.body;
  EXPECT_EQ(all.data().at("total").as_int64(), 4);
  EXPECT_EQ(kestIDs(all), (std::vector<std::string>{"1", "2", "100", "5"}));
  const auto& first = all.data().at("list").at(0).as_object();
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  // The full set of keys is compared so that an inventory column slipping into the rows would be
  // noticed.
  EXPECT_EQ(keys, (std::vector<std::string>{"bom", "created", "kestid", "serial", "type", "type_cn", "updated"}));
  EXPECT_EQ(first.at("type_cn").as_string(), "红外相机");
  EXPECT_EQ(first.at("bom").as_string(), "BOM-A");
  EXPECT_TRUE(all.data().at("list").at(1).at("bom").is_null());
  EXPECT_EQ(all.data().at("list").at(2).at("serial").as_string(), "ST-1");
  EXPECT_TRUE(all.data().at("list").at(3).at("type_cn").is_null());

  // `total` is the count before paging, so it stays 4 on page 2 and on a page far past the end. In
  // "+cam*" the plus decodes to a space, which is trimmed, and the match ignores case.
  struct Case {
    const char* query;
    std::vector<std::string> kestIDs;
    std::int64_t total;
  } cases[] = {
      {"type=camera", {"1", "2"}, 2},
      {"type=+cam*", {"1", "2"}, 2},
      {"type=%20ptt%20", {"100"}, 1},
      {"kestid=2", {"2"}, 1},
      {"kestid=1*", {"1", "100"}, 2},
      {"serial=CAM-1", {"1"}, 1},
      {"serial=cam-1", {"1"}, 1},       // through the cache, which the database answers without case
      {"serial=ST-1", {"100"}, 1},      // a device through its fitted part
      {"serial=CAM*", {"1", "2", "5"}, 3},
      {"serial=NONE*", {}, 0},          // no device matched: nothing, not everything
      {"serial=PTT-1", {"100"}, 1},
      {"limit=1&page=2", {"2"}, 4},
      {"limit=100&page=99999999999999999", {}, 4},
  };
  for (const auto& c : cases) {
    auto r = get(c.query);
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.body;
    EXPECT_EQ(kestIDs(r), c.kestIDs) << c.query;
    EXPECT_EQ(r.data().at("total").as_int64(), c.total) << c.query;
  }
}

// All of these fail before the operation is started, either in post's own checks or on the blank
// type.
TEST_F(Registry, RefusedPostsLeaveNoLogRow) {
  stock("CAM-1", "camera");
  // "%3Cnil%3E" is "<nil>", which counts as not given. "CAM%201" and "%20CAM-1" show that blanks
  // in or around a serial are refused, not removed, and "B./1" that two different separators in a
  // row are refused as well.
  struct Case {
    const char* form;
    const char* mesg;
  } cases[] = {
      {"kestid=0&serial=CAM-1", "非法KestID：0"},
      {"kestid=-3&serial=CAM-1", "非法KestID：-3"},
      {"kestid=%20abc%20&serial=CAM-1", "非法KestID：abc"},
      {"type=camera", "至少提供一个整机或部件序列号"},
      {"type=camera&serial=%20%20&bom=%3Cnil%3E", "至少提供一个整机或部件序列号"},
      {"type=camera&serial=CAM--1", "序列号'serial'非法：CAM--1"},
      {"type=camera&serial=C1", "序列号'serial'非法：C1"},
      {"type=camera&serial=-CAM1", "序列号'serial'非法：-CAM1"},
      {"type=camera&serial=CAM%201", "序列号'serial'非法：CAM 1"},
      {"type=camera&serial=%20CAM-1", "序列号'serial'非法： CAM-1"},
      {"type=camera&serial=CAM-1&bom=B./1", "序列号'bom'非法：B./1"},
      {"type=%20&serial=CAM-1", "注册设备时必须提供类型（type）"},
  };
  for (const auto& c : cases) {
    auto r = post(c.form);
    EXPECT_EQ(r.code(), 400) << c.form;
    EXPECT_EQ(r.mesg(), c.mesg) << c.form;
  }
  EXPECT_TRUE(oplog().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM kestid"), 0);

  // A caller without an account: 500 with the operation log's refusal, nothing stored.
  auto orphan = call("POST", "/api/kestid", "t=" + token(RoleAdmin, 13800000009, false) + "&type=camera&serial=CAM-1");
  EXPECT_EQ(orphan.code(), 500);
  EXPECT_EQ(orphan.mesg(), "'13800000009'账号不存在");
  EXPECT_EQ(count("SELECT COUNT(*) FROM kestid"), 0);
}

// Walks through a full first range, the step into the second, a gap, an exhausted type and the
// upper limit of the column.
TEST_F(Registry, RegistrationAllocatesFromTheRanges) {
  for (const char* serial : {"CAM-A", "CAM-B", "CAM-C", "CAM-D"}) stock(serial, "camera");
  registration(1, "camera", "OLD-1");
  registration(2, "camera", "OLD-2");
  registration(15, "gps", "OLD-3");  // another type inside camera's range: not looked at

  // Sent in lower case on purpose: the inventory check, the stored row and the log all work with
  // the upper-cased form.
  auto r = post("type=camera&serial=cam-a&bom=bom-1");
  ASSERT_EQ(r.code(), 200) << r.body;
  // The highest camera number in 1-2 is 2, so 3 is past the end; 10-20 holds no camera row and
  // starts at 10.
  EXPECT_EQ(r.data().as_int64(), 10) << "the first range is full";
  EXPECT_EQ(r.mesg(), "OK");
  auto row = rowkit::FetchRows(db->Query("SELECT type,serial,bom FROM kestid WHERE kestid=10")).at(0);
  EXPECT_EQ(row.Str("serial"), "CAM-A");
  EXPECT_EQ(row.Str("bom"), "BOM-1");
  EXPECT_EQ(post("type=camera&serial=CAM-B").data().as_int64(), 11);

  auto args = rowkit::FetchRows(db->Query("SELECT operator,oper,args,stat,mesg FROM oplog ORDER BY id")).at(0);
  EXPECT_EQ(args.Str("operator"), "13800000001");
  EXPECT_EQ(args.Str("oper"), "OP_DEVICE_REG");
  // Compared as parsed JSON, so the order of the members doesn't matter.
  EXPECT_EQ(boost::json::parse(args.Str("args")),
            boost::json::parse(R"({"action":"register","type":"camera","serials":{"serial":"CAM-A","bom":"BOM-1"}})"));
  EXPECT_EQ(args.Str("stat"), "200");
  EXPECT_EQ(args.Str("mesg"), "OK");

  // A gap inside a range is not reused: after 1 and 3 of [1, 5] comes 4.
  cfg.KestAlloc["camera"] = {{1, 5}};
  db->Exec("DELETE FROM kestid WHERE kestid IN (2,10,11)");
  // The gps row becomes the camera row 3, which leaves 1 and 3 in use with 2 free.
  db->Exec("UPDATE kestid SET kestid=3 WHERE kestid=15");
  db->Exec("UPDATE kestid SET type='camera' WHERE kestid=3");
  EXPECT_EQ(post("type=camera&serial=CAM-C").data().as_int64(), 4);
  EXPECT_EQ(post("type=camera&serial=CAM-D").data().as_int64(), 5);
  stock("CAM-E", "camera");
  // The two registrations above took 4 and 5, so the next candidate would be 6. The refusal stores
  // nothing, and CAM-E can be registered again below.
  auto full = post("type=camera&serial=CAM-E");
  EXPECT_EQ(full.code(), 507);
  EXPECT_EQ(full.mesg(), "设备类型'camera'已无KestID可分配");

  // Ranges end with the column: numbers past 2147483647 are never handed out.
  cfg.KestAlloc["camera"] = {{2147483647, 4294967295}};
  EXPECT_EQ(post("type=camera&serial=CAM-E").data().as_int64(), 2147483647);
  stock("CAM-F", "camera");
  // The candidate is 2147483648, held in 64 bits without overflow, and above the clamped end of
  // the range.
  EXPECT_EQ(post("type=camera&serial=CAM-F").code(), 507);
}

// Registers against each inventory state, and checks that a refusal after the operation began is
// logged just like a success.
TEST_F(Registry, RegistrationChecksTypeAndInventory) {
  // The two stations' ids become the refs of their parts, so the same kind of part is tried in a
  // shipped and in a stocked device.
  std::int64_t shipped = stock("ST-9", "station", 2, "A:farm");
  std::int64_t stocked = stock("ST-8", "station", 0);
  stock("PTT-9", "ptt", 1, std::to_string(shipped));
  stock("PTT-8", "ptt", 1, std::to_string(stocked));
  stock("PTT-7", "ptt", 0);
  stock("GPS-1", "gps", 1, "junk");
  stock("CAM-9", "camera", 3);
  // "station" is a known type without ranges and "gadget" is not a known type, hence two messages.
  // With only a BOM number the 404 text has no serial in front.
  struct Case {
    const char* form;
    int code;
    const char* mesg;
  } cases[] = {
      {"type=station&serial=ST-8", 400, "设备类型'station'未定义"},
      {"type=gadget&serial=ST-8", 400, "非法设备类型：gadget"},
      {"type=ptt&serial=PTT-9", 404, "PTT-9设备不在库存中"},  // fitted into a shipped device
      {"type=gps&serial=GPS-1", 404, "GPS-1设备不在库存中"},  // fitted into nothing known
      {"type=camera&serial=CAM-9", 404, "CAM-9设备不在库存中"},
      {"type=camera&serial=CAM-0", 404, "CAM-0设备不在库存中"},
      {"type=camera&bom=BOM-1", 404, "设备不在库存中"},
      {"type=ptt&serial=PTT-8", 200, "OK"},  // fitted into a device in stock
      {"type=ptt&serial=PTT-7", 200, "OK"},  // a part in stock
  };
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    auto r = post(c.form);
    EXPECT_EQ(r.code(), c.code) << c.form << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.form;
    // Collected in the order of the calls, since oplog() reads the rows by id.
    logged.push_back(std::to_string(c.code) + " " + c.mesg);
  }
  EXPECT_EQ(oplog(), logged) << "every reply after the log row is in it";
  // One row for each of the two cases that answered 200.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kestid"), 2);
}

// Binds through the API and then asks the lookups, which must not keep answers from before the
// binding.
TEST_F(Registry, BindingUpdatesTheRowAndTheLookups) {
  stock("CAM-1", "camera");
  stock("CAM-2", "camera");
  registration(1, "camera", "CAM-1");
  registration(2, "camera", "OLD-2");
  // These two calls also put the old answers into the lookups; without them the checks after the
  // binding could not show that anything was dropped.
  EXPECT_EQ(kestID2SN().Get(2), "") << "not in the inventory yet";
  EXPECT_EQ(sn2KestID().Get("CAM-1"), 1u);
  // KestID 7 has no row. CAM-1 belongs to KestID 1, so binding it to 2 conflicts, and the reply
  // quotes it in upper case. The last case repeats stored values and must not be taken for an
  // unknown KestID.
  struct Case {
    const char* form;
    int code;
    const char* mesg;
  } cases[] = {
      {"kestid=7&serial=CAM-2", 404, "KestID不存在：7"},
      {"kestid=2&serial=cam-1", 409, "属性'serial'的值'CAM-1'已被其他设备占用"},
      {"kestid=2&serial=CAM-2&bom=B-2", 200, "KestID '2' 已更新"},
      {"kestid=%202%20&serial=CAM-2&bom=B-2", 200, "KestID '2' 已更新"},  // the same values again
  };
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    auto r = post(c.form);
    EXPECT_EQ(r.code(), c.code) << c.form << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.form;
    logged.push_back(std::to_string(c.code) + " " + c.mesg);
  }
  EXPECT_EQ(oplog(), logged);
  // Index 2 is the third POST, the first binding that succeeded; the 404 and the 409 come before
  // it in the log.
  auto args = rowkit::FetchRows(db->Query("SELECT args FROM oplog ORDER BY id")).at(2);
  EXPECT_EQ(boost::json::parse(args.Str("args")),
            boost::json::parse(R"({"action":"bind","kestid":2,"serials":{"serial":"CAM-2","bom":"B-2"}})"));
  EXPECT_EQ(kestID2SN().Get(2), "CAM-2") << "the binding dropped the stale answer";
  EXPECT_EQ(sn2KestID().Get("CAM-2"), 2u);

  // Moving the serial of KestID 1 to CAM-3 drops the lookups of its old serial.
  stock("CAM-3", "camera");
  // The request names only the KestID and the new serial, so dropping the answer for CAM-1, read
  // above as 1, depends on the old serial being found from the KestID.
  EXPECT_EQ(post("kestid=1&serial=CAM-3").code(), 200);
  EXPECT_EQ(sn2KestID().Get("CAM-1"), std::nullopt);
  EXPECT_EQ(kestID2SN().Get(1), "CAM-3");
}

// Registers 20 devices at once, so that overlapping transactions compete for the next number of
// one range.
TEST_F(Registry, ParallelRegistrationsOfOneTypeGetConsecutiveNumbers) {
  constexpr int kDevices = 20;
  cfg.KestAlloc["camera"] = {{1000, 1999}};
  for (int i = 0; i < kDevices; ++i) stock(fmt::format("CAM-{}", i), "camera");
  // Sized in advance: each thread writes its own element, and the vector does not reallocate while
  // they run.
  std::vector<Reply> replies(kDevices);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDevices; ++i) {
    // `i` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, i] { replies[i] = post(fmt::format("type=camera&serial=CAM-{}", i)); });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> numbers;
  for (const auto& r : replies) {
    ASSERT_EQ(r.code(), 200) << r.body;
    numbers.insert(r.data().as_int64());
  }
  // 20 different numbers with 1000 as the lowest and 1019 as the highest leave no room for a
  // duplicate or a gap.
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kDevices));
  EXPECT_EQ(*numbers.begin(), 1000);
  EXPECT_EQ(*numbers.rbegin(), 1000 + kDevices - 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM oplog WHERE stat=200"), kDevices);
}

}  // namespace
}  // namespace trov
