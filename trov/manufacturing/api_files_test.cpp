// The BOM check and the annex link for files of the upload store, over real HTTP on loopback
// with real sessions; workbooks written by libxlsxwriter into the store.
#include "trov/manufacturing/api_test_support.h"

#include "trov/conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trov {
namespace {

using kestlib::RoleAdmin;
using kestlib::RoleCustomer;
using kestlib::RoleManager;
using kestlib::RoleProduction;
using trov_test::Sheet;

// Drives the BOM check and the annex link through the server that the base fixture provides. For
// each test SetUp points the upload store at a fresh directory and creates the four parts that
// kCamera lists; stored then writes workbooks there, and check sends their names with the prefix
// up:. Replies are compared by envelope code, message and data. No request here gets as far as
// fetching a stored object, since names without up: are refused earlier.
class Files : public trov_test::CatalogueApis {
 protected:
  // Hides the static function of the base, so it has to call that one itself, and first: server_
  // is used for its router right after.
  static void SetUpTestSuite() {
    CatalogueApis::SetUpTestSuite();
    trov::initApiMfgBOMChk({&server_->router()});
    trov::initApiMfgAnnex({&server_->router()});
  }
  // The base setup runs first, then cfg, which is global, gets this test's directory and link
  // host. The models 11 to 14 are made before the SKUs that name them.
  void SetUp() override {
    CatalogueApis::SetUp();
    cfg.Upload.Store = store_.path().string();
    cfg.Dnload = "http://files.example";
    trov_test::prod(13, "MB-01", "vuod");
    trov_test::prod(14, "CB-01", "ruod");
    trov_test::prod(11, "LS-01", "lens");
    trov_test::prod(12, "PR-01", "pir");
    trov_test::sku("lens", 11, "100000011", std::nullopt);
    trov_test::sku("pir", 12, "100000012", std::nullopt);
    trov_test::sku("vuod", 13, "100000013", std::nullopt);
    trov_test::sku("ruod", 14, "100000014", std::nullopt);
  }
  // A workbook in the store under `name`.
  void stored(const std::string& name, const std::vector<Sheet>& sheets) {
    trov_test::bomWorkbook((store_.path() / name).string(), sheets);
  }
  Reply check(const std::string& t, const std::string& material, const std::string& cls, const std::string& bom,
              const char* method = "POST") {
    // Values are put in unescaped, so a case with an ampersand or a percent sign would reach the
    // API changed.
    std::string form = fmt::format("t={}&material={}&class={}&bom={}", t, material, cls, bom);
    // A POST sends its parameters as a form; other methods read only the query.
    if (std::string_view(method) == "POST") return call(method, "/api/mfg/bom/chk", form, "application/x-www-form-urlencoded");
    return call(method, "/api/mfg/bom/chk?" + form);
  }
  platform::xlsx::testing::TempDir store_;
};

// Row 0 is the heading. The tests pick rows by index, and the material numbers are those of the
// SKUs made in SetUp.
const std::vector<std::vector<std::string>> kCamera = {{"物料编码", "部件标识"},
                                                       {"100000011", "lens"},
                                                       {"100000012", "pir"},
                                                       {"100000013", "vuod"},
                                                       {"100000014", "ruod"}};

TEST_F(Files, BomCheckReplies) {
  const std::string t = token(RoleManager);
  // The sheet name is BOM followed by the material number that check sends, here 200000001.
  stored("good.xlsx", {{"BOM200000001", kCamera}});
  // Leaves out row 3, the vuod board.
  stored("noboard.xlsx", {{"BOM200000001", {kCamera[0], kCamera[1], kCamera[2], kCamera[4]}}});
  stored("nosheet.xlsx", {{"Sheet1", kCamera}});
  std::ofstream(store_.path() / "text.xlsx") << "not a workbook";
  // A directory with a fitting name exists but is no file, and must be answered like a name that
  // was not uploaded.
  std::filesystem::create_directory(store_.path() / "folder.xlsx");

  Reply r = check(t, "200000001", "camera", "up:good.xlsx");
  ASSERT_EQ(r.code(), 200) << r.body;
  EXPECT_EQ(r.mesg(), "OK");
  // Seven entries from four workbook rows: the reply lists the parts configured for the class,
  // also those the workbook does not name.
  ASSERT_EQ(r.data().as_array().size(), 7u);
  EXPECT_EQ(r.data().as_array()[2].at("material"), "100000013");
  EXPECT_FALSE(r.data().as_array()[2].as_object().contains("error"));

  r = check(t, "200000001", "lens", "up:good.xlsx");  // a class without configured parts
  EXPECT_EQ(r.code(), 200);
  // No parts give null as data, not an empty array.
  EXPECT_TRUE(r.data().is_null());

  r = check(t, "200000001", "camera", "up:noboard.xlsx");
  ASSERT_EQ(r.code(), 406) << r.body;
  EXPECT_EQ(r.mesg(), "error");
  const auto& list = r.data().as_array();
  ASSERT_EQ(list.size(), 7u);  // the whole list, the main board carrying its error
  std::vector<std::string> errors;
  for (const auto& p : list) {
    if (p.as_object().contains("error")) errors.emplace_back(p.at("class").as_string());
  }
  EXPECT_THAT(errors, ::testing::ElementsAre("vuod"));
  EXPECT_EQ(list[2].at("error"), "BOM清单中未定义部件标识'vuod'");
  // Members in declared order.
  EXPECT_THAT(r.body, ::testing::HasSubstr("\"class\": \"vuod\",\n            \"class_cn\": \"相机主板\",\n"
                                           "            \"ver_ctrl\": 2,"));

  struct Case {
    const char* bom;
    int code;
    const char* mesg;
  };
  const Case cases[] = {
      {"up:nosheet.xlsx", 400, "文件中未定义BOM清单"},
      {"up:text.xlsx", 400, "BOM不是一个合法的XLSX文件"},
      {"up:never.xlsx", 404, "'never.xlsx'不存在（未上传？）"},
      {"up:folder.xlsx", 404, "'folder.xlsx'不存在（未上传？）"},
      {"up:../good.xlsx", 400, "'../good.xlsx'不是合法的文件名"},
      {"up:", 400, "''不是合法的文件名"},
      {"up:..", 400, "'..'不是合法的文件名"},
      {"a/b.xlsx", 400, "'a/b.xlsx'不是合法的文件名"},
  };
  for (const Case& c : cases) {
    // The prefix up: is cut off before the name is checked, so up: alone leaves an empty name.
    // a/b.xlsx has no prefix and is refused before a stored object is fetched.
    r = check(t, "200000001", "camera", c.bom);
    EXPECT_EQ(r.code(), c.code) << c.bom << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.bom;
  }
}

TEST_F(Files, BomCheckRightsMethodAndParameters) {
  stored("good.xlsx", {{"BOM200000001", kCamera}});
  struct Case {
    kestlib::Role role;
    const char* method;
    int status;
    int code;
  };
  // A customer's GET gives 403 and an administrator's GET 405, so the right is checked before the
  // method.
  const Case cases[] = {
      {RoleAdmin, "POST", 200, 200},     {RoleManager, "POST", 200, 200},
      {RoleProduction, "POST", 200, 403}, {RoleCustomer, "POST", 200, 403},
      {RoleCustomer, "GET", 200, 403},   {RoleAdmin, "GET", 405, 0},
      {RoleAdmin, "DELETE", 405, 0},
  };
  std::uint64_t login = 13900000000;
  for (const Case& c : cases) {
    // The increment gives each case its own login, so that no two roles share one.
    Reply r = check(token(c.role, ++login), "200000001", "camera", "up:good.xlsx", c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.role.bits();
    if (c.code) {
      EXPECT_EQ(r.code(), c.code) << c.method << " " << c.role.bits() << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, "method not allowed\n");
    }
    if (c.code == 403) {
      EXPECT_EQ(r.mesg(), "您没有设备型号管理权限");
    }
  }
  Reply r = call("POST", "/api/mfg/bom/chk", "t=" + token(RoleAdmin) + "&material=1&class=camera",
                 "application/x-www-form-urlencoded");
  EXPECT_EQ(r.code(), 400);
  EXPECT_THAT(boost::json::serialize(r.data()), ::testing::HasSubstr("missing 'bom'"));
}

TEST_F(Files, AnnexOfAnUploadAnswersItsLink) {
  const std::string t = token(RoleProduction);
  struct Case {
    std::string query;
    int code;
    std::string mesg;
    const char* link;  // nullptr: no link
  };
  // No file is stored for these links: a name with up: is answered without a look whether the file
  // exists. The escaped name in the first row comes back decoded in the link, with its space.
  const Case cases[] = {
      {"storage=sku&kind=bom&file=up:%E6%8A%A5%E5%91%8A%201.pdf", 200, "OK", "http://files.example/dl/报告 1.pdf"},
      {"storage=mfg&kind=docs&file=up:a.pdf&plan=3", 200, "OK", "http://files.example/dl/a.pdf"},
      {"storage=sku&kind=bom&file=up:../a.pdf", 400, "'../a.pdf'不是合法的文件名", nullptr},
      {"storage=sku&kind=bom&file=a%2Fb", 400, "'a/b'不是合法的文件名", nullptr},
      {"storage=box&kind=bom&file=up:a.pdf", 400, "调用参数错误", nullptr},
      {"storage=sku&kind=pdf&file=up:a.pdf", 400, "调用参数错误", nullptr},
      {"storage=sku&kind=bom", 400, "调用参数错误", nullptr},
  };
  for (const Case& c : cases) {
    Reply r = call("GET", "/api/mfg/annex?t=" + t + "&" + c.query);
    EXPECT_EQ(r.code(), c.code) << c.query << ": " << r.body;
    EXPECT_EQ(r.mesg(), c.mesg) << c.query;
    if (c.link) {
      EXPECT_EQ(r.data(), c.link) << c.query;
    }
  }
  // Two bad parameters in one request: both must be named in the same reply.
  Reply r = call("GET", "/api/mfg/annex?t=" + t + "&storage=box&kind=pdf&file=x");
  EXPECT_THAT(boost::json::serialize(r.data()), ::testing::HasSubstr("'box'不是合法的'storage'"));
  EXPECT_THAT(boost::json::serialize(r.data()), ::testing::HasSubstr("'pdf'不是合法的'kind'"));
  EXPECT_EQ(call("GET", "/api/mfg/annex?t=" + token(RoleCustomer, 13700000000) + "&storage=sku&kind=bom&file=up:a")
                .mesg(),
            "您没有生产资料查阅权限");
  // The production token has the right, so this POST gets as far as the method check.
  EXPECT_EQ(call("POST", "/api/mfg/annex?t=" + t + "&storage=sku&kind=bom&file=up:a").status, 405);
}

}  // namespace
}  // namespace trov
