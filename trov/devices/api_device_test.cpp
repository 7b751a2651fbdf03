// The device owner, KestID BOM and device-number APIs over real HTTP on loopback with real
// sessions, the private server, the fake scheduler and a device store in a folder of the test.
#include "trov/devices/api_test_support.h"
#include "trov/devices/apis.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"

#include "trov/conf.h"
#include "trov/networks/sched_tokens.h"

#include "tests/fakes/scheduler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace trov {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using fakes::FakeScheduler;

using kestlib::RoleAdmin;
using kestlib::RoleCustomer;

// Sends real requests to three device APIs on a server shared by the suite, with the database and
// a temporary device folder as the state behind them. The routes are registered once; before each
// test the tables are emptied, the folder is made anew and an administrator's token is issued.
// Tests insert rows directly, call an API and compare the reply with their expectations and, for a
// device number, with the stored device and the fake scheduler's requests.
class DeviceApisTest : public trov_test::DeviceApis {
 protected:
  static void SetUpTestSuite() {
    DeviceApis::SetUpTestSuite();
    initApiDeviceOwner({&server_->router()});
    initApiKestidBom({&server_->router()});
    initApiDevice({&server_->router()});
  }
  void SetUp() override {
    for (const char* table : {"kestid", "inventory", "client", "net_auth", "net_assign", "scheduler"}) {
      db->Exec(fmt::format("DELETE FROM {}", table));
    }
    // Runs after the deletes, so that the cache starts from empty tables and not from an earlier
    // test's serials.
    InitSNCache(*db);
    // mkdtemp replaces the six X characters in place, so the name must sit in a writable string;
    // if it fails, the assertion leaves SetUp before CachePath is changed.
    std::string pattern = (fs::temp_directory_path() / "trov-devapi-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    cache_ = pattern;
    cfg.CachePath = cache_.string();
    initDeviceIndex();
    admin_ = token(RoleAdmin, 13800000001);
  }
  void TearDown() override { fs::remove_all(cache_); }

  static std::int64_t stock(const std::string& serial, const std::string& cls, int status, const std::string& ref) {
    return db->Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,?,1,?,?)", serial, cls, status, ref)
        .LastInsertId();
  }
  // The login is stored as 32 zero-padded hex digits: 13800000001 becomes 23 zeros followed by
  // 3368b4a01. Use the number given to token(), or the grant misses that session.
  static void grant(std::uint64_t login, const std::string& spec) {
    db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", fmt::format("{:032x}", login), spec);
  }
  fs::path cache_;
  std::string admin_;
};

TEST_F(DeviceApisTest, OwnersOfDevicesByKestID) {
  std::int64_t station = stock("ST-1", "station", 2, "A:farm");
  stock("PTT-1", "ptt", 1, std::to_string(station));
  stock("PTT-2", "ptt", 0, "plovermast");
  stock("CAM-1", "camera", 0, "plovermast");
  db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES (101,'ptt','PTT-1'),(102,'ptt','PTT-2'),(103,'camera','CAM-1')");
  // Seven pieces give six keys, because the answer is keyed by the text as sent and the repeated
  // 101 is looked up once. 103 and +103 stay separate keys for one KestID; word reads as 0 and 999
  // is unregistered, so both get an empty owner. A bare plus in a query would mean a space, hence
  // %2B.
  auto r = call("GET", "/api/device_owner?t=" + admin_ + "&kestid=101,102,word,103,101,999,%2B103");
  ASSERT_EQ(r.code(), 200) << r.body;
  // "+103" is 103, as the registry reads a KestID.
  EXPECT_EQ(r.data(), bj::parse(R"({"+103":"plovermast","101":"A:farm","102":"","103":"plovermast","999":"","word":""})"));
  EXPECT_EQ(call("GET", "/api/device_owner?t=" + token(RoleCustomer, 13800000002) + "&kestid=103").code(), 200)
      << "no role is needed";
  EXPECT_EQ(call("GET", "/api/device_owner?t=" + admin_).code(), 400);
}

TEST_F(DeviceApisTest, BOMNumbersOfAType) {
  // B-1 occurs twice, the empty and NULL numbers must both be left out, and B-9 belongs to a
  // station, so camera leaves only B-1 and B-2.
  db->Exec("INSERT INTO kestid (kestid,type,serial,bom) VALUES (1,'camera','A','B-1'),(2,'camera','B','B-1'),"
           "(3,'camera','C',''),(4,'camera','D',NULL),(5,'camera','E','B-2'),(6,'station','F','B-9')");
  struct Case {
    const char* query;
    const char* data;
  } cases[] = {{"", "[]"}, {"&stype=", "[]"}, {"&stype=nothing", "[]"}};
  for (const auto& c : cases) {
    auto r = call("GET", "/api/ui/kestid/bom?t=" + admin_ + c.query);
    EXPECT_EQ(r.code(), 200) << c.query;
    EXPECT_EQ(r.data(), bj::parse(c.data)) << c.query;
  }
  auto r = call("GET", "/api/ui/kestid/bom?t=" + admin_ + "&stype=camera");
  std::set<std::string> boms;
  for (const auto& row : r.data().as_array()) boms.emplace(row.at("bom").as_string());
  EXPECT_EQ(boms, (std::set<std::string>{"B-1", "B-2"}));
  // The set above would hide a repeated number, so the row count is what proves that B-1 came back
  // once.
  EXPECT_EQ(r.data().as_array().size(), 2u);
}

