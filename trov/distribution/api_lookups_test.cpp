// The registry's choice lists and the product definitions, against the seeded tables.
#include "trov/distribution/api_test_support.h"

#include "platform/json/encode.h"

namespace {

using trov_test::DistributionApis;

// Checks the lookup endpoints by calling them over their registered routes. The routes are set up
// once for the suite and the tables are cleared before each test. Fixed lists are compared as
// exact JSON text through data(), so order and value types count. The firmware lists are compared
// as sorted texts, after version() has inserted the rel_fw rows they are drawn from.
class Lookups : public DistributionApis {
 protected:
  static void SetUpTestSuite() {
    start([](const restle::RouteTables& t) {
      trov::initApiHardWareBt(t);
      trov::initApiHardWareRev(t);
      trov::initApiHardWareUser(t);
      trov::initApiHardWareVt(t);
      trov::initApiHwDefinition(t);
      trov::initApiSwDefinition(t);
    });
  }
  void SetUp() override { clear(); }
  // The data of `target` as compact JSON, after checking the envelope.
  static std::string data(const std::string& target, const std::string& method = "GET") {
    // The checks are EXPECT, since ASSERT needs a function returning void. A failing call
    // therefore still returns a text for the caller to compare.
    auto r = call(method, target);
    EXPECT_EQ(r.code(), 200) << target << r.body;
    EXPECT_EQ(r.mesg(), "OK") << target;
    // A reply without an envelope comes back as its raw body, so the mismatch shows what was sent.
    std::string json = r.envelope.is_object() ? platform::json::encode(r.data(), {.indent = 0}) : r.body;
    if (json.ends_with('\n')) json.pop_back();
    return json;
  }
  static void version(const std::string& prod, const std::string& rev, int vtype, const std::string& creator) {
    trov::db->Exec("INSERT INTO rel_fw (prod,rev,vtype,src,creator) VALUES (?,?,?,'f',?)", prod, rev, vtype, creator);
  }
};

TEST_F(Lookups, TheSeedsExactLists) {
  // The token is appended with "&", so every target in the table must already have a query; x=1
  // serves where none is needed.
  const std::string t = "&t=" + admin();
  struct Case {
    std::string target;
    std::string json;
  } cases[] = {
      {"/api/ui/hardware/bt?x=1",
       R"([{"name":"传感器基站","prod":"dunmoor"},{"name":"基站","prod":"station"},{"name":"红外相机","prod":"camera"}])"},
      {"/api/ui/hardware/bt?stype=", R"([{"name":"传感器基站","prod":"dunmoor"},{"name":"基站","prod":"station"},{"name":"红外相机","prod":"camera"}])"},
      {"/api/ui/hardware/bt?stype=station", R"([{"name":"app"},{"name":"rom"},{"name":"ptt"},{"name":"rdt"}])"},
      {"/api/ui/hardware/bt?stype=camera", R"([{"name":"vuod"},{"name":"ruod"}])"},
      {"/api/ui/hardware/bt?stype=%25r", R"([{"name":"vuod"},{"name":"ruod"},{"name":"rom"},{"name":"rdt"}])"},
      {"/api/ui/hardware/bt?stype=_amera", R"([{"name":"vuod"},{"name":"ruod"}])"},
      {"/api/ui/hardware/vtype?x=1", R"([{"id":"0","label":"OTA"},{"id":"1","label":"烧录"},{"id":"2","label":"SD卡"}])"},
      {"/api/ui/def/hw?x=1",
       R"([{"name":"红外相机","prod":"camera"},{"name":"基站","prod":"station"},{"name":"传感器基站","prod":"dunmoor"}])"},
      {"/api/ui/def/sw?x=1",
       R"([{"name":"网络管理","prod":"kestx"},{"name":"调度台","prod":"orbitdesk"},{"name":"对讲机","prod":"orbitcrew"},)"
       R"({"name":"相机助手","prod":"camwatch"},{"name":"生产工具","prod":"mfg"}])"},
  };
  // The _amera row gives the same list as camera, which shows that LIKE wildcards in stype take
  // effect.
  for (const auto& c : cases) EXPECT_EQ(data(c.target + t), c.json) << c.target;
  // Index 8 is the "/api/ui/def/sw" row; a row inserted before it would shift the index.
  EXPECT_EQ(data("/api/ui/def/sw?x=1" + t, "DELETE"), cases[8].json) << "every method alike";
  EXPECT_EQ(call("GET", "/api/ui/def/hw").code(), 400) << "the token is required";
  EXPECT_EQ(call("GET", "/api/ui/def/hw?t=nonsense").code(), 401);
}

TEST_F(Lookups, VersionsAndTheirCreators) {
  const std::string t = admin();
  token(kestlib::RoleDeveloper, 13900000005, "dev");
  version("station.rom", "1.2", 0, identOf(trov_test::kAdminLogin));
  // This is the one version with vtype 1. It is missing from the revs() results but still makes
  // its creator a user of station.
  version("station.ptt", "2.0", 1, identOf(13900000005));
  version("camera.ruod", "3.1", 0, identOf(13900000005));
  // The creator "nobody" has no client row, so the version is listed and the creator is not.
  version("station.app", "9", 0, "nobody");
  auto revs = [&](const std::string& stype) {
    auto r = get("/api/ui/hardware/rev?t=" + t + "&stype=" + stype);
    std::vector<std::string> fw;
    for (const auto& item : r.data().as_array()) {
      EXPECT_TRUE(item.at("rel_id").is_int64());
      // The text joins the part of prod after the dot with rev: camera.ruod and 3.1 give
      // "ruod-3.1".
      fw.emplace_back(item.at("fw").as_string());
    }
    std::sort(fw.begin(), fw.end());
    return fw;
  };
  EXPECT_EQ(revs("station"), (std::vector<std::string>{"app-9", "rom-1.2"}));
  EXPECT_EQ(revs(""), (std::vector<std::string>{"app-9", "rom-1.2", "ruod-3.1"}));
  EXPECT_EQ(get("/api/ui/hardware/rev?t=" + t).code(), 400) << "stype is required";

  auto users = [&](const std::string& query) {
    auto r = get("/api/ui/hardware/user?t=" + t + query);
    EXPECT_EQ(r.code(), 200) << r.body;
    std::vector<std::string> out;
    for (const auto& item : r.data().as_array()) {
      out.push_back(fmt::format("{}:{}", std::string(item.at("name").as_string()), std::string(item.at("user").as_string())));
    }
    // The user query has no ORDER BY, so the result is sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(users("&stype=station"), (std::vector<std::string>{"dev:13900000005", "tester:13800000001"}));
  EXPECT_EQ(users("&stype=camera"), (std::vector<std::string>{"dev:13900000005"}));
  // An empty stype gives no users, although as a LIKE prefix it would match all four versions.
  EXPECT_EQ(users("&stype="), std::vector<std::string>{});
  // Comparing the JSON text tells an empty array from null.
  EXPECT_EQ(data("/api/ui/hardware/user?t=" + t), "[]");
  auto refused = get("/api/ui/hardware/user?stype=station&t=" + customer());
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.mesg(), "您无权管理固件版本");
  EXPECT_EQ(get("/api/ui/hardware/user?stype=station&t=" + systemToken()).code(), 200);
}

}  // namespace
