// The device-monitoring view over real HTTP on loopback with real sessions, the private server
// and a device store in a folder of the test, filled by the store's own Save.
#include "trov/devices/api_test_support.h"
#include "trov/devices/apis.h"
#include "trov/devices/cache.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"

#include "trov/conf.h"

#include "logra/test_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trov {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using kestlib::RoleAdmin;
using kestlib::RoleCustomer;

// 2023-11-15 06:13:20 in UTC+8.
constexpr std::int64_t kTime = 1700000000000;

// Checks the list and detail forms of the monitoring view, which draw on device files, inventory
// and registration rows, network titles and grants. SetUp empties the tables, makes a fresh device
// folder, grants the administrator every network and adds three valid networks and an invalid one.
// Tests fill the store through put(), query through get() and reduce replies with serials() and
// stats(); the heartbeat times they pass to put() decide the row order they expect.
class Monitoring : public trov_test::DeviceApis {
 protected:
  static void SetUpTestSuite() {
    DeviceApis::SetUpTestSuite();
    initProd2Name();
    initApiDevMon({&server_->router()});
  }
  void SetUp() override {
    for (const char* table : {"kestid", "inventory", "client", "net_auth", "net_assign"}) {
      db->Exec(fmt::format("DELETE FROM {}", table));
    }
    InitSNCache(*db);
    std::string pattern = (fs::temp_directory_path() / "trov-devmon-api-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    cache_ = pattern;
    cfg.CachePath = cache_.string();
    initDeviceIndex();
    admin_ = token(RoleAdmin, 13800000001);
    // The administrator role alone is not enough: a login with that role and no grant gets a 404,
    // as the refusal test shows.
    grant(13800000001, "%");
    // A:gone has a row with valid 0, unlike a network with no row at all. The titles 农场 and 农田
    // share their first character, so one title filter can match two networks.
    for (auto [name, title, valid] : {std::tuple{"A:farm", "农场", 1}, std::tuple{"A:forest", "林场", 1},
                                      std::tuple{"A:field", "农田", 1}, std::tuple{"A:gone", "旧网", 0}}) {
      db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('s1',?,?,?,'{}')", name, title, valid);
    }
  }
  void TearDown() override { fs::remove_all(cache_); }

  static void grant(std::uint64_t login, const std::string& spec) {
    db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", fmt::format("{:032x}", login), spec);
  }
  // A device in the store, with its inventory row and registration so that its serial finds it.
  static void put(std::uint32_t kestID, const std::string& type, int state, const std::string& network,
                  std::int64_t lastHb, const std::string& userSN = "") {
    device d;
    d.KestID = kestID;
    d.Type = type;
    d.Installed = state;
    d.Network = network;
    d.Serial = fmt::format("{}-{}", type == "camera" ? "CAM" : "ST", kestID);
    d.UserSN = userSN;
    d.LastHb = lastHb;
    // A heartbeat of 0 also clears the last transfer, so one argument makes a device that has
    // never reported; otherwise the transfer time is kTime, whatever the heartbeat.
    d.LastTx = lastHb == 0 ? 0 : kTime;
    d.Battery = "50%";
    d.PhotoTaken = 3;
    d.Save();
    db->Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,?,1,2,?)", d.Serial, type, network);
    db->Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,?,?)", kestID, type, d.Serial);
  }
  // An empty token stands for the administrator's, so a test for another login must pass its own.
  Reply get(const std::string& query, const std::string& t = "") {
    return call("GET", "/api/ui/device/mon?t=" + (t.empty() ? admin_ : t) + "&" + query);
  }
  static std::vector<std::string> serials(const Reply& r) {
    std::vector<std::string> out;
    for (const auto& row : r.data().at("list").as_array()) out.emplace_back(row.at("serial").as_string());
    return out;
  }
  // The stats values by label.
  static std::map<std::string, std::int64_t> stats(const Reply& r) {
    std::map<std::string, std::int64_t> out;
    for (const auto& s : r.data().at("stats").as_array()) out[std::string(s.at("label").as_string())] = s.at("value").as_int64();
    return out;
  }
  fs::path cache_;
  std::string admin_;
  // POSIX zone strings count westward, so CST-8 is eight hours ahead of UTC; the expected 06:13
  // times depend on it.
  logra_test::LocalZone zone_{"CST-8"};
};

