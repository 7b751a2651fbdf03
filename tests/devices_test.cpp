// The device store of the running service: index folders and device files planted under its
// cache path before the start, read by the monitoring view with the tokens that "/api/login"
// gives accounts made by -init and SQL; the device monitor's first cycle; and a kill inside an
// aggregator's pass, with the restart on the same folders.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "tests/fakes/scheduler.h"
#include "rankbag/set.h"
#include "trov/conf.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;

// Saves the set into a string stream, so the result holds the bytes the store would have on disk.
// Tests plant it whole as a good key file, or cut it short to look like a save that was broken
// off.
std::string setFile(std::initializer_list<std::uint32_t> ids) {
  auto set = rankbag::New();
  set->Add(ids);
  std::ostringstream out;
  set->Save(out);
  return out.str();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The password of every account of these tests.
constexpr const char* kPassword = "Monitor-Pass-1";
// The login of the account that initAdministrator makes. addAccount copies the stored password
// from this row, so a test has to run initAdministrator before it adds other accounts.
constexpr std::uint64_t kAdmin = 13900000001;

// The administrator, made as an operator makes one: a run of trov with -init against the test's
// database.
void initAdministrator() {
  // The run gets a folder of its own and ends by itself, apart from the service under test; the
  // two meet only in the database. An ASSERT in this helper leaves just the helper, so a test goes
  // on after a failed run and shows the failure again at its first sign-in.
  bb::Folder dir;
  bb::Database& db = bb::Database::get();
  // The single quotes make YAML read the password as a string even when it consists of digits.
  dir.write("trov.yaml", bb::Config().set("db_host", db.host()).set("db_pass", "'" + db.pass() + "'").yaml());
  // The argument is name, login and password joined by colons, so none of the three may hold a
  // colon itself.
  bb::Outcome r = bb::run(dir.path(), {"-conf", "trov.yaml", "-init", fmt::format("管理员:{}:{}", kAdmin, kPassword)});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Another account, by SQL: the administrator's password, `roles` and `name`.
void addAccount(std::uint64_t login, std::uint64_t roles, const std::string& name) {
  // Removes the row of an earlier test with the same login, so that the sign-in and the grants,
  // which look the account up by login, find one row.
  bb::Database::get().pool().Exec("DELETE FROM client WHERE login=?", login);
  // The password column is copied as stored, which lets the new account sign in with kPassword
  // without the test knowing how passwords are kept. Without the administrator's row the SELECT
  // yields nothing and no account is inserted, with no error here. The ident is the login in hex,
  // padded to 32 digits: 13900000002 becomes 23 zeros and 33c812b02.
  bb::Database::get().pool().Exec(
      "INSERT INTO client (ident,login,name,role,password) SELECT ?,?,?,?,password FROM client WHERE login=?",
      fmt::format("{:032x}", login), login, name, roles, kAdmin);
}

// The token that "/api/login" gives `login` for the password.
std::string signIn(const bb::TrovProcess& trov, std::uint64_t login) {
  // Reads the token out of the JSON envelope. A refused login is recorded as a failure but doesn't
  // end the test: the caller gets an empty string, and its later requests then go out without a
  // token.
  auto reply = trov.get(fmt::format("/api/login?user={}&pass={}", login, kPassword));
  auto envelope = boost::json::parse(reply.body);
  if (envelope.at("code") != 200) ADD_FAILURE() << "login " << login << ": " << reply.body;
  // The data of a refusal need not be an object, so its kind is checked before the lookup; at() on
  // a missing key would throw and hide the recorded failure.
  const auto* token = envelope.at("data").is_object() ? envelope.at("data").as_object().if_contains("token") : nullptr;
  return token != nullptr && token->is_string() ? std::string(token->as_string()) : std::string();
}

// Unix milliseconds as the service shows them in its (and this process's) time zone.
std::string shown(std::int64_t millis) {
  // The division drops the milliseconds and the format drops the seconds. In UTC 1700000000000
  // gives "2023/11/14 22:13", and so does a moment one second earlier, while one minute earlier
  // gives 22:12.
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  // The text takes 16 characters and the closing zero, well within the buffer.
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
  return text;
}

// Plants files before the start and looks at what is left of them once the service is ready. In
// each folder the file name is the key and the content is the set of device numbers under that
// key.
TEST(DeviceStore, TheStartLoadsTheIndexFoldersAndRemovesLeftoversOfInterruptedSaves) {
  // A set cut after at most 30 bytes stands for a save that was stopped halfway.
  std::string leftover = setFile({3}).substr(0, 30);
  bb::TrovProcess trov({}, [&](const bb::Folder& dir) {
    dir.write("cache/a2s/device/state/1", setFile({1, 2}));
    dir.write("cache/a2s/device/network/A:farm", setFile({1}));
    // This file and camera.wip share the ending but differ otherwise: this one is cut and lies
    // beside the finished "A:farm", while the other holds a whole set and has no "camera" beside
    // it. The ending alone must therefore not decide what is removed.
    dir.write("cache/a2s/device/network/A:farm.wip", leftover);
    dir.write("cache/a2s/device/type/camera.wip", setFile({2}));  // a key that ends in ".wip"
  });
  ASSERT_TRUE(trov.ready());
  fs::path network = trov.dir() / "cache" / "a2s" / "device" / "network";
  EXPECT_FALSE(fs::exists(network / "A:farm.wip"));
  EXPECT_TRUE(fs::exists(network / "A:farm"));
  EXPECT_TRUE(fs::exists(trov.dir() / "cache" / "a2s" / "device" / "type" / "camera.wip"));
  std::string log = trov.log();
  // The expected text stops at the colon, so the reason that follows it in the log may be worded
  // freely.
  EXPECT_TRUE(contains(log, "removed the leftover " + (network / "A:farm.wip").string() + " of an interrupted save: "))
      << log;
  EXPECT_EQ(trov.stop(), 0);
}

// bb::run waits for the process to end, which happens here because the load of the index fails.
// The start must not carry on with an empty group, since the devices of that key would silently be
// absent from the lists.
TEST(DeviceStore, AnIndexFileThatIsNoSetEndsTheStart) {
  bb::Folder dir;
  dir.write("cache/a2s/device/type/camera", "plain text");
  bb::Database& db = bb::Database::get();
  dir.write("trov.yaml", bb::Config().set("db_host", db.host()).set("db_pass", db.pass()).yaml());
  bb::Outcome r = bb::run(dir.path(), {"-conf", "trov.yaml"});
  EXPECT_EQ(r.status, 1);
  std::string file = (dir.path() / "cache" / "a2s" / "device" / "type" / "camera").string();
  // Index files are gzip streams, and plain text fails at the header. The message has to carry the
  // full path, so that an operator can tell which key file to look at.
  EXPECT_TRUE(contains(r.err, "load " + file + ": gzip: invalid header\nfor more info, see '")) << r.err;
  // The service prints this text once it is up; its absence shows that the failure came before
  // that point.
  EXPECT_FALSE(contains(r.out, "trov: port=")) << r.out;
}

// Uses the service's own device code inside the test process to fill a cache folder, then starts
// the service on it and asks the view over HTTP. Device 3 is in the groups but its file is cut, so
// it has to be skipped in the list and named in the log.
TEST(DeviceMonitoring, TheViewReadsTheStoreOfTheRunningService) {
  std::string broken;
  bb::TrovProcess trov({}, [&](const bb::Folder& dir) {
    // The store as the device monitor leaves it: device files and the groups' files.
    trov::cfg.CachePath = (dir.path() / "cache").string();
    // Two readable cameras with different heartbeats fix the order of the list, the station shows
    // that the type filter works, and device 3 is the one whose file is spoiled afterwards.
    struct Planted {
      std::uint32_t kestID;
      const char* type;
      int state;
      std::int64_t lastHb;
    } planted[] = {{1, "camera", 1, 1700000000000}, {2, "camera", 2, 1700000005000}, {3, "camera", 1, 1},
                   {4, "station", 1, 1700000000000}};
    for (const auto& p : planted) {
      trov::device d;
      d.KestID = p.kestID;
      d.Type = p.type;
      d.Installed = p.state;
      d.Network = "A:farm";
      d.Serial = "SN-" + std::to_string(p.kestID);
      d.LastHb = p.lastHb;
      // Saving a device also enters it in the groups in memory; nothing else here fills them. The
      // groups' files are therefore written after this loop, or they would lack these devices.
      d.Save();
    }
    trov::stateIndex().Save();
    trov::networkIndex().Save();
    trov::typeIndex().Save();
    trov::device bad;
    // The path follows from the device number alone, so a blank device with the same number is
    // enough to find the file. The groups were saved before this and still name device 3.
    bad.KestID = 3;
    broken = bad.path();
    std::ofstream(broken) << "{\"installed\": 1";
  });
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  // The order matters: the administrator's row comes first because the customer's password is
  // copied from it, and both accounts have to exist before they sign in.
  initAdministrator();
  addAccount(13900000002, kestlib::RoleCustomer.bits(), "客户");
  const std::string admin = signIn(trov, kAdmin);
  const std::string customer = signIn(trov, 13900000002);
  // The ident is looked up by login, since -init chose it. The spec '%' grants every network.
  db.Exec("INSERT INTO net_auth (ident,spec) SELECT ident,'%' FROM client WHERE login=13900000001");
  db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('s1','A:farm','农场',1,'{}')");
  // The detail view finds a device by serial through these two tables, so device 1 has rows in
  // both. SN-2 has none and is still listed, because the list takes its serials from the device
  // files.
  db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES ('SN-1','camera',1,2,'A:farm')");
  db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (1,'camera','SN-1')");

  auto envelope = [&](const std::string& target) { return boost::json::parse(trov.get(target).body); };
  auto list = envelope("/api/ui/device/mon?type=camera&t=" + admin);
  ASSERT_EQ(list.at("code"), 200) << list;
  // Three cameras are in the type group; the total counts the two whose files can be read.
  EXPECT_EQ(list.at("data").at("total"), 2) << "the damaged file is left out";
  // The newest heartbeat comes first: SN-2 at 1700000005000 stands before SN-1 at 1700000000000.
  EXPECT_EQ(list.at("data").at("list").at(0).at("serial"), "SN-2");
  EXPECT_EQ(list.at("data").at("list").at(1).at("network"), "农场");
  auto detail = envelope("/api/ui/device/mon?type=camera&detail&dev_sn=SN-1&t=" + admin);
  ASSERT_EQ(detail.at("code"), 200) << detail;
  // Counted from zero, row 4 of the detail is the current state, after network, position, battery
  // and storage. State 1 reads as normal.
  EXPECT_EQ(detail.at("data").at(4).at("value"), "正常");
  // The customer's token is valid, so it is the role that is refused here.
  EXPECT_EQ(envelope("/api/ui/device/mon?type=camera&t=" + customer).at("code"), 403);
  EXPECT_TRUE(contains(trov.logWith("加载设备3信息失败"), "加载设备3信息失败"));
  EXPECT_EQ(trov.stop(), 0);
}

// Runs a table of queries against one planted store. The heartbeats, networks, states and device
// numbers are chosen so that each filter keeps a different group of rows and the order of every
// list is settled.
TEST(DeviceMonitoring, EachCaseOfTheViewOnTheRunningService) {
  constexpr std::int64_t kT = 1700000000000;
  struct Planted {
    std::uint32_t kestID;
    const char* type;
    int state;
    const char* network;
    std::int64_t lastHb;
    const char* userSN;
  } planted[] = {
      {1, "camera", 1, "A:farm", kT - 1000, "N-1"},    {2, "camera", 2, "A:farm", kT, "N-2"},
      {3, "camera", 3, "A:forest", kT - 2000, "M-3"},  {4, "camera", 0, "A:field", kT - 3000, ""},
      {5, "camera", 1, "A:farm", kT - 4000, "N-5"},    // its file is damaged
      {9, "camera", 1, "A:farm", kT - 5000, "N-9"},    // its file is gone
      {6, "station", 1, "A:farm", kT, ""},             {7, "station", 2, "A:field", kT - 1000, ""},
      {10, "station", 2, "A:farm", kT - 2000, ""},     // its file is damaged
      {8, "dunmoor", 1, "A:gone", kT, ""},             {11, "dunmoor", 2, "A:field", kT - 1000, ""},
  };
  // The prefix differs from the type's name, so a match on a serial can't be mistaken for one on
  // the type. Device 5 becomes CAM-5, device 7 ST-7 and device 8 DM-8.
  auto serialOf = [](const Planted& p) {
    std::string type = p.type;
    return fmt::format("{}-{}", type == "camera" ? "CAM" : type == "station" ? "ST" : "DM", p.kestID);
  };
  bb::TrovProcess trov({}, [&](const bb::Folder& dir) {
    trov::cfg.CachePath = (dir.path() / "cache").string();
    // Called once the cache path is set and before the first save. The groups are shared by the
    // whole test process, and devices of an earlier test must not get into this store.
    trov::initDeviceIndex();
    for (const auto& p : planted) {
      trov::device d;
      d.KestID = p.kestID;
      d.Type = p.type;
      d.Installed = p.state;
      d.Network = p.network;
      d.Serial = serialOf(p);
      d.UserSN = p.userSN;
      d.LastHb = p.lastHb;
      // One minute before kT, so that the transfer time and the heartbeat differ in a text that
      // shows no seconds. A view that mixed up the two fields would fail.
      d.LastTx = kT - 60000;
      d.Battery = "50%";
      d.Storage = "0.2G / 1.0G";
      d.Latitude = "30.25";
      d.Longitude = "120.17";
      d.PhotoTaken = 3;
      d.PhotoUp = 2;
      d.Save();
    }
    // The groups are written while devices 5, 9 and 10 are still whole. The damage below touches
    // the device files alone, so the service meets numbers in its groups that it can't load.
    trov::stateIndex().Save();
    trov::networkIndex().Save();
    trov::typeIndex().Save();
    trov::device d;
    for (std::uint32_t damaged : {5, 10}) {
      d.KestID = damaged;
      std::ofstream(d.path()) << "{\"installed\": ";
    }
    d.KestID = 9;
    fs::remove(d.path());
  });
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  // The tests share one database, and rows left by another test would add serials, titles or
  // grants. Accounts are not cleared here, because addAccount replaces its own row.
  for (const char* table : {"kestid", "inventory", "net_auth", "net_assign"}) db.Exec(fmt::format("DELETE FROM {}", table));
  for (const auto& p : planted) {
    db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES (?,?,1,2,?)", serialOf(p), p.type, p.network);
    db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (?,?,?)", p.kestID, p.type, serialOf(p));
  }
  // A:gone is the one network marked as not valid. Its device is still listed, but without a
  // title, and its detail is refused.
  for (auto [name, title, valid] : {std::tuple{"A:farm", "农场", 1}, std::tuple{"A:forest", "林场", 1},
                                    std::tuple{"A:field", "农田", 1}, std::tuple{"A:gone", "旧网", 0}}) {
    db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('s1',?,?,?,'{}')", name, title, valid);
  }
  initAdministrator();
  addAccount(13900000002, kestlib::RoleCustomer.bits(), "客户");
  // The administrator's role without any grant: this account passes the role check and fails at
  // the networks, which gives 404 where the customer gets 403.
  addAccount(13900000003, kestlib::RoleAdmin.bits(), "无授权");
  addAccount(13900000004, kestlib::RoleAdmin.bits(), "两网");
  // Adds one row for each call, so the account with two networks gets two rows. An unknown login
  // would insert nothing.
  auto grant = [&](std::uint64_t login, const char* spec) {
    db.Exec("INSERT INTO net_auth (ident,spec) SELECT ident,? FROM client WHERE login=?", spec, login);
  };
  grant(kAdmin, "%");
  grant(13900000004, "A:farm");
  grant(13900000004, "A:field");
  const std::string admin = signIn(trov, kAdmin), customer = signIn(trov, 13900000002),
                    nobody = signIn(trov, 13900000003), two = signIn(trov, 13900000004);
  // An empty token would make the cases below fail with codes that have nothing to do with what
  // they check.
  ASSERT_FALSE(admin.empty() || customer.empty() || nobody.empty() || two.empty());

  const std::string hb = shown(kT), tx = shown(kT - 60000);
  // The expected texts are parsed before they are compared, so line breaks between values and the
  // order of an object's keys don't matter. The order of the columns does, because they form an
  // array.
  const std::string cameraHeader = R"([{"id":"network","name":"所属网络"},{"id":"serial","name":"SN编号"},
      {"id":"user_sn","name":"设备编号"},{"id":"battery","name":"剩余电量"},{"id":"status","name":"状态"},
      {"id":"photo_tk","name":"拍摄照片数"},{"id":"photo_up","name":"已上传照片数"},
      {"id":"photo_24","name":"24小时内上传照片数"},{"id":"last_fx","name":"最后照片上传时间"},
      {"id":"last_hb","name":"最后心跳时间"}])";
  // Stations have no columns for device number, battery or photos.
  const std::string stationHeader = R"([{"id":"network","name":"所属网络"},{"id":"serial","name":"SN编号"},
      {"id":"status","name":"状态"},{"id":"last_fx","name":"最后文件传输时间"},{"id":"last_hb","name":"最后心跳时间"}])";
  // Builds the eleven rows of a detail; the doubled braces are literal ones for fmt. What the
  // parameters don't cover is the same for every planted device, such as 50% battery and 3 photos
  // taken. The installation time was never set and shows as "-".
  auto detailRows = [&](const char* network, const char* state, const char* transferLabel, std::int64_t lastHb) {
    return fmt::format(R"([{{"label":"所属网络","value":"{}"}},{{"label":"经纬度","value":"经度：120.17 纬度：30.25"}},
        {{"label":"剩余电量","value":"50%"}},{{"label":"剩余存储空间","value":"0.2G / 1.0G"}},
        {{"label":"当前状态","value":"{}"}},{{"label":"拍摄照片数","value":3}},{{"label":"已上传照片数","value":2}},
        {{"label":"24小时内上传照片数","value":0}},{{"label":"安装时间","value":"-"}},
        {{"label":"{}","value":"{}"}},{{"label":"最后心跳时间","value":"{}"}}])",
                       network, state, transferLabel, tx, shown(lastHb));
  };

  using Rows = std::vector<std::string>;
  // An empty field means "not checked", with two traps. For serials, {} is no expectation, while
  // Rows{} demands an empty list. For data, "" is no expectation, while "null" demands a JSON
  // null. The tokens are held by reference, so the strings they name have to outlive the table.
  struct Case {
    const char* name;
    std::string query;
    const std::string& t;
    int code;
    std::string mesg;
    std::optional<Rows> serials;  // the list's rows, in order, and its total
    std::string data;             // the whole data, when given
  } cases[] = {
      // Refusals.
      {"customer", "type=camera", customer, 403, "您无权监控设备状态", {}, "null"},
      {"no grant", "type=camera", nobody, 404, "您的网络授权为空", {}, "[]"},
      {"unknown type", "type=gadget", admin, 400, "'gadget'不是合法的设备类型", {}, "null"},
      {"type with blanks", "type=%20camera", admin, 400, "' camera'不是合法的设备类型", {}, ""},
      {"unknown type, detail", "type=gadget&detail&dev_sn=CAM-1", admin, 400, "'gadget'不是合法的设备类型", {}, ""},
      {"bad state", "type=camera&stats=1,%205", admin, 400, "调用参数错误", {}, R"(["'5'不是合法的设备状态"])"},
      // Lists per type: statistics, header and rows; damaged and missing files left out.
      {"cameras", "type=camera&limit=1", admin, 200, "OK", {},
       R"({"header":)" + cameraHeader + R"(,"list":[{"battery":"50%","last_fx":")" + tx + R"(","last_hb":")" + hb +
           R"(","network":"农场","photo_24":0,"photo_tk":3,"photo_up":2,"serial":"CAM-2","status":"2",
           "status_label":"失联","user_sn":"N-2"}],"stats":[{"cls":"fblue","label":"总数","value":4},
           {"cls":"fgreen","label":"正常数","value":1},{"cls":"fyellow","label":"异常数","value":1},
           {"cls":"fred","label":"失联数","value":1},{"cls":"fgray","label":"未安装","value":1}],"total":4})"},
      {"cameras by heartbeat", "type=camera", admin, 200, "OK", Rows{"CAM-2", "CAM-1", "CAM-3", "CAM-4"}, ""},
      {"stations, counted before the walk", "type=station&limit=1", admin, 200, "OK", {},
       R"({"header":)" + stationHeader + R"(,"list":[{"last_fx":")" + tx + R"(","last_hb":")" + hb +
           R"(","network":"农场","serial":"ST-6","status":"1","status_label":"正常"}],
           "stats":[{"cls":"fblue","label":"总数","value":3},{"cls":"fgreen","label":"正常数","value":1},
           {"cls":"fred","label":"失联数","value":2},{"cls":"fgray","label":"未安装","value":0}],"total":2})"},
      {"dunmoor of a gone network", "type=dunmoor&stats=1", admin, 200, "OK", Rows{"DM-8"}, ""},
      {"a part type", "type=ptt", admin, 200, "OK", {}, R"({"header":[],"list":[],"stats":[],"total":0})"},
      {"not installed", "type=camera&stats=0", admin, 200, "OK", Rows{"CAM-4"}, ""},
      // Each filter.
      {"states 1 and 3", "type=camera&stats=1,3", admin, 200, "OK", Rows{"CAM-1", "CAM-3"}, ""},
      {"a blank before a state", "type=camera&stats=1,%203", admin, 200, "OK", Rows{"CAM-1"}, ""},
      {"device number", "type=camera&dev_no=N", admin, 200, "OK", Rows{"CAM-2", "CAM-1"}, ""},
      {"device number, trimmed", "type=camera&dev_no=%20M-3%20", admin, 200, "OK", Rows{"CAM-3"}, ""},
      {"stations ignore the device number", "type=station&dev_no=N", admin, 200, "OK", Rows{"ST-6", "ST-7"}, ""},
      {"serial prefix", "type=camera&dev_sn=CAM-", admin, 200, "OK", Rows{"CAM-2", "CAM-1", "CAM-3", "CAM-4"}, ""},
      {"serial, trimmed", "type=camera&dev_sn=%20CAM-3", admin, 200, "OK", Rows{"CAM-3"}, ""},
      {"serial of another type", "type=camera&dev_sn=ST-", admin, 200, "OK", Rows{}, ""},
      {"titles, every network", "type=camera&net=农", admin, 200, "OK", Rows{"CAM-2", "CAM-1", "CAM-4"}, ""},
      {"title of a gone network", "type=camera&net=旧网", admin, 200, "OK", Rows{}, ""},
      {"two granted networks", "type=camera", two, 200, "OK", Rows{"CAM-2", "CAM-1", "CAM-4"}, ""},
      {"names among the grants", "type=camera&net=A:fi", two, 200, "OK", Rows{"CAM-4"}, ""},
      {"a name not granted", "type=camera&net=A:fo", two, 200, "OK", Rows{}, ""},
      // Detail rows per type.
      {"camera detail, detail=false", "type=station&detail=false&dev_sn=%20CAM-1%20", admin, 200, "OK", {},
       detailRows("农场", "正常", "最后照片上传时间", kT - 1000)},
      {"station detail", "type=camera&detail&dev_sn=ST-7", admin, 200, "OK", {},
       detailRows("农田", "失联", "最后文件传输时间", kT - 1000)},
      {"dunmoor detail", "type=camera&detail&dev_sn=DM-11", admin, 200, "OK", {},
       detailRows("农田", "失联", "最后文件传输时间", kT - 1000)},
      {"unknown serial", "type=camera&detail&dev_sn=NONE", admin, 400, "'NONE'无效的SN", {}, "null"},
      {"device not granted", "type=camera&detail&dev_sn=CAM-3", two, 403, "您无权查看改设备", {}, "null"},
      {"gone network", "type=camera&detail&dev_sn=DM-8", admin, 400, "错误数据，无效的网络", {}, "null"},
      {"missing file", "type=camera&detail&dev_sn=CAM-9", admin, 500, "9.json: No such file or directory", {}, ""},
      {"damaged file", "type=camera&detail&dev_sn=CAM-5", admin, 500, "", {}, ""},
  };
  // Some numbers behind the table: of six cameras, 5 and 9 can't be read, which leaves a total of
  // 4. The stations' statistics say 3 because they are counted from the groups, while the list has
  // 2 without device 10. The title filter "农" matches A:farm and A:field and so gives CAM-2, CAM-1
  // and CAM-4. "1, 3" selects state 1 alone, since the blank stays part of the second state.
  for (const auto& c : cases) {
    auto reply = trov.get("/api/ui/device/mon?t=" + c.t + "&" + c.query);
    // Refusals and failures also come with HTTP status 200; the outcome is the code in the
    // envelope.
    ASSERT_EQ(reply.status, 200) << c.name;
    auto envelope = boost::json::parse(reply.body);
    EXPECT_EQ(envelope.at("code"), c.code) << c.name << ": " << reply.body;
    std::string mesg(envelope.at("mesg").as_string());
    // A failure's text names what failed, in the words of the system.
    if (c.code == 500) {
      // Only a part of the text is compared. An empty expectation matches every message, so for
      // the damaged file the code is what counts.
      EXPECT_TRUE(contains(mesg, c.mesg)) << c.name << ": " << mesg;
    } else if (!c.mesg.empty()) {
      EXPECT_EQ(mesg, c.mesg) << c.name;
    }
    if (!c.data.empty()) {
      EXPECT_EQ(envelope.at("data"), boost::json::parse(c.data)) << c.name;
    }
    if (c.serials) {
      std::vector<std::string> got;
      for (const auto& row : envelope.at("data").at("list").as_array()) got.emplace_back(row.at("serial").as_string());
      EXPECT_EQ(got, *c.serials) << c.name;
      // These cases set no limit and their few rows fit on one page, so the total has to equal the
      // number of rows returned.
      EXPECT_EQ(envelope.at("data").at("total").to_number<std::size_t>(), c.serials->size()) << c.name;
    }
  }
  // Pages of the sorted list; the total and the statistics stay those of the whole.
  auto second = boost::json::parse(trov.get("/api/ui/device/mon?type=camera&page=2&limit=3&t=" + admin).body);
  // Sorted by heartbeat the list is CAM-2, CAM-1, CAM-3, CAM-4; with three to a page the second
  // page holds the last one.
  EXPECT_EQ(second.at("data").at("list").at(0).at("serial"), "CAM-4");
  EXPECT_EQ(second.at("data").at("list").as_array().size(), 1u);
  EXPECT_EQ(second.at("data").at("total"), 4);
  auto past = boost::json::parse(trov.get("/api/ui/device/mon?type=camera&page=5&limit=10&t=" + admin).body);
  // Page 5 of ten rows would begin at row 41. The answer is an empty array rather than null or an
  // error.
  EXPECT_EQ(past.at("data").at("list"), boost::json::array()) << "a page past the end";
  EXPECT_EQ(past.at("data").at("total"), 4);
  EXPECT_EQ(past.at("data").at("stats").at(0).at("value"), 4);
  auto gone = boost::json::parse(trov.get("/api/ui/device/mon?type=dunmoor&stats=1&t=" + admin).body);
  EXPECT_EQ(gone.at("data").at("list").at(0).at("network"), "") << "no valid network row: no title";
  auto idle = boost::json::parse(trov.get("/api/ui/device/mon?type=camera&stats=0&t=" + admin).body);
  // The file of CAM-4 does hold a heartbeat, kT - 3000; the view hides it because the state is 0.
  EXPECT_EQ(idle.at("data").at("list").at(0).at("last_hb"), "-") << "no heartbeat shown before the installation";

  // Device 10 is met in the station list, which was asked for after the camera lists, so a log
  // that has its line also has those of devices 5 and 9.
  std::string log = trov.logWith("加载设备10信息失败");
  for (const char* line : {"加载设备5信息失败", "加载设备9信息失败", "加载设备10信息失败"}) {
    EXPECT_TRUE(contains(log, line)) << line;
  }
  EXPECT_EQ(trov.stop(), 0);
}

