#include "trov/networks/feed.h"

#include "rowkit/rowkit.h"
#include "trov/store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <unordered_map>

namespace trov {
namespace {

// A mark outside the years 1 to 9999 is taken as the nearest end of them.
rowkit::TimePoint fromUnixMillis(std::int64_t millis) {
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  return rowkit::TimePoint(std::chrono::milliseconds(std::clamp(millis, kFirst, kLast)));
}

boost::json::value textList(const std::vector<std::string>& texts) {
  if (texts.empty()) return nullptr;
  boost::json::array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

boost::json::object userJSON(const userInfo& user) {
  boost::json::object o;
  o["ident"] = user.ident;
  o["login"] = user.login;
  o["name"] = user.name;
  boost::json::array specs;
  for (const auto& spec : user.specs) specs.emplace_back(spec);
  o["specs"] = std::move(specs);
  o["updated"] = user.updated;
  return o;
}

}  // namespace

boost::json::value authUpdate::toJSON() const {
  boost::json::object o;
  if (active.empty()) {
    o["active"] = nullptr;
  } else {
    boost::json::array list;
    for (const auto& user : active) list.emplace_back(userJSON(user));
    o["active"] = std::move(list);
  }
  o["remove"] = textList(remove);
  o["updated"] = updated;
  return o;
}

authUpdate getNetAuth(const std::string& ident, std::int64_t since) {
  rowkit::Records accounts = rowkit::FetchRows(
      db->Query("SELECT c.ident ident,c.login login,c.name name,c.status status,n.spec spec,c.updated updated "
                "FROM client c LEFT JOIN net_auth n ON n.ident=c.ident WHERE c.updated>?",
                fromUnixMillis(since)));
  authUpdate result;
  // Grant -> the accounts holding it; a disabled account, or one without grants, holds "".
  std::unordered_map<std::string, std::vector<userInfo>> bySpec;
  for (const auto& row : accounts) {
    auto [spec, granted] = row.NStr("spec");
    if (!granted || row.Int("status") != 0) spec.clear();
    userInfo user{.ident = row.Str("ident"), .login = row.Str("login"), .name = row.Str("name"), .specs = {spec},
                  .updated = kestlib::unixMillis(row.Time("updated"))};
    result.updated = std::max(result.updated, user.updated);
    bySpec[spec].push_back(std::move(user));
  }

  rowkit::Records networks =
      rowkit::FetchRows(db->Query("SELECT name FROM net_assign WHERE valid=1 AND ident=?", ident));
  std::map<std::string, userInfo> active;
  for (const auto& network : networks) {
    for (const std::string& spec : {std::string("%"), network.Str("name")}) {
      auto found = bySpec.find(spec);
      if (found == bySpec.end()) continue;
      for (auto& user : found->second) {
        auto [entry, fresh] = active.try_emplace(user.ident, user);
        if (!fresh) entry->second.specs.push_back(spec);
      }
      bySpec.erase(found);  // each grant counts once
    }
  }
  std::set<std::string> removed;
  for (const auto& [spec, users] : bySpec) {
    for (const auto& user : users) {
      if (!active.contains(user.ident)) removed.insert(user.ident);
    }
  }
  for (auto& [key, user] : active) result.active.push_back(std::move(user));
  result.remove.assign(removed.begin(), removed.end());
  return result;
}

std::vector<kestlib::NetSpec> getNetAssign(const std::string& ident, std::int64_t since) {
  rowkit::Records rows =
      rowkit::FetchRows(db->Query("SELECT * FROM net_assign WHERE ident=? AND updated>?", ident, fromUnixMillis(since)));
  std::vector<kestlib::NetSpec> specs;
  specs.reserve(rows.size());
  for (const auto& row : rows) specs.push_back(kestlib::rec2NetSpec(row));
  return specs;
}

}  // namespace trov