TEST_F(Monitoring, RefusalsBeforeTheView) {
  const std::string nobody = token(RoleAdmin, 13800000005);  // no grant at all
  struct Case {
    const char* name;
    std::string query;
    std::string t;
    int code;
    std::string mesg;
  } cases[] = {
      {"customer", "type=camera", token(RoleCustomer, 13800000002), 403, "您无权监控设备状态"},
      {"no type", "", "", 400, "''不是合法的设备类型"},
      {"unknown type", "type=gadget", "", 400, "'gadget'不是合法的设备类型"},
      {"unknown type, detail", "type=gadget&detail=1&dev_sn=CAM-1", "", 400, "'gadget'不是合法的设备类型"},
      {"type with blanks", "type=%20camera", "", 400, "' camera'不是合法的设备类型"},
      {"bad state", "type=camera&stats=1,%205", "", 400, "调用参数错误"},
      {"no grant", "type=camera", nobody, 404, "您的网络授权为空"},
  };
  for (const auto& c : cases) {
    auto r = get(c.query, c.t);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  EXPECT_EQ(get("type=camera", nobody).data(), bj::array());
  // The message stays general and the data names the offending state. Its leading blank is gone
  // here, while an unknown type is quoted with its blank.
  EXPECT_EQ(get("type=camera&stats=1,%205").data(), bj::parse(R"(["'5'不是合法的设备状态"])"));
}

TEST_F(Monitoring, CameraListWithStatisticsHeaderRowsAndPaging) {
  // CAM-3 and CAM-4 share a heartbeat, and the expected order puts the lower KestID first. The
  // station has the newest heartbeat but must not appear. Each of the four states occurs once
  // among the cameras, so every count but the total is 1.
  put(1, "camera", 1, "A:farm", kTime - 3000, "N-1");
  put(2, "camera", 2, "A:farm", kTime - 1000, "N-2");
  put(3, "camera", 0, "A:forest", kTime - 2000, "M-3");
  put(4, "camera", 3, "A:nowhere", kTime - 2000);
  put(5, "station", 1, "A:farm", kTime);
  auto r = get("type=camera");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), "OK");
  EXPECT_EQ(serials(r), (std::vector<std::string>{"CAM-2", "CAM-3", "CAM-4", "CAM-1"})) << "latest heartbeat first";
  EXPECT_EQ(r.data().at("total").as_int64(), 4);
  EXPECT_EQ(r.data().at("stats"), bj::parse(R"([{"cls":"fblue","label":"总数","value":4},
      {"cls":"fgreen","label":"正常数","value":1},{"cls":"fyellow","label":"异常数","value":1},
      {"cls":"fred","label":"失联数","value":1},{"cls":"fgray","label":"未安装","value":1}])"));
  std::vector<std::string> ids;
  for (const auto& h : r.data().at("header").as_array()) ids.emplace_back(h.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"network", "serial", "user_sn", "battery", "status", "photo_tk", "photo_up",
                                           "photo_24", "last_fx", "last_hb"}));
  EXPECT_EQ(r.data().at("list").at(0), bj::parse(R"({"battery":"50%","last_fx":"2023/11/15 06:13",
      "last_hb":"2023/11/15 06:13","network":"农场","photo_24":0,"photo_tk":3,"photo_up":0,"serial":"CAM-2",
      "status":"2","status_label":"失联","user_sn":"N-2"})"));
  // CAM-3 does have a stored heartbeat; state 0 alone turns it into a dash.
  EXPECT_EQ(r.data().at("list").at(1).at("last_hb"), "-") << "not installed";
  EXPECT_EQ(r.data().at("list").at(2).at("network"), "") << "no valid network row";

  // With three rows a page, page 2 starts at the fourth of four devices. Page 5 of ten rows would
  // start at the forty-first, so its list is empty while the total and statistics still cover all
  // matches.
  auto paged = get("type=camera&page=2&limit=3");
  EXPECT_EQ(serials(paged), (std::vector<std::string>{"CAM-1"}));
  auto past = get("type=camera&page=5&limit=10");
  EXPECT_TRUE(past.data().at("list").as_array().empty());
  EXPECT_EQ(past.data().at("total").as_int64(), 4);
  EXPECT_EQ(stats(past).at("总数"), 4);

  // A type without devices yet; another hardware type.
  auto none = get("type=dunmoor");
  EXPECT_EQ(none.data().at("total").as_int64(), 0);
  // This type has no abnormal count, so four figures come back, and they are sent as zeros and not
  // left out.
  EXPECT_EQ(stats(none), (std::map<std::string, std::int64_t>{{"总数", 0}, {"正常数", 0}, {"失联数", 0}, {"未安装", 0}}));
  EXPECT_EQ(none.data().at("header").as_array().size(), 5u);
  // ptt passes as a type but has neither columns nor statistics, unlike dunmoor, which keeps both
  // even without devices.
  EXPECT_EQ(get("type=ptt").data(), bj::parse(R"({"header":[],"list":[],"stats":[],"total":0})"));
}

