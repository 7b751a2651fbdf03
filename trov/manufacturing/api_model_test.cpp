// "/api/mfg/model" over real HTTP on loopback with real sessions: rights, the plain 405,
// parameter errors, the refusals before the BOM is looked at, the listing and its gzip form.
#include "trov/manufacturing/api_test_support.h"

#include "trov/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trov {
namespace {

using kestlib::RoleAdmin;
using kestlib::RoleCustomer;
using kestlib::RoleManager;
using kestlib::RoleProduction;

// Drives the model API through the HTTP server of CatalogueApis and compares status, envelope and
// database rows. The suite setup registers the route once, while each test gets its own empty
// upload directory. Table cases are sent in a loop and carry their own name into the failure text.
// The tests cover the path of a request in its order: session, right, method, parameters, then the
// checks of a save, and finally what a list or a delete does to the rows.
class Model : public trov_test::CatalogueApis {
 protected:
  static void SetUpTestSuite() {
    CatalogueApis::SetUpTestSuite();
    // The base setup must come first, because the route is added to the router of the server it
    // provides.
    initApiMfgModel({&server_->router()});
  }
  void SetUp() override {
    CatalogueApis::SetUp();
    // GoogleTest builds a new fixture object for each test, so this path has to be set again each
    // time: the directory of the previous test is gone.
    cfg.Upload.Store = store_.path().string();
  }
  platform::xlsx::testing::TempDir store_;
};

TEST_F(Model, RightsMethodsAndParameterErrors) {
  const std::string admin = token(RoleAdmin, 13800000001);
  const std::string manager = token(RoleManager, 13800000002);
  const std::string production = token(RoleProduction, 13800000003);
  const std::string customer = token(RoleCustomer, 13800000004);
  struct Case {
    const char* name;
    const char* method;
    std::string query;  // the token is appended
    const std::string* t;
    int status;  // HTTP status
    int code;    // envelope code, 0 for the plain 405
    std::string mesg;
  };
  // The right is checked before the method: PUT gives 403 to the production role but the plain 405
  // to an admin. Parameter errors keep HTTP status 200 and carry their 400 in the envelope.
  const Case cases[] = {
      {"admin lists", "GET", "", &admin, 200, 200, "OK"},
      {"manager lists", "GET", "status=0&", &manager, 200, 200, "OK"},
      {"production only", "GET", "", &production, 200, 403, "您没有设备型号管理权限"},
      {"customer only", "GET", "", &customer, 200, 403, "您没有设备型号管理权限"},
      {"rights before the method", "PUT", "", &production, 200, 403, "您没有设备型号管理权限"},
      {"PUT", "PUT", "", &admin, 405, 0, ""},
      {"PATCH", "PATCH", "", &admin, 405, 0, ""},
      {"no token", "GET", "", nullptr, 200, 401, ""},
      {"limit 0", "GET", "limit=0&", &admin, 200, 400, "调用参数错误"},
      {"limit 101", "GET", "limit=101&", &admin, 200, 400, "调用参数错误"},
      {"page 0", "GET", "page=0&", &admin, 200, 400, "调用参数错误"},
      {"status 3", "GET", "status=3&", &admin, 200, 400, "调用参数错误"},
      {"POST without edition and bom", "POST", "class=vuod&material=100000013&", &admin, 200, 400, "调用参数错误"},
      {"hver 16", "POST", "class=vuod&material=100000013&edition=A&bom=b&hver=16&", &admin, 200, 400, "调用参数错误"},
      {"sver -1", "POST", "class=vuod&material=100000013&edition=A&bom=b&sver=-1&", &admin, 200, 400, "调用参数错误"},
      // POST-only parameters are neither read nor required on other methods.
      {"GET ignores hver", "GET", "hver=99&", &admin, 200, 200, "OK"},
  };
  for (const Case& c : cases) {
    // A case without a token sends the text nonsense, which the session check answers with 401.
    // Parameters travel in the query string for POST as well.
    Reply r = call(c.method, "/api/mfg/model?" + c.query + "t=" + (c.t ? *c.t : std::string("nonsense")));
    EXPECT_EQ(r.status, c.status) << c.name;
    // The plain 405 body is text and not JSON, so the envelope checks below are skipped for it.
    if (c.code == 0) {
      EXPECT_EQ(r.body, "method not allowed\n") << c.name;
      continue;
    }
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(r.mesg(), c.mesg) << c.name;
    }
  }
  // Three faults in one request, two missing parameters and hver out of range, must be reported
  // together and not just the first.
  Reply r = call("POST", "/api/mfg/model?class=vuod&material=100000013&hver=16&t=" + admin);
  const std::string errors = boost::json::serialize(r.data());
  for (const char* text : {"missing 'edition'", "missing 'bom'", "hver必须是0~15间的整数"}) {
    EXPECT_THAT(errors, ::testing::HasSubstr(text));
  }
}