// Follows one device from a fake scheduler into the store. The scheduler first presents its token
// to the service in a poll, and the monitor later uses that same token to fetch the devices from
// it.
TEST(DeviceMonitor, TheFirstCycleVisitsTheSchedulersThatPolled) {
  trov::fakes::FakeScheduler sched;
  sched.acceptToken("sched-tok");
  sched.setDevices(boost::json::array{boost::json::object{
      {"installed", "1"}, {"kestid", "7"}, {"network", "A:farm"}, {"updated", "1700000000000"},
      {"props", boost::json::object{{"type", "station"}}}}});
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  // The poll is answered on the strength of this row, so it has to be in the database before the
  // request.
  sched.writeRow(bb::Database::get().pool());
  auto poll = boost::json::parse(trov.get("/api/syscfg/" + sched.ident() + "/new_device?token=sched-tok").body);
  ASSERT_EQ(poll.at("code"), 200) << poll;
  // The first cycle begins a minute after the start; waited for, within a bound.
  std::string name = "7.json";
  // The bucket is worked out from the file name by the service's own function, so the test doesn't
  // repeat the rule.
  fs::path file = trov.dir() / "cache" / "a2s" / "device" / trov::bucketOf(name) / name;
  // Leaves 90 seconds beyond the minute before the first cycle. The steady clock keeps the bound
  // right if the system time is changed meanwhile.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(fs::exists(file)) << trov.log("a2sa.log");
  auto asked = sched.requests("/api/device");
  ASSERT_FALSE(asked.empty());
  // The store is new and has no mark of an earlier pass, so the first request asks from the very
  // beginning.
  EXPECT_EQ(asked.front().arg("anchor"), "0");
  EXPECT_EQ(asked.front().arg("t"), "sched-tok");
  EXPECT_TRUE(contains(trov.logWith("aggregate done", "a2sa.log"), "aggregate done: ident=" + sched.ident()));
  EXPECT_EQ(trov.stop(), 0);
}

