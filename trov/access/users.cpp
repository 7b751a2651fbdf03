/*
 * Turns the list request's parameters into SQL conditions, then counts and pages the matching
 * accounts and attaches a network summary to each row. getCriteria builds the criteria, and Exec
 * turns them into one WHERE text with its bound values, which both the count and the page query
 * use. The idents of the page then go through netAuth and getAuthInfo, so grants and titles are
 * fetched per page and not per row. All queries run on the shared db handle, which must be open
 * before Exec is called.
 */
#include "trov/access/users.h"

#include "kestlib/checks.h"
#include "kestlib/role.h"
#include "rowkit/rows.h"
#include "trov/store.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <charconv>

namespace trov {
namespace {

// Caps the listed networks only; the count goes on past it.
constexpr std::size_t kListedNetworks = 10;
// Keeps bits 40 to 63, where the roles lie; the lower 40 bits of a parsed number are dropped.
constexpr std::uint64_t kRoleBits = ~((std::uint64_t{1} << 40) - 1);

std::string trimmed(const std::string& text) {
  const char* blank = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(blank);
  if (first == std::string::npos) return {};
  // The last position exists because a non-blank was found above; the +1 includes that character.
  return text.substr(first, text.find_last_not_of(blank) - first + 1);
}

// "*" as "%", and a text without "%" wrapped in "%".
std::string likePattern(std::string text) {
  // A star anchors the pattern: "a*c" becomes "a%c" and stays unwrapped, while "abc" becomes
  // "%abc%".
  for (char& c : text) {
    if (c == '*') c = '%';
  }
  if (text.find('%') == std::string::npos) text = "%" + text + "%";
  return text;
}

// Gives "?,?,?" for 3. The result for 0 is still "?", so callers must leave out the IN clause for
// an empty list.
std::string placeholders(std::size_t n) {
  std::string out = "?";
  for (std::size_t i = 1; i < n; ++i) out += ",?";
  return out;
}

// The conditions of `c` joined by " AND ", with their values in order.
std::pair<std::string, std::vector<rowkit::Value>> conditions(const criteria& c) {
  // This first condition keeps the WHERE text from being empty and hides accounts of other
  // statuses, such as 2.
  std::vector<std::string> parts{"status IN (0,1)"};
  std::vector<rowkit::Value> values;
  if (!c.net.empty()) {
    // The idents of the grants of a matching network, as a subquery: the set can be as large
    // as the grant table.
    bool exact = c.net.front() == '=';
    // The spec is matched against network names, so a grant of "%" is not found here, whatever
    // title is asked for.
    parts.push_back(std::string("ident IN (SELECT ident FROM net_auth WHERE spec IN "
                                "(SELECT name FROM net_assign WHERE valid=1 AND title") +
                    (exact ? "=?" : " LIKE ?") + "))");
    values.emplace_back(exact ? c.net.substr(1) : likePattern(c.net));
  }
  // Each fragment holds one placeholder, so fragment and value must be added together and in the
  // same order.
  for (const Pattern* p : {&c.name, &c.login}) {
    if (p->sql.empty()) continue;
    parts.push_back(p->sql);
    values.emplace_back(p->value);
  }
  if (c.roles != 0) {
    parts.emplace_back("role&? <> 0");
    values.emplace_back(c.roles);
  }
  return {fmt::format("{}", fmt::join(parts, " AND ")), std::move(values)};
}

std::string infoText(std::int64_t count, const boost::json::array& list) {
  if (count == 0) return "无网络授权";
  if (count < 0) return "全部网络";
  if (count == 1 && !list.empty()) return std::string(list.front().at("title").as_string());
  return fmt::format("{}个网络", count);
}

}  // namespace

// The column name goes into the SQL text as it is, so it must be a fixed name from the code; the
// text only travels as a bound value.
Pattern columnPattern(const std::string& column, const std::string& text) {
  std::string t = trimmed(text);
  if (t.empty()) return {};
  std::string value = t.front() == '=' ? t.substr(1) : likePattern(t);
  // Catches "=" alone, which is not empty until its first character is taken off.
  if (value.empty()) return {};
  bool like = value.find('%') != std::string::npos;
  return {column + (like ? " LIKE ?" : "=?"), value};
}

criteria getCriteria(const restle::Result& args) {
  criteria c;
  std::string roles = args.String("roles");
  // The end position is still visited, so "a," has an empty second item. An item that does not
  // parse leaves bits at 0 and adds nothing.
  for (std::size_t at = 0; !roles.empty() && at <= roles.size();) {
    std::size_t comma = std::min(roles.find(',', at), roles.size());
    std::uint64_t bits = 0;
    std::from_chars(roles.data() + at, roles.data() + comma, bits, 10);
    c.roles |= bits & kRoleBits;
    at = comma + 1;
  }
  c.name = columnPattern("name", args.String("name"));
  c.login = columnPattern("login", args.String("login"));
  c.net = trimmed(args.String("net"));
  c.type = args.String("type");
  c.limit = args.Integer("limit");
  // Needs the limit set on the line before.
  c.offset = kestlib::pageOffset(c.limit, args.Integer("page"));
  return c;
}

std::pair<std::int64_t, boost::json::value> Exec(const criteria& c) {
  auto [where, values] = conditions(c);
  std::int64_t total = 0;
  // Must run before the limit and offset are appended, as this query has no placeholders for them.
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM client WHERE " + where, values), total);
  if (total == 0) return {0, boost::json::array()};

  values.emplace_back(c.limit);
  values.emplace_back(c.offset);
  // The login breaks ties between equal update times, so that rows do not move between pages.
  rowkit::Records rows = rowkit::FetchRows(db->Query(
      "SELECT name,login,ident,role,status,created,updated FROM client WHERE " + where +
          " ORDER BY updated DESC,login LIMIT ? OFFSET ?",
      values));
  if (rows.empty()) return {total, nullptr};

  std::vector<std::string> idents;
  for (const auto& row : rows) idents.push_back(row.Str("ident"));
  std::map<std::string, AuthInfo> summaries = getAuthInfo(netAuth(idents));

  boost::json::array list;
  for (const auto& row : rows) {
    boost::json::object item = boost::json::value_from(row).as_object();
    // The column is read as signed; the cast keeps the bit pattern, top bit included. The role
    // list replaces the raw number.
    item["role"] = kestlib::Role(static_cast<std::uint64_t>(row.Int("role"))).Values();
    // An account without a usable grant has no entry in the map and gets the summary of none.
    auto found = summaries.find(trimmed(row.Str("ident")));
    item["nets"] = matchJSON(found != summaries.end() ? found->second.Match
                                                      : AuthMatch{"无网络授权", 0, boost::json::array()});
    list.push_back(std::move(item));
  }
  return {total, std::move(list)};
}

std::vector<NetGrant> netAuth(const std::vector<std::string>& idents) {
  std::vector<rowkit::Value> values;
  for (const auto& ident : idents) {
    std::string t = trimmed(ident);
    if (!t.empty()) values.emplace_back(t);
  }
  std::string query = "SELECT ident,spec FROM net_auth";
  if (!values.empty()) query += " WHERE ident IN (" + placeholders(values.size()) + ")";
  std::vector<NetGrant> grants;
  for (const auto& row : rowkit::FetchRows(db->Query(query, values))) grants.push_back({row.Str("ident"), row.Str("spec")});
  return grants;
}

std::map<std::string, AuthInfo> getAuthInfo(const std::vector<NetGrant>& grants) {
  std::int64_t valid = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*) FROM net_assign WHERE valid=1"), valid);

