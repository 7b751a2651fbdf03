/*
 * Turns a role set into captions or JSON objects by walking the table of defined roles, so unknown
 * bits drop out.
 */
#include "kestlib/role.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace kestlib {

const std::map<std::uint64_t, std::string>& RoleNames() {
  static const std::map<std::uint64_t, std::string> names = {
      {RoleAdmin.bits(), "管理员"},        {RoleManager.bits(), "项目经理"},   {RoleOperator.bits(), "运维人员"},
      {RoleDeveloper.bits(), "研发人员"},  {RoleProduction.bits(), "产线人员"}, {RoleCameraAdmin.bits(), "相机管理员"},
      {RoleCustomer.bits(), "客户"},
  };
  return names;
}

std::vector<std::string> Role::Caption() const {
  std::vector<std::string> captions;
  for (const auto& [bit, caption] : RoleNames()) {
    if (bits_ & bit) captions.push_back(caption);
  }
  // The table runs by bit value, so this reorders: bits 40 and 46 come as 管理员, 客户 and leave as 客户,
  // 管理员.
  std::sort(captions.begin(), captions.end());
  return captions;
}

boost::json::value Role::Values() const {
  boost::json::array values;
  for (const auto& [bit, caption] : RoleNames()) {
    if (bits_ & bit) values.push_back(boost::json::object{{"id", bit}, {"name", caption}});
  }
  // Callers get JSON null, not [], for a set without defined roles.
  if (values.empty()) return nullptr;
  return values;
}

}  // namespace kestlib
