// The catalogue APIs over real HTTP on loopback with real sessions: rights per route, the
// plain 405 of unserved methods, parameter errors and the replies.
#include "trov/manufacturing/api_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trov {
namespace {

using kestlib::Role;
using kestlib::RoleAdmin;
using kestlib::RoleCustomer;
using kestlib::RoleProduction;
using trov_test::CatalogueApis;

// Covers the hardware type list and the material search through the fixture inherited from
// CatalogueApis. A test gets a token for a role, sends a request and looks at two results: the
// HTTP status and the code inside the JSON envelope. A refused right or an unknown material still
// comes with HTTP status 200 and shows in the envelope code, while an unserved method is a 405
// with a plain body.
class Catalogue : public CatalogueApis {};

TEST_F(Catalogue, RightsAndUnservedMethodsPerRoute) {
  const std::string admin = token(RoleAdmin, 13800000001);
  const std::string production = token(RoleProduction, 13800000002);
  const std::string customer = token(RoleCustomer, 13800000003);
  struct Case {
    const char* method;
    std::string target;  // the token is appended
    const std::string* t;
    int status;          // HTTP status
    int code;            // envelope code, or 0 for the plain 405
    const char* mesg;
  };
  // Rows that differ only in role or method show the order of the checks: a customer's POST to
  // material is 403, a production user's is 405.
  const Case cases[] = {
      {"GET", "/api/mfg/model/class?t=", &customer, 200, 200, "OK"},
      {"POST", "/api/mfg/model/class?t=", &customer, 405, 0, nullptr},
      {"DELETE", "/api/mfg/model/class?t=", &admin, 405, 0, nullptr},
      {"GET", "/api/mfg/material?material=9&t=", &production, 200, 404, "物料编码'9'不存在"},
      {"GET", "/api/mfg/material?material=9&t=", &admin, 200, 404, "物料编码'9'不存在"},
      {"GET", "/api/mfg/material?material=9&t=", &customer, 200, 403, "您没有生产资料查阅权限"},
      {"POST", "/api/mfg/material?material=9&t=", &customer, 200, 403, "您没有生产资料查阅权限"},  // rights first
      {"POST", "/api/mfg/material?material=9&t=", &production, 405, 0, nullptr},
      {"GET", "/api/mfg/material?material=9&t=", nullptr, 200, 401, nullptr},
  };
  for (const Case& c : cases) {
    // A null token pointer sends the word nonsense as the token, which gives 401.
    std::string target = c.target + (c.t ? *c.t : std::string("nonsense"));
    Reply r = call(c.method, target);
    std::string name = std::string(c.method) + " " + c.target;
    EXPECT_EQ(r.status, c.status) << name;
    // A plain 405 has no envelope, so code() and mesg() are not read for it.
    if (c.code == 0) {
      EXPECT_EQ(r.body, "method not allowed\n") << name;
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8") << name;
      continue;
    }
    EXPECT_EQ(r.code(), c.code) << name << ": " << r.body;
    if (c.mesg) {
      EXPECT_EQ(r.mesg(), c.mesg) << name;
    }
  }
}

TEST_F(Catalogue, ParameterErrors) {
  const std::string t = token(RoleAdmin);
  Reply r = call("GET", "/api/mfg/material");
  EXPECT_EQ(r.code(), 400);
  EXPECT_EQ(r.mesg(), "调用参数错误");
  EXPECT_THAT(boost::json::serialize(r.data()), ::testing::HasSubstr("missing 't'"));
  r = call("GET", "/api/mfg/material?t=" + t);
  EXPECT_EQ(r.code(), 400);
  EXPECT_THAT(boost::json::serialize(r.data()), ::testing::HasSubstr("missing 'material'"));
  // A kind that is no number is refused instead of being ignored.
  r = call("GET", "/api/mfg/model/class?kind=x&t=" + t);
  EXPECT_EQ(r.code(), 400);
  // With help the API describes itself, and the missing t is no error.
  r = call("GET", "/api/mfg/model/class?help");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.data().at("for"), "获取设备类型定义");
}

TEST_F(Catalogue, HardwareTypesByKind) {
  const std::string t = token(RoleCustomer);
  auto prods = [&](const std::string& query) {
    Reply r = call("GET", "/api/mfg/model/class?t=" + t + query);
    EXPECT_EQ(r.code(), 200) << r.body;
    std::vector<std::string> out;
    for (const auto& row : r.data().as_array()) {
      out.emplace_back(row.at("prod").as_string());
      EXPECT_EQ(row.as_object().size(), 3u);  // prod, kind, name as texts
      EXPECT_TRUE(row.at("kind").is_string());
    }
    return out;
  };
  std::vector<std::string> all = prods("");
  EXPECT_EQ(all.size(), 12u);
  // Of the kinds tried, 0 and 1 narrow the list: 2 and 7 give the same 12 rows as no kind, and the
  // 9 rows of kind 0 plus the 3 of kind 1 make up the 12.
  EXPECT_EQ(prods("&kind=2"), all);
  EXPECT_EQ(prods("&kind=7"), all);
  EXPECT_THAT(prods("&kind=1"), ::testing::UnorderedElementsAre("camera", "station", "dunmoor"));
  EXPECT_EQ(prods("&kind=0").size(), 9u);
  // Display order: seq descending, then the type code.
  std::vector<std::string> expected;
  // The expected order is read from the table itself, so the test needs no fixed list of codes.
  for (const auto& row : rowkit::FetchRows(db->Query("SELECT prod FROM def_hw ORDER BY seq DESC, prod"))) {
    expected.push_back(row.Str("prod"));
  }
  EXPECT_EQ(all, expected);
}

TEST_F(Catalogue, MaterialsByPrefix) {
  const std::string t = token(RoleProduction);
  trov_test::prod(13, "MB-01", "vuod");
  trov_test::prod(14, "CB-01", "ruod");
  trov_test::sku("vuod", 13, "100000013", std::nullopt);
  trov_test::sku("ruod", 14, "100000014", std::nullopt, 0, 0, 1);  // disabled ones too
  // Starts with 2, so the prefix 1000000 must leave it out; the lookup of 2 below finds it.
  trov_test::sku("ruod", 14, "200000014", std::nullopt);
  Reply r = call("GET", "/api/mfg/material?material=1000000&t=" + t);
  ASSERT_EQ(r.code(), 200) << r.body;
  // An ASSERT, because element 0 is read further down.
  ASSERT_EQ(r.data().as_array().size(), 2u);
  std::vector<std::string> materials;
  for (const auto& row : r.data().as_array()) materials.emplace_back(row.at("material").as_string());
  EXPECT_THAT(materials, ::testing::UnorderedElementsAre("100000013", "100000014"));
  const auto& first = r.data().as_array()[0].as_object();
  EXPECT_EQ(first.size(), 5u);
  EXPECT_TRUE(first.contains("sku") && first.contains("class_cn") && first.contains("model"));
  // The prefix is matched as itself: "%" and "_" are no wildcards.
  for (const char* text : {"%25", "1_0", "2"}) {
    // %25 arrives as a percent sign. As a LIKE prefix, % would match every material and 1_0 would
    // match 100000013, so a 404 shows that neither works as a pattern.
    r = call("GET", std::string("/api/mfg/material?material=") + text + "&t=" + t);
    EXPECT_EQ(r.code(), std::string(text) == "2" ? 200 : 404) << text;
  }
  EXPECT_EQ(call("GET", "/api/mfg/material?material=3&t=" + t).mesg(), "物料编码'3'不存在");
}

}  // namespace
}  // namespace trov