TEST_F(Monitoring, EachFilterNarrows) {
  // Heartbeats fall as KestIDs rise, so the expected lists below are in KestID order.
  put(1, "camera", 1, "A:farm", kTime - 1, "N-1");
  put(2, "camera", 3, "A:forest", kTime - 2, "N-2");
  put(3, "camera", 1, "A:field", kTime - 3, "M-3");
  put(4, "station", 1, "A:farm", kTime - 4, "N-4");
  put(5, "station", 2, "A:field", kTime - 5, "M-5");
  const std::string two = token(RoleAdmin, 13800000006);
  grant(13800000006, "A:farm");
  grant(13800000006, "A:field");
  // A part of stats keeps its blank when it selects: in 1,%203 the second part is accepted but
  // matches nothing, so CAM-2 in state 3 is absent. dev_no and dev_sn are trimmed, and the
  // underscore in CAM_ is no wildcard. The net filter goes by title under a grant on everything
  // but by name under listed grants: A:fi finds A:field, and A:fo finds nothing because A:forest
  // is not granted.
  struct Case {
    const char* query;
    std::vector<std::string> serials;
    std::string t;
  } cases[] = {
      {"type=camera&stats=1,3", {"CAM-1", "CAM-2", "CAM-3"}},
      {"type=camera&stats=1,%203", {"CAM-1", "CAM-3"}},
      {"type=camera&stats=%201", {}},                 // no part names a state: nothing
      {"type=camera&stats=", {"CAM-1", "CAM-2", "CAM-3"}},
      {"type=camera&dev_no=N", {"CAM-1", "CAM-2"}},
      {"type=camera&dev_no=%20N-2%20", {"CAM-2"}},
      {"type=camera&dev_no=n", {}},
      {"type=station&dev_no=N", {"ST-4", "ST-5"}},  // stations ignore it
      {"type=camera&dev_sn=CAM-", {"CAM-1", "CAM-2", "CAM-3"}},
      {"type=camera&dev_sn=%20CAM-2", {"CAM-2"}},
      {"type=camera&dev_sn=CAM_", {}},                 // a literal prefix
      {"type=camera&dev_sn=ST-", {}},
      {"type=camera&net=农", {"CAM-1", "CAM-3"}},      // all networks: by title
      {"type=camera&net=林场", {"CAM-2"}},
      {"type=camera&net=旧网", {}},
      {"type=camera&net=nothing", {}},
      {"type=camera", {"CAM-1", "CAM-3"}, two},      // two granted networks
      {"type=camera&net=A:fi", {"CAM-3"}, two},     // by name among the grants
      {"type=camera&net=A:fo", {}, two},
      {"type=station", {"ST-4", "ST-5"}, two},
  };
  for (const auto& c : cases) {
    auto r = get(c.query, c.t);
    // Stops at a refusal, whose data need not hold the list that serials() reads.
    ASSERT_EQ(r.code(), 200) << c.query << ": " << r.body;
    EXPECT_EQ(serials(r), c.serials) << c.query;
    EXPECT_EQ(r.data().at("total").as_int64(), static_cast<std::int64_t>(c.serials.size())) << c.query;
  }
}

