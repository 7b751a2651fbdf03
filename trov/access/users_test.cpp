// "/api/ui/users" over HTTP against the database: the filters, the paging, and the network
// summaries of the listed accounts.
#include "trov/access/api_test_support.h"
#include "trov/access/users.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace trov_test;
using kestlib::Role;

// The numbers differ only in their last digit, so "0000000" and "1360000000*" match all of them
// and "*5" matches one.
constexpr std::uint64_t kAdmin = 13600000000;
constexpr std::uint64_t kZhang = 13600000001;     // one network
constexpr std::uint64_t kZhangFeng = 13600000002; // every network
constexpr std::uint64_t kLi = 13600000003;        // twelve networks, a deleted and an untitled one
constexpr std::uint64_t kWang = 13600000004;      // status 2
constexpr std::uint64_t kZhao = 13600000005;      // only a deleted and an untitled network
constexpr std::uint64_t kQian = 13600000006;      // no grant

// Fixture with seven accounts, fourteen networks and their grants, built anew for each test. The
// expected counts and orders below all rest on this data, so a new account or network here changes
// them.
class Users : public AccessApis {
 protected:
  static void SetUpTestSuite() {
    // The base class goes first, since the routes are added to its server_.
    AccessApis::SetUpTestSuite();
    trov::initApiUsers({&server_->router()});
  }
  void SetUp() override {
    AccessApis::SetUp();
    // Both tables are emptied so that networks and grants of an earlier test do not change the
    // counts, above all the number of valid networks.
    trov::db->Exec("DELETE FROM net_auth");
    trov::db->Exec("DELETE FROM net_assign");
    addAccount({.login = kAdmin, .role = kestlib::RoleAdmin, .password = "pw-admin", .name = "管理员"});
    addAccount({.login = kZhang, .role = kestlib::RoleCustomer, .name = "张三"});
    addAccount({.login = kZhangFeng, .role = kestlib::RoleOperator, .name = "张三丰"});
    addAccount({.login = kLi, .role = kestlib::RoleCustomer | kestlib::RoleDeveloper, .name = "李四"});
    addAccount({.login = kWang, .role = kestlib::RoleCustomer, .status = 2, .name = "王五"});
    addAccount({.login = kZhao, .role = Role(0), .status = 1, .name = "赵六"});
    addAccount({.login = kQian, .role = kestlib::RoleProduction, .name = "钱七_%"});
    // Updated times fix the order: the most recent first.
    std::uint64_t order[] = {kAdmin, kZhang, kZhangFeng, kLi, kWang, kZhao, kQian};
    // The first login gets 2024-01-07 and the last 2024-01-01, so the array order is the order of
    // the list. The single digit after the 0 allows at most nine accounts.
    for (int i = 0; i < 7; ++i) {
      trov::db->Exec("UPDATE client SET updated=? WHERE login=?", fmt::format("2024-01-0{} 00:00:00", 7 - i), order[i]);
    }
    // Thirteen networks are valid: n1 to n12 and the untitled nu. Only nd is not, which makes the
    // grant of all count as -13.
    network("n1", "北京一号");
    for (int k = 2; k <= 12; ++k) network("n" + std::to_string(k), "网络" + std::to_string(k));
    network("nd", "已删除网络", 0);
    network("nu", "");
    grant(kZhang, "n1");
    grant(kZhangFeng, "%");
    // With the two grants below, this account holds fourteen, of which twelve count and ten are
    // listed.
    for (int k = 1; k <= 12; ++k) grant(kLi, "n" + std::to_string(k));
    grant(kLi, "nd");
    grant(kLi, "nu");
    // This account would match the filters on n1 and on its role, so its absence from those
    // results shows that status 2 is hidden there too.
    grant(kWang, "n1");
    grant(kZhao, "nd");
    grant(kZhao, "nu");
    // Comes after the accounts exist; the token is that of the only account here given a password.
    token_ = login(kAdmin, "pw-admin");
  }

