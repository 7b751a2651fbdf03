#include "trov/networks/feed.h"

#include "rowkit/rowkit.h"
#include "trov/feed_marks.h"
#include "trov/store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace trov {
namespace {

// A mark outside the years 1 to 9999 is taken as the nearest end of them.
rowkit::TimePoint fromUnixMillis(std::int64_t millis) {
  constexpr std::int64_t kFirst = -62135596800000;  // 0001-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253402300799999;   // 9999-12-31T23:59:59.999Z
  return rowkit::TimePoint(std::chrono::milliseconds(std::clamp(millis, kFirst, kLast)));
}

std::int64_t millis(std::string_view text) {
  std::int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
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
  // Read by column position, and kept as read: a resync reads every account with each of its
  // grants, and only the accounts that turn out active are copied out.
  enum Column { kIdent, kLogin, kName, kStatus, kSpec, kNow, kUpdated };
  // Begun before the statement; the rows it may send end before its bound. The statement's
  // NOW(3) comes as the one row of `t`, computed once, in the same terms as the rows' stamps.
  FeedRead read;
  rowkit::Rows accounts =
      db->Query("SELECT c.ident,c.login,c.name,c.status,n.spec,t.now,ROUND(UNIX_TIMESTAMP(c.updated)*1000) "
                "FROM (SELECT ROUND(UNIX_TIMESTAMP(NOW(3))*1000) now) t "
                "JOIN client c LEFT JOIN net_auth n ON n.ident=c.ident WHERE c.updated>?",
                fromUnixMillis(since));
  const auto& rows = accounts.Data();
  auto text = [](const rowkit::Cell& cell) { return cell ? std::string_view(*cell) : std::string_view(); };
  authUpdate result;
  const std::int64_t bound = rows.empty() ? 0 : read.bound(millis(text(rows.front()[kNow])));
  // Grant -> its rows; a disabled account, or one without grants, holds "".
  std::vector<std::int64_t> updated(rows.size());
  std::unordered_map<std::string_view, std::vector<std::size_t>> bySpec;
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const auto& cells = rows[row];
    updated[row] = millis(text(cells[kUpdated]));
    if (updated[row] >= bound) {
      result.heldBack = true;  // every row of the account alike: its change goes out whole, later
      continue;
    }
    const bool enabled = text(cells[kStatus]) == "0";
    result.updated = std::max(result.updated, updated[row]);
    bySpec[enabled ? text(cells[kSpec]) : std::string_view()].push_back(row);
  }

  rowkit::Rows networks = db->Query("SELECT name FROM net_assign WHERE valid=1 AND ident=?", ident);
  std::unordered_map<std::string_view, std::size_t> active;  // account ident -> its place in result.active
  for (const auto& network : networks.Data()) {
    for (std::string_view spec : {std::string_view("%"), text(network[0])}) {
      auto found = bySpec.find(spec);
      if (found == bySpec.end()) continue;
      for (std::size_t row : found->second) {
        const auto& cells = rows[row];
        auto [entry, fresh] = active.try_emplace(text(cells[kIdent]), result.active.size());
        if (fresh) {
          result.active.push_back({.ident = std::string(text(cells[kIdent])), .login = std::string(text(cells[kLogin])),
                                   .name = std::string(text(cells[kName])), .specs = {std::string(spec)},
                                   .updated = updated[row]});
        } else {
          result.active[entry->second].specs.emplace_back(spec);
        }
      }
      bySpec.erase(found);  // each grant counts once
    }
  }
  std::unordered_set<std::string_view> removed;
  for (const auto& [spec, specRows] : bySpec) {
    for (std::size_t row : specRows) {
      std::string_view account = text(rows[row][kIdent]);
      if (!active.contains(account)) removed.insert(account);
    }
  }
  result.remove.assign(removed.begin(), removed.end());
  return result;
}

assignUpdate getNetAssign(const std::string& ident, std::int64_t since) {
  FeedRead read;
  rowkit::Records rows = rowkit::FetchRows(
      db->Query("SELECT a.*,t.now feed_now,ROUND(UNIX_TIMESTAMP(a.updated)*1000) feed_updated "
                "FROM (SELECT ROUND(UNIX_TIMESTAMP(NOW(3))*1000) now) t "
                "JOIN net_assign a WHERE a.ident=? AND a.updated>?",
                ident, fromUnixMillis(since)));
  assignUpdate result;
  const std::int64_t bound = rows.empty() ? 0 : read.bound(rows.front().Int("feed_now"));
  result.specs.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.Int("feed_updated") >= bound) {
      result.heldBack = true;
    } else {
      result.specs.push_back(kestlib::rec2NetSpec(row));
    }
  }
  return result;
}

}  // namespace trov
