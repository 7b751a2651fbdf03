// The caller's menu: the rows of `menu` (the operator's copy of the module table) whose roles the
// caller holds, built into a tree of groups and pages and ordered by `Seq` at every level.
//
//   std::vector<trov::menuTree> roots = trov::getMainMenu(caller.value, "erp");
//   kestlib::Emit(200, roots.empty() ? nullptr : trov::menuJson(roots), "OK");
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// One node of a menu tree.
struct menuTree {
  std::string Title;
  std::string URL;
  std::string Icon;
  std::string Parent;
  std::int64_t Seq = 0;
  std::vector<menuTree> Children;
};

// The root nodes of `tag`'s menu for `caller` (a caller value: the rows whose `auth` shares a
// bit with it), in database order before sorting, sorted by `sortMenuTree`; empty when the
// caller sees no row. Raises, after logging it with its call stack, "malformed menu tree" when a
// row's parent never turns up among the rows the caller sees, and any database error.
std::vector<menuTree> getMainMenu(std::uint64_t caller, std::string_view tag);

// Appends `children` to the first node of `node`'s subtree, depth first (the node, then each
// child's subtree in order), whose URL is `parent`, and gives true; gives false (and leaves
// `children` as it was) when no node has that URL.
bool insertSubMenu(menuTree& node, std::string_view parent, std::vector<menuTree>& children);

// Sorts every level of `roots` by `Seq`, children before their level; nodes of equal `Seq` keep
// their order. Gives `roots`.
std::vector<menuTree>& sortMenuTree(std::vector<menuTree>& roots);

// The JSON form of a list of nodes: each a record {"title", "url", "icon"} with "children" only
// when it has any.
boost::json::value menuJson(const std::vector<menuTree>& nodes);

}  // namespace trov
