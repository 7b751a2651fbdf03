// The user list: the criteria of a request, the counting and listing of the matching accounts,
// and each account's summary of the networks it may see.
//
//   trov::criteria c = trov::getCriteria(args);
//   auto [total, rows] = trov::Exec(c);   // rows null past the last page
#pragma once

#include "restle/result.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace trov {

// One condition on a column: the SQL fragment with one placeholder and its value; an empty
// fragment is no condition.
struct Pattern {
  std::string sql;
  std::string value;
};

// The parsed request.
struct criteria {
  Pattern name;    // on `name`
  Pattern login;   // on `login`
  std::string net; // the network title pattern, trimmed; empty: no network filter
  std::string type;
  std::uint64_t roles = 0;  // role bits, any of which an account must hold; 0: no condition
  std::int64_t offset = 0;
  std::int64_t limit = 10;
};

// A grant as the list reads it from `net_auth`.
struct NetGrant {
  std::string Ident;
  std::string Spec;
};

// The summary of one account's networks, sent as {"count", "info", "list"}.
struct AuthMatch {
  std::string info;
  std::int64_t count = 0;             // negative: the grant of all networks
  boost::json::array list;            // at most 10 {"name", "title"}
};

// The network summary of one account while it is built.
struct AuthInfo {
  std::string Ident;
  AuthMatch Match;
  std::set<std::string> specs;
  bool wild = false;
};

// The pattern rule of `column` for `text`: trimmed; empty (or "=" alone) gives no condition; a
// leading "=" takes the rest as it is; otherwise "*" becomes "%" and a text without "%" is
// wrapped in "%". A value with "%" compares with LIKE, others with "=".
Pattern columnPattern(const std::string& column, const std::string& text);

// The criteria of parameters `name`, `login`, `net`, `type`, `roles` (already checked),
// `page` and `limit`.
criteria getCriteria(const restle::Result& args);

// The number of matching accounts and the rows of the page, most recently changed first; the
// rows are an empty array when none match and null when the page lies past the last.
std::pair<std::int64_t, boost::json::value> Exec(const criteria& c);

// The grants of the accounts `idents` (trimmed, empty ones skipped; none: every grant).
std::vector<NetGrant> netAuth(const std::vector<std::string>& idents);

// One summary per account ident of `grants`, against the valid networks.
std::map<std::string, AuthInfo> getAuthInfo(const std::vector<NetGrant>& grants);

// The JSON object of `match`.
boost::json::object matchJSON(const AuthMatch& match);

}  // namespace trov
