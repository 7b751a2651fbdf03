/*
 * Holds the menu entries with the roles allowed to use them, and answers rights questions from
 * them. The rows are copied once into a map keyed by URL, through which lookups and rights tests
 * by key go. Both forms of hasRight end in one mask test: the form taking a key fetches that
 * entry's mask first. A new page therefore needs only a row here to be covered by both.
 */
#include "kestlib/modules.h"

namespace kestlib {
namespace {


constexpr Role kAdmin = RoleAdmin;
// As bits: kAdmin is 0x10000000000, kLeads 0x30000000000 and kStaff 0x70000000000.
constexpr Role kStaff = RoleAdmin | RoleManager | RoleOperator;
constexpr Role kLeads = RoleAdmin | RoleManager;

std::map<std::string, Module, std::less<>> buildModules() {
  // Values are matched to the fields of Module by position: title, URL, icon, parent, tag, order,
  // roles. A Parent must equal the URL of another row, with or without its slash exactly as
  // written there, and a child's roles must lie within its parent's.
  const Module entries[] = {
      {"用户", "/user", "user-outlined", "", "erp", 1, kAdmin},
      {"网络", "network", "global-outlined", "", "erp", 2, kStaff},
      {"网络列表", "/network/list", "", "network", "erp", 1, kStaff},
      {"网络拓扑", "/network/topology", "", "network", "erp", 1, kStaff},
      {"设备", "device", "printer-outlined", "", "erp", 3, kStaff | RoleProduction},
      {"设备注册", "/device/registration", "", "device", "erp", 1, RoleAdmin | RoleProduction},
      {"设备监控", "/device/monitoring", "", "device", "erp", 3, kStaff},
      {"版本", "edition", "block-outlined", "", "erp", 4, kStaff | RoleDeveloper},
      {"硬件", "/edition/hardware", "", "edition", "erp", 1, kStaff | RoleDeveloper},
      {"APP", "/edition/app", "", "edition", "erp", 2, kLeads | RoleDeveloper},
      {"发布", "/release", "", "edition", "erp", 3, kLeads},
      {"订单", "orders", "profile-outlined", "", "erp", 5, kStaff},
      {"发货订单", "/orders/ship", "", "orders", "erp", 1, kStaff},
      {"维修订单", "/orders/maintenance", "", "orders", "erp", 2, kStaff},
      {"网络管理", "/tnw/net_mgr", "", "", "tanwick", 1, RoleCustomer},
      {"网络地图", "/tnw/net_map", "", "", "tanwick", 2, RoleCustomer},
      {"节点管理", "/tnw/net_node", "", "", "tanwick", 3, RoleCustomer},
      {"生产", "produce", "partition-outlined", "", "erp", 6, kLeads | RoleProduction},
      {"设备型号", "/produce/unit_type", "", "produce", "erp", 0, kLeads},
      {"生产计划", "/produce/plan", "", "produce", "erp", 1, kLeads | RoleProduction},
      {"产品查询", "/produce_seach", "file-search-outlined", "", "erp", 7, kLeads | RoleProduction},
      {"维修", "/maintenance", "tool-outlined", "", "erp", 8, kLeads | RoleProduction},
  };
  std::map<std::string, Module, std::less<>> table;
  // emplace keeps the first row of a repeated URL and drops later ones silently; the entry count
  // then falls short.
  for (const Module& m : entries) table.emplace(m.URL, m);
  return table;
}

// The role bits of a caller value; bits 0-39 hold the login.
constexpr std::uint64_t kRoleBits = ~((std::uint64_t{1} << 40) - 1);

}  // namespace

const std::map<std::string, Module, std::less<>>& modules() {
  // A local static is built by the first caller while other threads wait, and references into it
  // stay valid until the program ends.
  static const std::map<std::string, Module, std::less<>> table = buildModules();
  return table;
}

const Module& moduleOf(std::string_view key) {
  // Static because the function returns a reference, which must outlive the call.
  static const Module none;
  auto it = modules().find(key);
  return it == modules().end() ? none : it->second;
}

// The login is masked off first, so its digits can't match a bit of `mask`, even one below bit 40.
bool hasRight(std::uint64_t caller, kestlib::Role mask) { return kestlib::Role(caller & kRoleBits).Is(mask); }

// An unknown key yields an empty mask, which shares no bit with any caller, even one holding all
// the roles.
bool hasRight(std::uint64_t caller, std::string_view key) { return hasRight(caller, moduleOf(key).Auth); }

}  // namespace kestlib
