/*
 * Checks the role bit set of kestlib/role.h: named constants against literal numbers, then what
 * Caption, Values and Is give for chosen bit patterns. The table in CaptionAndValues feeds one
 * pattern to both Caption and Values, and compact prints the JSON on one line so that it can be
 * compared with a literal. In these cases bits 40 to 46 carry the roles and the bits below may
 * hold a login.
 */
#include "kestlib/role.h"

#include "platform/json/encode.h"

#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

namespace {

using kestlib::Role;

std::string compact(const boost::json::value& v) { return platform::json::encode(v, {.indent = 0, .newline = false}); }

TEST(Role, BitsAndCaptions) {
  EXPECT_EQ(kestlib::RoleAdmin.bits(), 1099511627776u);
  EXPECT_EQ(kestlib::RoleCustomer.bits(), 70368744177664u);
  EXPECT_EQ(kestlib::RoleNames().size(), 7u);
  EXPECT_EQ(kestlib::RoleNames().at(0x200000000000), "相机管理员");
}

TEST(Role, CaptionAndValues) {
  struct Case {
    const char* name;
    std::uint64_t bits;
    std::vector<std::string> caption;
    std::string values;
  };
  // 0x480000000000 is bit 43 plus bit 46; 13800000000 lies below bit 40, so it must not add a
  // role. Captions are sorted by bytes, Values run from the lowest bit up.
  Case cases[] = {
      {"none", 0, {}, "null"},
      {"login bits only", 0xFFFFFFFFFF, {}, "null"},
      {"bits above the roles only", 0xFF80000000000000, {}, "null"},
      {"all seven, in byte order of the captions",
       0xFFFFFF0000000000,
       {"产线人员", "客户", "相机管理员", "研发人员", "管理员", "运维人员", "项目经理"},
       R"([{"id":1099511627776,"name":"管理员"},{"id":2199023255552,"name":"项目经理"},)"
       R"({"id":4398046511104,"name":"运维人员"},{"id":8796093022208,"name":"研发人员"},)"
       R"({"id":17592186044416,"name":"产线人员"},{"id":35184372088832,"name":"相机管理员"},)"
       R"({"id":70368744177664,"name":"客户"}])"},
      {"developer and customer with a login",
       0x480000000000 | 13800000000,
       {"客户", "研发人员"},
       R"([{"id":8796093022208,"name":"研发人员"},{"id":70368744177664,"name":"客户"}])"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(Role(c.bits).Caption(), c.caption) << c.name;
    EXPECT_EQ(compact(Role(c.bits).Values()), c.values) << c.name;
  }
  // Without roles Caption gives an empty array, where Values gives null.
  EXPECT_EQ(compact(boost::json::value_from(Role(0).Caption())), "[]");
}

TEST(Role, Is) {
  EXPECT_TRUE(Role(kestlib::RoleAdmin | kestlib::RoleCustomer).Is(kestlib::RoleCustomer));
  EXPECT_FALSE(kestlib::RoleAdmin.Is(kestlib::RoleManager));
  EXPECT_FALSE(Role(0xFFFFFFFFFF).Is(Role(0xFFFFFF0000000000)));
  // A test like `(a & b) == b` would hold for two empty roles; Is must refuse them.
  EXPECT_FALSE(Role(0).Is(Role(0)));
}

}  // namespace
