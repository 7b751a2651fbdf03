// The device store of the running service: index folders planted under its cache path before
// the start.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "rankbag/set.h"
#include "trov/conf.h"
#include "trov/devices/device.h"
#include "trov/devices/device_rankbag.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace bb = trov::blackbox;
namespace fs = std::filesystem;

std::string setFile(std::initializer_list<std::uint32_t> ids) {
  auto set = rankbag::New();
  set->Add(ids);
  std::ostringstream out;
  set->Save(out);
  return out.str();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(DeviceStore, TheStartLoadsTheIndexFoldersAndRemovesLeftoversOfInterruptedSaves) {
  std::string leftover = setFile({3}).substr(0, 30);
  bb::TrovProcess trov({}, [&](const bb::Folder& dir) {
    dir.write("cache/a2s/device/state/1", setFile({1, 2}));
    dir.write("cache/a2s/device/network/A:farm", setFile({1}));
    dir.write("cache/a2s/device/network/A:farm.wip", leftover);
    dir.write("cache/a2s/device/type/camera.wip", setFile({2}));  // a key that ends in ".wip"
  });
  ASSERT_TRUE(trov.ready());
  fs::path network = trov.dir() / "cache" / "a2s" / "device" / "network";
  EXPECT_FALSE(fs::exists(network / "A:farm.wip"));
  EXPECT_TRUE(fs::exists(network / "A:farm"));
  EXPECT_TRUE(fs::exists(trov.dir() / "cache" / "a2s" / "device" / "type" / "camera.wip"));
  std::string log = trov.log();
  EXPECT_TRUE(contains(log, "removed the leftover " + (network / "A:farm.wip").string() + " of an interrupted save: "))
      << log;
  EXPECT_EQ(trov.stop(), 0);
}

TEST(DeviceStore, AnIndexFileThatIsNoSetEndsTheStart) {
  bb::Folder dir;
  dir.write("cache/a2s/device/type/camera", "plain text");
  bb::Database& db = bb::Database::get();
  dir.write("trov.yaml", bb::Config().set("db_host", db.host()).set("db_pass", db.pass()).yaml());
  bb::Outcome r = bb::run(dir.path(), {"-conf", "trov.yaml"});
  EXPECT_EQ(r.status, 1);
  std::string file = (dir.path() / "cache" / "a2s" / "device" / "type" / "camera").string();
  EXPECT_TRUE(contains(r.err, "load " + file + ": gzip: invalid header\nfor more info, see '")) << r.err;
  EXPECT_FALSE(contains(r.out, "trov: port=")) << r.out;
}

TEST(DeviceMonitoring, TheViewReadsTheStoreOfTheRunningService) {
  std::string broken;
  bb::TrovProcess trov({}, [&](const bb::Folder& dir) {
    // The store as the device monitor leaves it: device files and the groups' files.
    trov::cfg.CachePath = (dir.path() / "cache").string();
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
      d.Save();
    }
    trov::stateIndex().Save();
    trov::networkIndex().Save();
    trov::typeIndex().Save();
    trov::device bad;
    bad.KestID = 3;
    broken = bad.path();
    std::ofstream(broken) << "{\"installed\": 1";
  });
  ASSERT_TRUE(trov.ready());
  auto& db = bb::Database::get().pool();
  const std::string admin = trov.signIn(13900000001, kestlib::RoleAdmin.bits(), "管理员");
  const std::string customer = trov.signIn(13900000002, kestlib::RoleCustomer.bits(), "客户");
  db.Exec("INSERT INTO net_auth (ident,spec) SELECT ident,'%' FROM client WHERE login=13900000001");
  db.Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('s1','A:farm','农场',1,'{}')");
  db.Exec("INSERT INTO inventory (serial,class,plan,status,ref) VALUES ('SN-1','camera',1,2,'A:farm')");
  db.Exec("INSERT INTO kestid (kestid,type,serial) VALUES (1,'camera','SN-1')");

  auto envelope = [&](const std::string& target) { return boost::json::parse(trov.get(target).body); };
  auto list = envelope("/api/ui/device/mon?type=camera&t=" + admin);
  ASSERT_EQ(list.at("code"), 200) << list;
  EXPECT_EQ(list.at("data").at("total"), 2) << "the damaged file is left out";
  EXPECT_EQ(list.at("data").at("list").at(0).at("serial"), "SN-2");
  EXPECT_EQ(list.at("data").at("list").at(1).at("network"), "农场");
  auto detail = envelope("/api/ui/device/mon?type=camera&detail&dev_sn=SN-1&t=" + admin);
  ASSERT_EQ(detail.at("code"), 200) << detail;
  EXPECT_EQ(detail.at("data").at(4).at("value"), "正常");
  EXPECT_EQ(envelope("/api/ui/device/mon?type=camera&t=" + customer).at("code"), 403);
  EXPECT_TRUE(contains(trov.logWith("加载设备3信息失败"), "加载设备3信息失败"));
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