TEST_F(DeviceApisTest, DeviceNumberIsSetAtTheSchedulerThenInTheStore) {
  FakeScheduler sched;
  sched.writeRow(*db);
  sched.acceptToken("sched-tok");
  sched.setDevices(bj::array{bj::object{{"kestid", "7"}, {"network", "A:farm"}, {"props", bj::object()}}});
  db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES (?,'A:farm','农场',1,'{}')", sched.ident());
  stock("CAM-7", "camera", 2, "A:farm");
  stock("CAM-8", "camera", 2, "A:gone");
  stock("CAM-9", "camera", 2, "A:farm");
  db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES (7,'camera','CAM-7'),(8,'camera','CAM-8'),(9,'camera','CAM-9')");
  // Only 7 and 8 get a file; 9 is stocked and registered without one, which the 500 case below
  // needs.
  for (auto [kestID, network] : {std::pair{7, "A:farm"}, std::pair{8, "A:gone"}}) {
    device d;
    d.KestID = kestID;
    d.Type = "camera";
    d.Installed = 1;
    d.Network = network;
    d.UserSN = "OLD";
    d.Save();
  }
  networkIndex().Add("A:farm", 9);  // in the index, but no file
  grant(13800000001, "%");
  const std::string mine = token(RoleAdmin, 13800000003);
  grant(13800000003, "A:other");

  auto post = [&](const std::string& form, const std::string& t) { return call("POST", "/api/ui/device", "t=" + t + "&" + form); };
  EXPECT_EQ(call("GET", "/api/ui/device?help").mesg(), "method not allowed");
  EXPECT_EQ(call("GET", "/api/ui/device?help").code(), 405);
  struct Case {
    const char* name;
    std::string form;
    std::string t;
    int code;
    std::string mesg;
  } refusals[] = {
      {"customer", "dev_sn=CAM-7&dev_no=N1", token(RoleCustomer, 13800000002), 403, "您无权监控设备状态"},
      {"missing dev_no", "dev_sn=CAM-7", admin_, 400, "调用参数错误"},
      {"comma", "dev_sn=CAM-7&dev_no=N%2C1", admin_, 400, "设备编号不能包含逗号"},
      {"unknown serial", "dev_sn=NONE&dev_no=N1", admin_, 400, "无效的dev_sn"},
      {"foreign network", "dev_sn=CAM-7&dev_no=N1", mine, 403, "您无权查看改设备"},
      {"no scheduler", "dev_sn=CAM-8&dev_no=N1", admin_, 400, "错误的数据，无法找到对应的a2s"},
      {"no token", "dev_sn=CAM-7&dev_no=N1", admin_, 400, "错误的数据，无法连接到对应的a2s"},
  };
  for (const auto& c : refusals) {
    auto r = post(c.form, c.t);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  // No scheduler token is stored yet, but the expected answer is 500 and not the 400 of the last
  // refusal, so the device file has to be read before the token is looked up.
  EXPECT_EQ(post("dev_sn=CAM-9&dev_no=N1", admin_).code(), 500) << "no file for the device";
  EXPECT_TRUE(sched.requests("/api/device").empty());
  EXPECT_EQ(loadDevice(7).UserSN, "OLD");

  schedulerTokens().Put(sched.ident(), "sched-tok");
  // The number decodes to X&Y=Z. Forwarded without escaping, its ampersand would end the props
  // field early, so the argument the scheduler received is compared in full.
  auto done = post("dev_sn=CAM-7&dev_no=X%26Y%3DZ", admin_);
  EXPECT_EQ(done.code(), 200) << done.body;
  EXPECT_EQ(done.mesg(), "OK");
  auto sent = sched.requests("/api/device").at(0);
  EXPECT_EQ(sent.arg("props"), "usersn:X&Y=Z");
  EXPECT_EQ(sent.arg("kestid"), "7");
  EXPECT_EQ(sent.arg("network"), "A:farm");
  EXPECT_EQ(loadDevice(7).UserSN, "X&Y=Z");
  EXPECT_EQ(loadDevice(7).Installed.value, 1);

  sched.script("/api/device", fakes::Reply::envelope(403, bj::array{"why"}, "not yours"));
  auto refused = post("dev_sn=CAM-7&dev_no=N2", admin_);
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.mesg(), "not yours");
  EXPECT_EQ(refused.data(), bj::parse(R"(["why"])"));
  EXPECT_EQ(loadDevice(7).UserSN, "X&Y=Z") << "a refusal changes nothing";

  // The delay has to outlast the API's own wait for the scheduler, or this would not end in a 500.
  // The error body must not carry the token, and the store keeps the last accepted number.
  sched.script("/api/device", fakes::Reply{.delay = std::chrono::seconds(15)});
  auto late = post("dev_sn=CAM-7&dev_no=N3", admin_);
  sched.release();
  EXPECT_EQ(late.code(), 500);
  EXPECT_EQ(late.body.find("sched-tok"), std::string::npos) << late.body;
  EXPECT_EQ(loadDevice(7).UserSN, "X&Y=Z");
}

}  // namespace
}  // namespace trov