// The device files under the cache path of `dir`, each bucket's "<KestID>.json".
std::size_t storedDevices(const fs::path& dir) {
  std::size_t count = 0;
  for (const auto& bucket : fs::directory_iterator(dir / "cache" / "a2s" / "device")) {
    // The three group folders lie beside the buckets and are passed over. Elsewhere only ".json"
    // files count, so the remains of a broken save don't add to the number. A missing device
    // folder makes the iterator throw.
    std::string name = bucket.path().filename().string();
    if (name == "network" || name == "state" || name == "type") continue;
    for (const auto& file : fs::directory_iterator(bucket.path())) count += file.path().extension() == ".json";
  }
  return count;
}

// The log file `basename` of `trov` once it holds `needle`, waited for within a generous bound.
std::string logOnceItHas(const bb::TrovProcess& trov, const std::string& needle, const std::string& basename) {
  std::string log;
  // Asks up to six times and stops at the first log that has the text. After the last try the log
  // is returned as it is, so callers check it again and can print it.
  for (int i = 0; i < 6 && !contains(log, needle); ++i) log = trov.logWith(needle, basename);
  return log;
}

// Kills the service at a chosen point of a pass, restarts it on the same folders and checks that
// every device is in each group again, first through the view and then in the files.
TEST(DeviceMonitor, AKillWithinThePassesSavesLeavesNoStoredDeviceOutOfTheLists) {
#if !defined(TROV_TEST_HOOKS)
  GTEST_SKIP() << "this build's trov has no test hooks (TROV_TEST_HOOKS off): no crash point can be set";
#endif
  // Cameras changed five hours ago in two networks, and one an hour ago: the mark of the pass.
  // A pass that starts from that mark asks from two hours before it: were the mark in its file
  // before the groups, the older cameras would never come back into them.
  constexpr int kOld = 200;
  // The changes are dated back from the real time, which keeps their ages right whenever the test
  // runs.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  constexpr std::int64_t kHour = 3600000;
  boost::json::array fleet;
  auto camera = [](int kestID, const char* network, std::int64_t updated) {
    return boost::json::object{{"installed", "1"}, {"kestid", std::to_string(kestID)}, {"network", network},
                               {"updated", std::to_string(updated)},
                               {"props", boost::json::object{{"type", "camera"}, {"power", "50"},
                                                             {"diskCap", "1000000"}, {"diskUsed", "100000"}}}};
  };
  // Odd numbers go to A:farm and even ones to A:lake, 100 each; adding i gives every camera its
  // own time. All of them lie about five hours back, while a pass that resumed from the newest
  // change would ask from three hours back and miss them.
  for (int i = 1; i <= kOld; ++i) fleet.push_back(camera(i, i % 2 ? "A:farm" : "A:lake", now - 5 * kHour + i));
  fleet.push_back(camera(kOld + 1, "A:farm", now - kHour));
  // Taken after the last camera was added, so it is 201: 101 in A:farm and 100 in A:lake.
  const std::size_t kFleet = fleet.size();

  trov::fakes::FakeScheduler sched;
  sched.acceptToken("sched-tok");
  sched.setDevices(fleet);
  // Passes follow each other after 100 ms, which spares the test the minute before the first
  // cycle. The crash point is kept out of this shared part, because the restart uses it too.
  const bb::Config config = bb::Config().environment("TROV_TEST_AGGREGATE_EVERY_MS", "100");
  // Needed after each start: the test presents the token again to the restarted service before it
  // waits for a pass.
  auto presentToken = [&](const bb::TrovProcess& trov) {
    auto poll = boost::json::parse(trov.get("/api/syscfg/" + sched.ident() + "/new_device?token=sched-tok").body);
    ASSERT_EQ(poll.at("code"), 200) << poll;
  };

  // The two points leave different remains. At the first the device files are complete and the
  // pass has not yet written its groups; at the second the network group is partly written, which
  // is why the fleet is spread over two networks.
  struct Case {
    const char* name;
    const char* point;
  } cases[] = {
      {"after the pages, before the groups", "aggregate-pages-done"},
      {"between the keys of the network group", "index-key-saved:network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The crash point goes into a copy of the configuration. Were it in the shared one, the
    // restarted service would be killed at the same place.
    bb::TrovProcess trov(bb::Config(config).environment("TROV_TEST_CRASH_AT", c.point));
    ASSERT_TRUE(trov.ready());
    auto& db = bb::Database::get().pool();
    sched.writeRow(db);
    sched.clearRequests();
    presentToken(trov);
    // A process ended by a signal is reported as 128 plus the signal's number, so SIGKILL gives
    // 137.
    ASSERT_EQ(trov.wait(std::chrono::seconds(60)), 128 + SIGKILL) << trov.log("a2sa.log");
    // The exit status alone doesn't tell who sent the signal; this text shows that the process
    // reached the chosen point.
    ASSERT_TRUE(contains(trov.err(), std::string("trov: crash point ") + c.point)) << trov.err();
    ASSERT_EQ(storedDevices(trov.dir()), kFleet) << "the pass saved every device before the kill";

    // Forgets the requests of the killed run, so that the first one found below belongs to the
    // restarted service.
    sched.clearRequests();
    ASSERT_TRUE(trov.restart(config));
    constexpr std::uint64_t kWatcher = 13900000009;
    // Comes before the grant, which reads the account's ident from the client table.
    const std::string admin = trov.signIn(kWatcher, kestlib::RoleAdmin.bits());
    // The second case inserts the same rows again, and other tests leave theirs; both would change
    // what the view may show.
    for (const char* table : {"net_auth", "net_assign"}) db.Exec(fmt::format("DELETE FROM {}", table));
    // Both titles begin with "Area", so one filter text covers the two networks.
    db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('s1','A:farm','Area farm',1,'{}'),"
            "('s1','A:lake','Area lake',1,'{}')");
    db.Exec("INSERT INTO net_auth (ident,spec) SELECT ident,'%' FROM client WHERE login=?", kWatcher);
    presentToken(trov);
    std::string log = logOnceItHas(trov, "aggregate done: ident=" + sched.ident(), "a2sa.log");
    ASSERT_TRUE(contains(log, "aggregate done: ident=" + sched.ident())) << log;
    auto asked = sched.requests("/api/device");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().arg("anchor"), "0") << "the pages of the killed pass are fetched again";

    // Each group in the filter: the cameras (type) of both networks (network) in state 1.
    auto list = boost::json::parse(trov.get("/api/ui/device/mon?type=camera&stats=1&net=Area&t=" + admin).body);
    ASSERT_EQ(list.at("code"), 200) << list;
    // A device missing from any one of the three groups would lower this total below 201.
    EXPECT_EQ(list.at("data").at("total").to_number<std::size_t>(), kFleet);
    // The devices fetched a second time replace their files instead of adding new ones.
    EXPECT_EQ(storedDevices(trov.dir()), kFleet);
    EXPECT_EQ(trov.stop(), 0);

    // And in the groups' files, which the next start loads.
    trov::cfg.CachePath = (trov.dir() / "cache").string();
    // Read after the service has stopped, so no pass can still be writing the files. From here on
    // the test process loads the groups itself.
    auto count = [](const char* group, const char* key) {
      auto set = trov::loadDeviceIndex(group)->Load(key);
      // A key without a file counts as 0, so a lost group shows up as a wrong number in the checks
      // below and not as a crash of the test.
      return set ? set->Count() : std::uint64_t{0};
    };
    EXPECT_EQ(count("type", "camera"), kFleet);
    EXPECT_EQ(count("state", "1"), kFleet);
    // Each camera is in one network, so the two counts have to add up to 101 + 100 = 201.
    EXPECT_EQ(count("network", "A:farm") + count("network", "A:lake"), kFleet);
  }
}

}  // namespace