  static void network(const std::string& name, const std::string& title, int valid = 1) {
    trov::db->Exec("INSERT INTO net_assign (ident,name,title,valid,props) VALUES ('03aa',?,?,?,'{}')", name, title, valid);
  }
  // Grants are stored under the account's ident, not its login number.
  static void grant(std::uint64_t login, const std::string& spec) {
    trov::db->Exec("INSERT INTO net_auth (ident,spec) VALUES (?,?)", identOf(login), spec);
  }

  // The query is appended after the token, so it must be empty or begin with "&", with special
  // characters already escaped.
  Envelope list(const std::string& query) { return call("GET", "/api/ui/users?t=" + token_ + query); }

  // The logins of a reply's list, in order.
  static std::vector<std::uint64_t> logins(const Envelope& e) {
    std::vector<std::uint64_t> out;
    const bj::value& rows = e.data.at("list");
    // A null list and an empty one both give no logins, so a test that cares about the difference
    // must look at the list itself.
    if (rows.is_null()) return out;
    for (const auto& row : rows.as_array()) out.push_back(std::stoull(std::string(row.at("login").as_string())));
    return out;
  }
  static const bj::object& rowOf(const Envelope& e, std::uint64_t login) {
    for (const auto& row : e.data.at("list").as_array()) {
      // Logins are strings in the reply, so the number is converted before comparing.
      if (row.at("login") == std::to_string(login).c_str()) return row.as_object();
    }
    // Ends the test with the missing login named, as there is no row to return a reference to.
    throw std::runtime_error("no row of " + std::to_string(login));
  }

  std::string token_;
};

using Logins = std::vector<std::uint64_t>;

// In "&name==张三" the first "=" ends the parameter name and the second belongs to the value. "网络1"
// finds the titles ending in 10, 11 and 12, which one account holds. A bare "%" also matches the
// empty title of nu, which brings in the account holding only nd and nu; the grant of all names no
// network and stays out.
TEST_F(Users, FiltersSelectTheAccounts) {
  struct Case {
    const char* name;
    std::string query;
    Logins want;
  } cases[] = {
      {"everyone listed, status 2 hidden", "", {kAdmin, kZhang, kZhangFeng, kLi, kZhao, kQian}},
      {"name contains", "&name=张三", {kZhang, kZhangFeng}},
      {"exact name", "&name==张三", {kZhang}},
      {"star inside", "&name=张*丰", {kZhangFeng}},
      {"\"=\" alone adds nothing", "&name==", {kAdmin, kZhang, kZhangFeng, kLi, kZhao, kQian}},
      {"blanks trimmed", "&name=%20%E6%9D%8E%E5%9B%9B%20", {kLi}},
      {"login contains", "&login=0000000", {kAdmin, kZhang, kZhangFeng, kLi, kZhao, kQian}},
      {"exact login", "&login==13600000003", {kLi}},
      {"login pattern", "&login=1360000000*", {kAdmin, kZhang, kZhangFeng, kLi, kZhao, kQian}},
      {"login ends in 5", "&login=*5", {kZhao}},
      {"exact network title", "&net==北京一号", {kZhang, kLi}},
      {"network title contains", "&net=网络1", {kLi}},
      {"network LIKE", "&net=北京*", {kZhang, kLi}},
      {"a deleted network matches nobody", "&net==已删除网络", {}},
      {"a bare \"%\" matches every valid network, not the grant of all", "&net=%25", {kZhang, kLi, kZhao}},
      {"no such network", "&net=上海", {}},
      {"one role", "&roles=70368744177664", {kZhang, kLi}},
      {"either of two roles", "&roles=4398046511104,17592186044416", {kZhangFeng, kQian}},
      {"role and name", "&roles=70368744177664&name=李", {kLi}},
      {"type does not narrow", "&type=A&name=张三", {kZhang, kZhangFeng}},
  };
  for (const auto& c : cases) {
    Envelope e = list(c.query);
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    EXPECT_EQ(logins(e), c.want) << c.name;
    // The total can be compared with the wanted logins because each result fits on one page.
    EXPECT_EQ(e.data.at("total").to_number<std::int64_t>(), static_cast<std::int64_t>(c.want.size())) << c.name;
    if (c.want.empty()) {
      // Here the empty array is told apart from the null of a page past the end, which logins()
      // cannot do.
      EXPECT_EQ(e.data.at("list"), bj::array()) << c.name << ": an empty list, not null";
    }
  }
}

