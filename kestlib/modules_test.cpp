/*
 * Guards the permission table from three sides: its inner consistency, the exact mask of each
 * entry, and the outcome of the rights rule for callers of each kind. The masks are written as
 * plain numbers, so a change to a role's bit or to a shared role set shows up here even if the
 * table still agrees with itself. Adding or changing a module means updating the entry count and
 * the mask list, and the grant matrix too if its key is listed there.
 */
#include "kestlib/modules.h"

#include <gtest/gtest.h>

namespace {

using namespace kestlib;

// Lies below 2^40, so it fills login bits only and adds no role when combined with one.
constexpr std::uint64_t kLogin = 13800138000;
// All 24 role bits are set above a login part, so any module with at least one role is granted.
constexpr std::uint64_t kSystem = 0xFFFFFF0000000000 | 3333333333;

TEST(Modules, TheTable) {
  EXPECT_EQ(kestlib::modules().size(), 22u);
  for (const auto& [key, m] : kestlib::modules()) {
    EXPECT_EQ(key, m.URL);
    EXPECT_TRUE(m.Tag == "erp" || m.Tag == "tanwick") << key;
    // Top-level entries have nothing to be compared with.
    if (m.Parent.empty()) continue;
    // A child lies within its parent: same tag, no role the parent lacks.
    const kestlib::Module& parent = kestlib::moduleOf(m.Parent);
    // A misspelt Parent makes moduleOf return the empty entry, whose URL differs from the name
    // looked up; this is what catches a dangling parent.
    EXPECT_EQ(parent.URL, m.Parent) << key;
    EXPECT_EQ(parent.Tag, m.Tag) << key;
    // Leaves the roles that the child has and the parent lacks. For "/edition/app", 0xb0000000000
    // without the bits of 0xf0000000000 gives 0; a stray role would leave its bit standing.
    EXPECT_EQ(m.Auth.bits() & ~parent.Auth.bits(), 0u) << key;
  }
  const kestlib::Module& user = kestlib::moduleOf("/user");
  EXPECT_EQ(user.Title, "用户");
  EXPECT_EQ(user.Icon, "user-outlined");
  EXPECT_EQ(user.Seq, 1);
  const kestlib::Module& seach = kestlib::moduleOf("/produce_seach");
  EXPECT_EQ(seach.Icon, "file-search-outlined");
  EXPECT_EQ(seach.Seq, 7);
  const kestlib::Module& missing = kestlib::moduleOf("/nope");
  EXPECT_EQ(missing.URL, "");
  EXPECT_EQ(missing.Title, "");
  // The empty mask is what makes an unknown key refuse everyone.
  EXPECT_EQ(missing.Auth.bits(), 0u);
}

TEST(Modules, MasksAsNumbers) {
  struct Case {
    const char* key;
    std::uint64_t mask;
  };
  const Case cases[] = {
      {"/user", 0x10000000000},          {"network", 0x70000000000},         {"/network/list", 0x70000000000},
      {"/network/topology", 0x70000000000}, {"device", 0x170000000000},     {"/device/registration", 0x110000000000},
      {"/device/monitoring", 0x70000000000}, {"edition", 0xf0000000000},    {"/edition/hardware", 0xf0000000000},
      {"/edition/app", 0xb0000000000},   {"/release", 0x30000000000},       {"orders", 0x70000000000},
      {"/orders/ship", 0x70000000000},   {"/orders/maintenance", 0x70000000000}, {"/tnw/net_mgr", 0x400000000000},
      {"/tnw/net_map", 0x400000000000},  {"/tnw/net_node", 0x400000000000}, {"produce", 0x130000000000},
      {"/produce/unit_type", 0x30000000000}, {"/produce/plan", 0x130000000000}, {"/produce_seach", 0x130000000000},
      {"/maintenance", 0x130000000000},
  };
  // Equal sizes, together with distinct keys in the list, make sure that a new module can't be
  // left out unnoticed.
  ASSERT_EQ(std::size(cases), kestlib::modules().size());
  for (const Case& c : cases) EXPECT_EQ(kestlib::moduleOf(c.key).Auth.bits(), c.mask) << c.key;
}

TEST(Modules, RightsRuleOverRolesAndModules) {
  // Every key a handler tests, against callers holding one role each, the system token, a
  // caller without roles and a key the table lacks.
  const char* keys[] = {"/user",           "network",     "/network/list", "/device/registration",
                        "/device/monitoring", "produce",  "/produce/unit_type", "/produce/plan",
                        "/produce_seach",  "orders",      "/orders/ship",  "/orders/maintenance",
                        "/maintenance",    "/tnw/net_mgr", "/missing"};
  struct Case {
    const char* name;
    std::uint64_t caller;
    std::string granted;  // one letter per key: y granted, n refused
  };
  // The letters follow the order of `keys`, and the last one, set apart, is for "/missing". The
  // operator's bit 0x40000000000 lies in the mask of "network", 0x70000000000, hence y, but not in
  // that of "produce", 0x130000000000, hence n.
  const Case cases[] = {
      {"管理员", RoleAdmin.bits() | kLogin, "yyyyyyyyyyyyyn" "n"},
      {"项目经理", RoleManager.bits() | kLogin, "nyynyyyyyyyyyn" "n"},
      {"运维人员", RoleOperator.bits() | kLogin, "nyynynnnnyyynn" "n"},
      {"研发人员", RoleDeveloper.bits() | kLogin, "nnnnnnnnnnnnnn" "n"},
      {"产线人员", RoleProduction.bits() | kLogin, "nnnynynyynnnyn" "n"},
      {"相机管理员", RoleCameraAdmin.bits() | kLogin, "nnnnnnnnnnnnnn" "n"},
      {"客户", RoleCustomer.bits() | kLogin, "nnnnnnnnnnnnny" "n"},
      {"system token", kSystem, "yyyyyyyyyyyyyy" "n"},
      {"no role", kLogin, "nnnnnnnnnnnnnn" "n"},
      {"login bits everywhere", 0xFFFFFFFFFF, "nnnnnnnnnnnnnn" "n"},
  };
  for (const Case& c : cases) {
    // Stops before the loop indexes `granted` beyond its end when a key was added without its
    // letter.
    ASSERT_EQ(c.granted.size(), std::size(keys)) << c.name;
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      EXPECT_EQ(kestlib::hasRight(c.caller, keys[i]), c.granted[i] == 'y') << c.name << " " << keys[i];
    }
  }
  // Fixed masks written in handlers.
  EXPECT_TRUE(kestlib::hasRight(RoleDeveloper.bits() | kLogin, RoleDeveloper | RoleCustomer));
  // Administrators get no implicit pass: a mask that leaves their role out refuses them.
  EXPECT_FALSE(kestlib::hasRight(RoleAdmin.bits() | kLogin, RoleDeveloper | RoleCustomer));
  // A mask holding login bits does not let the login take part.
  EXPECT_FALSE(kestlib::hasRight(kLogin, Role(0xFFFFFFFFFF)));
}

}  // namespace