TEST_F(Monitoring, UnloadableDevicesAreLeftOutAndLogged) {
  put(1, "camera", 1, "A:farm", kTime);
  put(2, "camera", 2, "A:farm", kTime);
  put(3, "station", 1, "A:farm", kTime);
  put(4, "station", 2, "A:farm", kTime);
  device broken;
  broken.KestID = 2;
  // The temporary stream closes at the end of the statement, so the incomplete JSON is on disk
  // before the request. Setting KestID is enough for path() to name the file that put() saved.
  std::ofstream(broken.path()) << "{";
  broken.KestID = 4;
  fs::remove(broken.path());
  logra_test::CapturedRecords captured;
  auto cameras = get("type=camera");
  EXPECT_EQ(serials(cameras), (std::vector<std::string>{"CAM-1"}));
  EXPECT_EQ(cameras.data().at("total").as_int64(), 1);
  EXPECT_EQ(stats(cameras).at("总数"), 1) << "cameras count after the walk";
  auto stations = get("type=station");
  EXPECT_EQ(serials(stations), (std::vector<std::string>{"ST-3"}));
  EXPECT_EQ(stations.data().at("total").as_int64(), 1);
  EXPECT_EQ(stats(stations).at("总数"), 2) << "stations count before it";
  // Other records may be captured too, so only those with the load message's prefix count: one for
  // the broken camera file and one for the missing station file.
  int logged = 0;
  for (const auto& item : captured.items()) logged += item.Mesg.starts_with("加载设备") ? 1 : 0;
  EXPECT_EQ(logged, 2);
}

TEST_F(Monitoring, DetailRows) {
  put(1, "camera", 1, "A:farm", kTime);
  put(2, "dunmoor", 2, "A:farm", 0);
  put(3, "station", 1, "A:gone", kTime);
  put(4, "camera", 1, "A:farm", kTime);
  device gone;
  gone.KestID = 4;
  fs::remove(gone.path());
  // detail works by being present, so even false asks for the detail rows. The type only has to be
  // a legal one: station still finds a camera by its serial, whose blanks are trimmed.
  auto camera = get("type=station&detail=false&dev_sn=%20CAM-1%20");
  ASSERT_EQ(camera.code(), 200) << camera.body;
  EXPECT_EQ(camera.data(), bj::parse(R"([{"label":"所属网络","value":"农场"},
      {"label":"经纬度","value":"经度： 纬度："},{"label":"剩余电量","value":"50%"},{"label":"剩余存储空间","value":""},
      {"label":"当前状态","value":"正常"},{"label":"拍摄照片数","value":3},{"label":"已上传照片数","value":0},
      {"label":"24小时内上传照片数","value":0},{"label":"安装时间","value":"-"},
      {"label":"最后照片上传时间","value":"2023/11/15 06:13"},{"label":"最后心跳时间","value":"2023/11/15 06:13"}])"));
  auto dunmoor = get("type=camera&detail&dev_sn=ST-2");
  ASSERT_EQ(dunmoor.code(), 200) << dunmoor.body;
  const auto& rows = dunmoor.data().as_array();
  // Row 9 is the last transfer, labelled for files here and for photos on a camera; the dash comes
  // from the zero heartbeat given to put().
  EXPECT_EQ(rows.at(9), bj::parse(R"({"label":"最后文件传输时间","value":"-"})"));
  EXPECT_EQ(rows.at(4).at("value"), "失联");

  const std::string two = token(RoleAdmin, 13800000006);
  grant(13800000006, "A:forest");
  // ST-3 passes the grant check, since the administrator may see every network, and is refused
  // because A:gone is not valid. The list is more lenient: a device whose network has no row stays
  // in it with an empty title.
  struct Case {
    const char* name;
    std::string query;
    std::string t;
    int code;
    std::string mesg;
  } cases[] = {
      {"unknown serial", "type=camera&detail&dev_sn=%20NONE", "", 400, "'NONE'无效的SN"},
      {"not granted", "type=camera&detail&dev_sn=CAM-1", two, 403, "您无权查看改设备"},
      {"network gone", "type=camera&detail&dev_sn=ST-3", "", 400, "错误数据，无效的网络"},
      {"no file", "type=camera&detail&dev_sn=CAM-4", "", 500, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.query, c.t);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    // An empty expected message means that the text is not compared, as for the missing file.
    if (!c.mesg.empty()) {
      EXPECT_EQ(r.mesg(), c.mesg) << c.name;
    }
  }
}

}  // namespace
}  // namespace trov