// Each item must be exactly one role: 71468255805440 is 70368744177664 + 1099511627776, two roles
// in one number, and is refused. 2^64 would wrap to 0 in 64 bits, so it shows that overflow is
// noticed. The plus is sent as %2B because a bare one would be read as a blank.
TEST_F(Users, BadParametersAnswer400) {
  struct Case {
    const char* name;
    std::string query;
    std::string error;
  } cases[] = {
      {"empty roles", "&roles=", "''不是一个合法的角色ID"},
      {"a sum of roles", "&roles=71468255805440", "'71468255805440'不是一个合法的角色ID"},
      {"an empty item", "&roles=70368744177664,", "''不是一个合法的角色ID"},
      {"a blank in an item", "&roles=%2070368744177664", "' 70368744177664'不是一个合法的角色ID"},
      {"a signed item", "&roles=%2B70368744177664", "'+70368744177664'不是一个合法的角色ID"},
      {"20 digits past 64 bits", "&roles=99999999999999999999", "'99999999999999999999'不是一个合法的角色ID"},
      {"2^64", "&roles=70368744177664,18446744073709551616", "'18446744073709551616'不是一个合法的角色ID"},
      {"21 digits", "&roles=000070368744177664000", "'000070368744177664000'不是一个合法的角色ID"},
      {"page 0", "&page=0", "'0'不是合法的页码（必须是大于0的整数）"},
      {"limit 101", "&limit=101", "最多返回条数（101）不合法，必须在1~100之间"},
  };
  for (const auto& c : cases) {
    Envelope e = list(c.query);
    EXPECT_EQ(e.code, 400) << c.name << ": " << e.body;
    // Stops here when the data is no array, since the next line reads its first element. The
    // message quotes the bad item, not the whole parameter.
    ASSERT_TRUE(e.data.is_array()) << c.name;
    EXPECT_EQ(e.data.as_array().at(0), c.error.c_str()) << c.name;
  }
}

// Six accounts at 4 a page: page 1 starts at offset 0 and holds four, page 2 at 4 and holds two,
// and page 3 at 8, past the end. The total stays 6 on each page.
TEST_F(Users, PagesFollowTheMostRecentChange) {
  Envelope first = list("&limit=4");
  EXPECT_EQ(logins(first), (Logins{kAdmin, kZhang, kZhangFeng, kLi}));
  EXPECT_EQ(first.data.at("total").to_number<std::int64_t>(), 6);
  EXPECT_EQ(logins(list("&limit=4&page=2")), (Logins{kZhao, kQian}));
  Envelope past = list("&limit=4&page=3");
  EXPECT_EQ(past.code, 200);
  EXPECT_TRUE(past.data.at("list").is_null()) << past.body;
  EXPECT_EQ(past.data.at("total").to_number<std::int64_t>(), 6);
  // This is the largest signed 64-bit number; times any limit above 1 it no longer fits, and the
  // request must still succeed.
  EXPECT_EQ(list("&page=9223372036854775807").code, 200) << "a huge page lists nothing";
}

