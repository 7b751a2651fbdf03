/*
 * Turns flat menu rows into a sorted tree for one caller, and writes such trees as JSON.
 * `getMainMenu` logs and rethrows whatever `buildMenu` raises. `buildMenu` keeps rows with an
 * empty parent as roots and holds the others by parent key until the query is read, then attaches
 * the held lists to nodes with a matching URL in repeated passes. Sorting comes last because
 * attaching only appends. `nodeJson` and `menuJson` call each other to write the nested levels.
 */
#include "trov/access/menu.h"

#include "logra/catch.h"
#include "platform/stack/stack.h"
#include "rowkit/rows.h"
#include "trov/store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace trov {
namespace {

// One parent key with the nodes waiting for it, in row order.
struct Pending {
  std::string parent;
  std::vector<menuTree> children;
};

std::vector<menuTree> buildMenu(std::uint64_t caller, std::string_view tag) {
  std::vector<menuTree> roots;
  std::vector<Pending> pending;
  rowkit::FetchRow(db->Query("SELECT * FROM menu WHERE auth&?<>0 AND tag=?", caller, tag),
                   [&](const rowkit::Record& row) {
                     menuTree node{row.Str("title"), row.Str("url"), row.Str("icon"), row.Str("parent"),
                                   row.Int("seq"), {}};
                     if (node.Parent.empty()) {
                       roots.push_back(std::move(node));
                       return true;
                     }
                     auto waiting = std::find_if(pending.begin(), pending.end(),
                                                 [&](const Pending& p) { return p.parent == node.Parent; });
                     // `insert` gives an iterator to the new entry that holds even if the vector
                     // reallocates. The key is copied here, before the next line moves `node`
                     // away.
                     if (waiting == pending.end()) waiting = pending.insert(pending.end(), Pending{node.Parent, {}});
                     waiting->children.push_back(std::move(node));
                     return true;
                   });
  // Each pass attaches what it can; a list attached in one pass may receive its own children in
  // the same or a later one, so trees of any depth resolve.
  while (!pending.empty()) {
    std::vector<Pending> unresolved;
    for (Pending& p : pending) {
      bool attached = std::any_of(roots.begin(), roots.end(),
                                  [&](menuTree& root) { return insertSubMenu(root, p.parent, p.children); });
      if (!attached) unresolved.push_back(std::move(p));
    }
    // A pass that attaches nothing would repeat forever. This happens when a parent is missing,
    // and also when two rows name each other as parent, since neither is reachable from a root.
    if (unresolved.size() == pending.size()) throw platform::stack::TracedError("malformed menu tree");
    pending = std::move(unresolved);
  }
  // `sortMenuTree` gives a reference, so without the move the whole tree would be copied into the
  // result.
  return std::move(sortMenuTree(roots));
}

boost::json::value nodeJson(const menuTree& node) {
  boost::json::object out;
  out["title"] = node.Title;
  out["url"] = node.URL;
  out["icon"] = node.Icon;
  if (!node.Children.empty()) out["children"] = menuJson(node.Children);
  return out;
}

}  // namespace

std::vector<menuTree> getMainMenu(std::uint64_t caller, std::string_view tag) {
  try {
    return buildMenu(caller, tag);
  } catch (...) {
    logra::Catch(std::current_exception());
    throw;
  }
}

bool insertSubMenu(menuTree& node, std::string_view parent, std::vector<menuTree>& children) {
  if (node.URL == parent) {
    std::move(children.begin(), children.end(), std::back_inserter(node.Children));
    // The moved-from nodes are still elements of the vector; clearing it leaves the caller an
    // empty list.
    children.clear();
    return true;
  }
  return std::any_of(node.Children.begin(), node.Children.end(),
                     [&](menuTree& child) { return insertSubMenu(child, parent, children); });
}

std::vector<menuTree>& sortMenuTree(std::vector<menuTree>& roots) {
  for (menuTree& node : roots) sortMenuTree(node.Children);
  std::stable_sort(roots.begin(), roots.end(), [](const menuTree& a, const menuTree& b) { return a.Seq < b.Seq; });
  return roots;
}

boost::json::value menuJson(const std::vector<menuTree>& nodes) {
  boost::json::array out;
  for (const menuTree& node : nodes) out.push_back(nodeJson(node));
  return out;
}

}  // namespace trov