  std::map<std::string, AuthInfo> infos;
  // Collects the specs of all accounts, so that one query fetches every title needed.
  std::set<std::string> names;
  for (const auto& grant : grants) {
    std::string spec = trimmed(grant.Spec);
    if (spec.empty()) continue;
    AuthInfo& info = infos[grant.Ident];
    info.Ident = grant.Ident;
    if (spec == "%") {
      info.wild = true;
    } else {
      info.specs.insert(spec);
      names.insert(spec);
    }
  }

  std::map<std::string, std::string> titles;
  if (!names.empty()) {
    std::vector<rowkit::Value> values;
    std::string ors;
    for (const auto& name : names) {
      ors += (ors.empty() ? "name=?" : " OR name=?");
      values.emplace_back(name);
    }
    // The parentheses matter: AND binds tighter than OR, and without them valid=1 would apply to
    // the first name alone.
    for (const auto& row : rowkit::FetchRows(db->Query("SELECT name,title FROM net_assign WHERE valid=1 AND (" + ors + ")", values))) {
      titles[row.Str("name")] = row.Str("title");
    }
  }

  for (auto& [ident, info] : infos) {
    AuthMatch& m = info.Match;
    if (info.wild) {
      // The grant of all outweighs single grants and lists none. With 13 valid networks the count
      // is -13; with none it is 0, which infoText reports as no grant.
      m.count = -valid;
    } else {
      // The set drops repeated grants and goes in string order, so of n1 to n12 the ten listed are
      // n1, n10, n11, n12 and n2 to n7.
      for (const auto& spec : info.specs) {
        auto title = titles.find(spec);
        // A spec without a title here is deleted, unknown or untitled, and does not count.
        if (title == titles.end() || title->second.empty()) continue;
        ++m.count;
        if (m.list.size() < kListedNetworks) m.list.push_back(boost::json::object{{"name", spec}, {"title", title->second}});
      }
    }
    m.info = infoText(m.count, m.list);
  }
  return infos;
}

boost::json::object matchJSON(const AuthMatch& match) {
  return {{"count", match.count}, {"info", match.info}, {"list", match.list}};
}

}  // namespace trov