// Checks one row for each kind of grant: none, one, all, more than the list shows, and only
// networks that do not count.
TEST_F(Users, RowsCarryRolesNetworksAndSelf) {
  Envelope e = list("");
  ASSERT_EQ(e.code, 200) << e.body;
  const bj::object& admin = rowOf(e, kAdmin);
  // Marks the row of the caller, here the administrator. Exec does not set this field; it is added
  // to the row outside it.
  EXPECT_EQ(admin.at("self"), "1");
  EXPECT_EQ(admin.at("name"), "管理员");
  EXPECT_EQ(admin.at("ident"), identOf(kAdmin).c_str());
  EXPECT_EQ(admin.at("status"), "0");
  EXPECT_TRUE(admin.at("created").is_string() && admin.at("updated").is_string());
  // The id is 2^40, the lowest role bit, and is a number although status is a string.
  EXPECT_EQ(admin.at("role"), bj::parse(R"([{"id": 1099511627776, "name": "管理员"}])"));
  EXPECT_EQ(admin.at("nets"), bj::parse(R"({"count": 0, "info": "无网络授权", "list": []})"));
  EXPECT_EQ(rowOf(e, kZhang).at("self"), "0");

  EXPECT_EQ(rowOf(e, kZhang).at("nets"), bj::parse(R"({"count": 1, "info": "北京一号", "list": [{"name": "n1", "title": "北京一号"}]})"));
  EXPECT_EQ(rowOf(e, kZhangFeng).at("nets"), bj::parse(R"({"count": -13, "info": "全部网络", "list": []})"))
      << "every valid network, counted negative";
  const bj::object& li = rowOf(e, kLi).at("nets").as_object();
  EXPECT_EQ(li.at("count"), 12) << "the deleted and the untitled network do not count";
  EXPECT_EQ(li.at("info"), "12个网络");
  // The list stops at ten while count and info still say twelve.
  EXPECT_EQ(li.at("list").as_array().size(), 10u);
  EXPECT_EQ(rowOf(e, kZhao).at("nets"), bj::parse(R"({"count": 0, "info": "无网络授权", "list": []})"));
  EXPECT_TRUE(rowOf(e, kZhao).at("role").is_null()) << "no role: no list";
}

// The grant stays in place but no network is valid, so the negated count is 0 and the summary
// reads like that of an account without grants.
TEST_F(Users, TheGrantOfAllWithNoValidNetworkIsNone) {
  trov::db->Exec("UPDATE net_assign SET valid=0");
  Envelope e = list("&name==张三丰");
  EXPECT_EQ(rowOf(e, kZhangFeng).at("nets"), bj::parse(R"({"count": 0, "info": "无网络授权", "list": []})"));
}

// The account has two roles but not the administrator's, so a valid token gives 403, while an
// unknown token gives 401.
TEST_F(Users, OnlyAdministratorsMayList) {
  addAccount({.login = 13600000009, .role = kestlib::RoleCustomer | kestlib::RoleOperator, .password = "pw"});
  std::string token = login(13600000009, "pw");
  Envelope e = call("GET", "/api/ui/users?t=" + token);
  EXPECT_EQ(e.code, 403);
  EXPECT_EQ(e.mesg, "您无权查看用户列表");
  EXPECT_EQ(call("GET", "/api/ui/users?t=bogus").code, 401);
}

// Needs no fixture, because columnPattern uses neither server nor database. "=a%c" shows that a
// leading "=" does not force equality: the "%" still selects LIKE. " *c " is trimmed first and
// then anchored at the end, as "%c".
TEST(UserPatterns, FollowThePatternRule) {
  struct Case {
    std::string text;
    std::string sql;
    std::string value;
  } cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {"=", "", ""},
      {"=abc", "name=?", "abc"},
      {"=a%c", "name LIKE ?", "a%c"},
      {"abc", "name LIKE ?", "%abc%"},
      {"a*c", "name LIKE ?", "a%c"},
      {" *c ", "name LIKE ?", "%c"},
  };
  for (const auto& c : cases) {
    trov::Pattern p = trov::columnPattern("name", c.text);
    // Both parts are compared, since a right value with the wrong operator would select other
    // rows.
    EXPECT_EQ(p.sql, c.sql) << "'" << c.text << "'";
    EXPECT_EQ(p.value, c.value) << "'" << c.text << "'";
  }
}

}  // namespace
