// The module table: every function of the web front-end (a page or a menu group) with its
// caption, icon, menu place and the roles allowed to use it. It seeds the menu and is the
// permission matrix against which handlers test rights.
//
//   if (!kestlib::hasRight(caller, "network")) kestlib::Emit(403, nullptr, "您没有网络管理权限");
//   kestlib::Role allowed = kestlib::moduleOf("/produce/plan").Auth;
#pragma once

#include "kestlib/role.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestlib {

// One entry of the module table. (Named with a capital letter: a line starting with the word
// `module` is a module declaration in C++20.)
struct Module {
  std::string Title;   // the caption
  std::string URL;     // the key: a front-end route ("/network/list") or a menu group ("network")
  std::string Icon;    // a front-end icon name, empty for none
  std::string Parent;  // the key of the menu group, empty at the top
  std::string Tag;     // "erp" or "tanwick"
  std::int64_t Seq = 0;  // order among siblings
  Role Auth;    // the roles allowed
};

// The 22 entries by key (which equals their URL); built on first use and never changed.
const std::map<std::string, Module, std::less<>>& modules();

// The entry of `key`, or an entry with every field empty and no role when the table has none.
const Module& moduleOf(std::string_view key);

// The rights rule: true when the role bits (40-63) of `caller`, a caller value of the token
// check, share at least one bit with `mask`.
bool hasRight(std::uint64_t caller, Role mask);

// The rights rule with the `Auth` of the module `key`; a key the table lacks grants nothing.
bool hasRight(std::uint64_t caller, std::string_view key);

}  // namespace kestlib
