// What the configuration feed answers a scheduler: the user accounts changed since its mark,
// split into those that may use one of its live networks and those that may use none, and
// its network assignments changed since its mark. A read sends no change stamped at or after
// its bound (trov/feed_marks.h) and says whether it held such changes back: a later read sends
// them, so no mark it hands out passes a change still being committed.
//
//   trov::authUpdate update = trov::getNetAuth(ident, since);   // since: Unix milliseconds
//   trov::assignUpdate nets = trov::getNetAssign(ident, since);
//   if (update.heldBack) readAgainSoon();
#pragma once

#include "kestlib/conf.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace trov {

// One account that may use networks of the polling scheduler.
struct userInfo {
  std::string ident;
  std::string login;               // decimal; empty when the account has none
  std::string name;
  std::vector<std::string> specs;  // the grants that matched: network names and "%"
  std::int64_t updated = 0;        // the account's last change, Unix milliseconds
};

struct authUpdate {
  std::vector<userInfo> active;     // may use at least one of the scheduler's live networks
  std::vector<std::string> remove;  // idents of accounts that may use none of them
  std::int64_t updated = 0;         // the newest change among every account sent; 0 for none
  bool heldBack = false;            // accounts changed too recently to be sent yet

  bool Changed() const { return !active.empty() || !remove.empty(); }
  // {"active", "remove", "updated"}: an empty list is null.
  boost::json::value toJSON() const;
};

struct assignUpdate {
  std::vector<kestlib::NetSpec> specs;
  bool heldBack = false;  // rows changed too recently to be sent yet

  bool Changed() const { return !specs.empty(); }
};

// The accounts changed after `since` (Unix milliseconds) and before the read's bound, each
// with its grants, matched against the live networks of the scheduler `ident`: a grant "%" or
// one naming a network exactly (letter case counts) makes the account active; a disabled
// account, one without grants or with grants for other networks only is removed. Each grant
// counts once. Two reads on the pool; raises on database errors.
authUpdate getNetAuth(const std::string& ident, std::int64_t since);

// Every assignment row of the scheduler `ident` changed after `since` (Unix milliseconds) and
// before the read's bound, valid or not, in the database's order. Raises on database errors
// and on stored properties that are not a JSON object of texts.
assignUpdate getNetAssign(const std::string& ident, std::int64_t since);

}  // namespace trov