TEST_F(Model, SavesAreRefusedBeforeTheBomIsLookedAt) {
  const std::string t = token(RoleAdmin);
  struct Case {
    const char* name;
    std::string form;
    int code;
    std::string mesg;
  };
  // The BOM named here was never uploaded: every refusal below comes before it is looked for.
  const std::string rest = "&edition=A&bom=up:never.xlsx&t=" + t;
  // The cases follow the order of the checks: class, then material, then the file names. An empty
  // bom counts as given, so it passes the required check and is refused later, with code 500. In
  // the path cases %2F is decoded to a slash, and the message names the file without its up:
  // prefix.
  const Case cases[] = {
      {"unknown class", "class=tv&material=100000013" + rest, 400, "'tv'不是合法的设备类型"},
      {"no class", "material=100000013" + rest, 400, "''不是合法的设备类型"},
      {"eight digits", "class=vuod&material=10000001" + rest, 400, "'10000001'不是合法的物料编码"},
      {"ten digits", "class=vuod&material=1000000131" + rest, 400, "'1000000131'不是合法的物料编码"},
      {"letters", "class=vuod&material=10000001a" + rest, 400, "'10000001a'不是合法的物料编码"},
      {"a path as material", "class=vuod&material=100000001%2Fbom" + rest, 400, "'100000001/bom'不是合法的物料编码"},
      {"a BOM path", "class=vuod&material=100000013&edition=A&bom=up:../x.xlsx&t=" + t, 400, "'../x.xlsx'不是合法的文件名"},
      {"a document path", "class=vuod&material=100000013&docs=a.pdf,up:/etc/passwd" + rest, 400,
       "'/etc/passwd'不是合法的文件名"},
      {"no BOM", "class=vuod&material=100000013&edition=A&bom=&t=" + t, 500, "bom不能为空"},
  };
  for (const Case& c : cases) {
    Reply r = post("/api/mfg/model", c.form);
    EXPECT_EQ(r.code(), c.code) << c.name << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.name;
  }
  // None of the refusals above may leave a row behind.
  EXPECT_EQ(trov_test::rowCount("sku"), 0);
}

TEST_F(Model, ListsAndCompressesOnRequest) {
  const std::string t = token(RoleManager);
  db->Exec("UPDATE client SET ident='c0ffee'");
  trov_test::cameraParts();
  Reply r = call("GET", "/api/mfg/model?class=vuod&t=" + t);
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.contentEncoding, "");
  EXPECT_EQ(r.data().at("total"), 1);
  ASSERT_EQ(r.data().at("list").as_array().size(), 1u);
  EXPECT_EQ(r.data().at("list").as_array()[0].at("material"), "100000013");
  // Members of the reply object in byte order.
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"data\": {\n        \"list\": ["));

  Reply zipped = call("GET", "/api/mfg/model?class=vuod&t=" + t, {}, {},
                      restle::testing::headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(zipped.contentEncoding, "gzip");
  // The helper hands over the body already unpacked, so the zipped answer must equal the plain one
  // byte for byte.
  EXPECT_EQ(zipped.body, r.body);

  // No match gives an empty array, not null, with total 0.
  r = call("GET", "/api/mfg/model?class=tv&t=" + t);
  EXPECT_EQ(r.data().at("total"), 0);
  EXPECT_EQ(r.data().at("list"), boost::json::array());
  // Only GET is compressed.
  Reply refused = call("POST", "/api/mfg/model", "t=" + t + "&class=tv&edition=A&bom=b", "application/x-www-form-urlencoded",
                       restle::testing::headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(refused.contentEncoding, "");
  EXPECT_EQ(refused.code(), 400);
}

// Four deletes are sent, and just the first, 10000001, names a stored row. The other three match
// nothing and are still answered with 200. The empty material matters most here: it must not be
// taken as a prefix that fits the whole table.
TEST_F(Model, DeleteOfOtherThanNineDigitsDeletesItsRow) {
  const std::string t = token(RoleAdmin);
  trov_test::prod(13, "MB-01", "vuod");
  trov_test::sku("vuod", 13, "10000001", std::nullopt);  // written past the model API
  trov_test::sku("vuod", 13, "100000011", std::nullopt);
  for (const char* material : {"10000001", "100000001%2Fbom", "", "999999999"}) {
    Reply r = call("DELETE", std::string("/api/mfg/model?material=") + material + "&t=" + t);
    EXPECT_EQ(r.code(), 200) << material << ": " << r.body;
    EXPECT_EQ(r.mesg(), "OK") << material;
  }
  std::string left;
  // GROUP_CONCAT joins the materials that are left, so a second survivor would show up after a
  // comma.
  rowkit::Scan(db->QueryRow("SELECT GROUP_CONCAT(material_id) FROM sku"), left);
  EXPECT_EQ(left, "100000011") << "the short material's row is gone, its neighbour stays";
}

}  // namespace
}  // namespace trov
