// The menu tree from the seeded `menu` rows and from rows a test adds, and "/api/ui/menu" and
// "/api/ui/roles" over HTTP.
#include "trov/access/menu.h"

#include "kestlib/modules.h"
#include "logra/test_helpers.h"
#include "rowkit/rowkit.h"
#include "trov/access/api_test_support.h"
#include "trov/store.h"

#include <gtest/gtest.h>

namespace {

using namespace trov_test;
using kestlib::Role;

// The part of a menu node the tests compare: its URL and its children in order. Expected trees can
// then be written as nested braces.
struct Node {
  std::string url;
  std::vector<Node> children;
};

// The tree's shape, and that every node is written as a record of the module it names.
std::vector<Node> shapeOf(const bj::value& nodes, std::string& faults) {
  std::vector<Node> out;
  for (const auto& v : nodes.as_array()) {
    const bj::object& o = v.as_object();
    // The keys are compared as a list, so their order counts as well as their names; a JSON object
    // iterates in insertion order.
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    Node n{std::string(o.at("url").as_string()), {}};
    // Groups are looked up too, so a group key such as "network" must name a module just as a page
    // URL does. Mismatches are added to `faults` instead of asserted, and one run reports them
    // all.
    const kestlib::Module& m = kestlib::moduleOf(n.url);
    if (o.contains("children")) {
      if (keys != std::vector<std::string>{"title", "url", "icon", "children"}) faults += n.url + ": keys; ";
      if (o.at("children").as_array().empty()) faults += n.url + ": empty children; ";
      n.children = shapeOf(o.at("children"), faults);
    } else if (keys != std::vector<std::string>{"title", "url", "icon"}) {
      faults += n.url + ": keys; ";
    }
    if (o.at("title") != bj::value(m.Title) || o.at("icon") != bj::value(m.Icon)) faults += n.url + ": title/icon; ";
    out.push_back(std::move(n));
  }
  return out;
}

// The shape of a tree as built.
std::vector<Node> treeShape(const std::vector<trov::menuTree>& nodes) {
  std::vector<Node> out;
  // Works on the nodes directly, with no module lookup, so it suits rows with made-up URLs such as
  // "/c/leaf", which `shapeOf` would compare with a module's title and icon.
  for (const auto& n : nodes) out.push_back({n.URL, treeShape(n.Children)});
  return out;
}

// Comparing `children` calls this operator again for each element, so two nodes are equal only
// when their whole subtrees match in the same order.
bool operator==(const Node& a, const Node& b) { return a.url == b.url && a.children == b.children; }

// One-line text of a tree for failure messages. A node "z" with children "/z/x" and "/z/y" gives
// "z(/z/x /z/y ) ".
std::string describe(const std::vector<Node>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    out += n.url;
    if (!n.children.empty()) out += "(" + describe(n.children) + ")";
    out += " ";
  }
  return out;
}

// The urls of `tag`'s rows that `caller` sees, in the order the menu query reads them.
std::vector<std::string> queryOrder(std::uint64_t caller, const std::string& tag) {
  std::vector<std::string> urls;
  // The query has no ORDER BY, so the order of rows with equal `Seq` is up to the database. The
  // text must stay the same as the query in `buildMenu`, or the two could read rows in different
  // orders.
  for (const auto& r : rowkit::FetchRows(trov::db->Query("SELECT * FROM menu WHERE auth&?<>0 AND tag=?", caller, tag))) {
    urls.push_back(r.Str("url"));
  }
  return urls;
}

// Puts expected siblings of equal `Seq` into the order the query gave them. With `order` {"/z/y",
// "/z/x"} the ranks are 0 and 1, so "/z/y" comes first. Just the given list is sorted, not the
// children below it, and a URL absent from `order` ranks last.
std::vector<Node> seenIn(const std::vector<std::string>& order, std::vector<Node> nodes) {
  auto at = [&](const Node& n) { return std::find(order.begin(), order.end(), n.url) - order.begin(); };
  std::stable_sort(nodes.begin(), nodes.end(), [&](const Node& a, const Node& b) { return at(a) < at(b); });
  return nodes;
}

// Fixture for the menu tests: they read the seeded rows of 'erp' and 'tanwick' and add their own
// rows under other tags.
class Menu : public AccessApis {
 protected:
  // Removes rows by tag, so the seeded menus survive. A test that adds a row under 'erp' or
  // 'tanwick' has to delete it itself.
  void TearDown() override { trov::db->Exec("DELETE FROM menu WHERE tag NOT IN ('erp','tanwick')"); }

  // Adds one row titled "T" plus its URL, with an empty icon. `auth` decides which callers see it;
  // without one, only callers with the admin bit do.
  static void addRow(const std::string& url, const std::string& parent, std::int64_t seq, const std::string& tag,
                     Role auth = kestlib::RoleAdmin) {
    trov::db->Exec("INSERT INTO menu (url,parent,title,icon,seq,auth,tag) VALUES (?,?,?,'',?,?,?)", url, parent,
                   "T" + url, seq, auth.bits(), tag);
  }
  static std::vector<Node> menuOf(std::uint64_t caller, const std::string& tag) {
    std::vector<trov::menuTree> roots = trov::getMainMenu(caller, tag);
    std::string faults;
    // An empty menu skips the JSON form and compares as an empty list. For the rest, the
    // expectation below also checks keys, titles and icons, so each case covers more than the
    // shape.
    auto shape = roots.empty() ? std::vector<Node>{} : shapeOf(trov::menuJson(roots), faults);
    EXPECT_EQ(faults, "") << tag;
    return shape;
  }
};

TEST_F(Menu, TheSeededMenuOfEachRoleAndFrontEnd) {
  const std::uint64_t login = 13800000001;
  // A caller value is role bits ORed with the login. 13800000001 is below 2^40 (1099511627776),
  // the lowest role id, so neither part disturbs the other.
  const std::uint64_t admin = kestlib::RoleAdmin.bits() | login;
  // The order of these two pages is taken from the query, so the case holds whichever way the
  // database returns them when their `Seq` is equal.
  std::vector<Node> network = seenIn(queryOrder(admin, "erp"), {{"/network/list", {}}, {"/network/topology", {}}});
  struct Case {
    const char* name;
    std::uint64_t caller;
    std::string tag;
    std::vector<Node> tree;
  } cases[] = {
      {"管理员, erp",
       admin,
       "erp",
       {{"/user", {}},
        {"network", network},
        {"device", {{"/device/registration", {}}, {"/device/monitoring", {}}}},
        {"edition", {{"/edition/hardware", {}}, {"/edition/app", {}}, {"/release", {}}}},
        {"orders", {{"/orders/ship", {}}, {"/orders/maintenance", {}}}},
        {"produce", {{"/produce/unit_type", {}}, {"/produce/plan", {}}}},
        {"/produce_seach", {}},
        {"/maintenance", {}}}},
      {"产线人员, erp",
       kestlib::RoleProduction.bits() | login,
       "erp",
       {{"device", {{"/device/registration", {}}}},
        {"produce", {{"/produce/plan", {}}}},
        {"/produce_seach", {}},
        {"/maintenance", {}}}},
      {"客户, tanwick", kestlib::RoleCustomer.bits() | login, "tanwick",
       {{"/tnw/net_mgr", {}}, {"/tnw/net_map", {}}, {"/tnw/net_node", {}}}},
      {"客户, erp", kestlib::RoleCustomer.bits() | login, "erp", {}},
      {"管理员, tanwick", admin, "tanwick", {}},
      {"no role: the login's bits alone see nothing", 0xFFFFFFFFFF, "erp", {}},
  };
  for (const auto& c : cases) {
    std::vector<Node> got = menuOf(c.caller, c.tag);
    EXPECT_EQ(got, c.tree) << c.name << ": " << describe(got);
  }
}

// Builds a four-level chain, "a", "b", "c" and its leaves, next to a second root "z", and checks
// nesting, order and the fields kept on each node.
TEST_F(Menu, TreesOfAnyDepthResolveWhateverTheRowOrder) {
  // Rows read before their parents, three levels down, and equal `Seq` in row order.
  addRow("/c/leaf", "c", 2, "deep");
  addRow("c", "b", 1, "deep");
  addRow("/c/first", "c", 1, "deep");
  addRow("b", "a", 5, "deep");
  addRow("/b/first", "b", 1, "deep");
  addRow("a", "", 2, "deep");
  addRow("z", "", 1, "deep");
  addRow("/z/x", "z", 3, "deep");
  addRow("/z/y", "z", 3, "deep");
  // Has the lowest `Seq`, so it would be the first root if the admin caller could see it.
  addRow("/hidden", "", 0, "deep", kestlib::RoleCustomer);
  // If the rows came back as inserted, the waiting lists would be those of "c", "b", "a" and "z".
  // The first pass attaches "a" and "z", the second "b" and the third "c".
  std::vector<std::string> order = queryOrder(kestlib::RoleAdmin.bits(), "deep");
  std::vector<Node> tree = {
      {"z", seenIn(order, {{"/z/x", {}}, {"/z/y", {}}})},
      {"a", {{"b", {{"/b/first", {}}, {"c", {{"/c/first", {}}, {"/c/leaf", {}}}}}}}},
  };
  std::vector<trov::menuTree> roots = trov::getMainMenu(kestlib::RoleAdmin.bits(), "deep");
  std::vector<Node> got = treeShape(roots);
  EXPECT_EQ(got, tree) << describe(got);
  // Index 1 is "a": "z" has `Seq` 1 and "a" has 2, although "a" was added first.
  EXPECT_EQ(roots.at(1).Title, "Ta");
  EXPECT_EQ(roots.at(1).Parent, "");
  EXPECT_EQ(roots.at(1).Children.at(0).Parent, "a");
}

// The valid root "/fine" does not save the menu: one row without a parent fails the call, and no
// partial tree is returned.
TEST_F(Menu, ARowWhoseParentNeverTurnsUpFailsTheWholeMenuAndIsLogged) {
  addRow("/orphan", "nowhere", 1, "deep");
  addRow("/fine", "", 1, "deep");
  // Has to exist before the call so that the record logged in `getMainMenu` is captured.
  logra_test::CapturedRecords records;
  try {
    trov::getMainMenu(kestlib::RoleAdmin.bits(), "deep");
    ADD_FAILURE() << "no error";
  } catch (const platform::stack::TracedError& e) {
    EXPECT_STREQ(e.what(), "malformed menu tree");
  }
  // Exactly one record: the error is logged once on its way out. The assertion also guards the
  // indexing below.
  ASSERT_EQ(records.items().size(), 1u);
  EXPECT_EQ(records.items()[0].Mesg, "malformed menu tree");
  EXPECT_NE(logra_test::body(records.items()[0]).find("callstack"), std::string::npos);
}

TEST_F(Menu, AParentTheCallerMayNotSeeCountsAsMissing) {
  addRow("group", "", 1, "deep", kestlib::RoleCustomer);
  // The admin caller reads this row but not its group, so the page waits for a parent that is not
  // among the rows. The customer reads both and gets the tree.
  addRow("/group/page", "group", 1, "deep", kestlib::RoleCustomer | kestlib::RoleAdmin);
  EXPECT_EQ(treeShape(trov::getMainMenu(kestlib::RoleCustomer.bits(), "deep")),
            (std::vector<Node>{{"group", {{"/group/page", {}}}}}));
  EXPECT_THROW(trov::getMainMenu(kestlib::RoleAdmin.bits(), "deep"), platform::stack::TracedError);
}

TEST_F(Menu, TheMenuApi) {
  const std::uint64_t login = 13800000001;
  addAccount({.login = login, .role = kestlib::RoleAdmin | kestlib::RoleCustomer, .password = "pw"});
  // Both tokens are for one login whose account holds two roles, but each token carries one role,
  // so the two see different menus.
  std::string admin = trov::genToken(kestlib::RoleAdmin, login, "甲", "").first;
  std::string customer = trov::genToken(kestlib::RoleCustomer, login, "甲", "kestx").first;

  Envelope erp = call("GET", "/api/ui/menu?tag=erp&t=" + admin);
  ASSERT_EQ(erp.code, 200) << erp.body;
  EXPECT_EQ(erp.mesg, "OK");
  std::string faults;
  // The eight roots of the admin's 'erp' menu, as in the seeded-menu test.
  EXPECT_EQ(shapeOf(erp.data, faults).size(), 8u);
  EXPECT_EQ(faults, "");
  EXPECT_EQ(erp.data.at(0), bj::parse(R"({"title": "用户", "url": "/user", "icon": "user-outlined"})"));

  // The same parameters also work in a POST body. A caller who sees no row gets 200 with null
  // data, not an empty array or an error.
  Envelope none = call("POST", "/api/ui/menu", "tag=erp&t=" + customer);
  EXPECT_EQ(none.code, 200);
  EXPECT_TRUE(none.data.is_null()) << none.body;
  EXPECT_EQ(call("GET", "/api/ui/menu?tag=tanwick&t=" + customer).data.as_array().size(), 3u);

  // Refused requests. Parameter errors answer 400 with a list of messages as data, while a token
  // that can't be read answers 401.
  struct Case {
    const char* name;
    std::string query;
    int code;
    std::string mesg;
    bj::value data;
  } refusals[] = {
      {"tag in capitals", "tag=ERP&t=" + admin, 400, "调用参数错误", bj::parse(R"(["系统标识必须是'erp'或'tanwick'"])")},
      {"no tag", "t=" + admin, 400, "调用参数错误", bj::parse(R"(["missing 'tag'"])")},
      {"no token", "tag=erp", 400, "调用参数错误", bj::parse(R"(["missing 't'"])")},
      {"bad token", "tag=erp&t=zz", 401, "corrupted token", "0"},
  };
  for (const auto& c : refusals) {
    Envelope e = call("GET", "/api/ui/menu?" + c.query);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    EXPECT_EQ(e.data, c.data) << c.name;
  }

  // A row of the operator's with a parent that no row has.
  trov::db->Exec("INSERT INTO menu (url,parent,title,seq,auth,tag) VALUES ('/extra','missing','多余',1,?,'erp')",
                 kestlib::RoleAdmin.bits());
  Envelope broken = call("GET", "/api/ui/menu?tag=erp&t=" + admin);
  // Deleted before the answer is checked, because `TearDown` keeps 'erp' rows and a leftover would
  // break the admin's menu in other tests.
  trov::db->Exec("DELETE FROM menu WHERE url='/extra'");
  EXPECT_EQ(broken.code, 500);
  EXPECT_EQ(broken.mesg, "malformed menu tree");
  EXPECT_EQ(call("GET", "/api/ui/menu?tag=tanwick&t=" + customer).code, 200) << "callers who do not see it";

  // Compressed for clients that accept it; the same envelope inside.
  auto zipped = server_->call("GET", "/api/ui/menu?tag=erp&t=" + admin, restle::testing::headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(zipped.headers.get("Content-Encoding"), "gzip");
  // Comparing with the earlier body works because the extra row is gone, so the menu is the same
  // again.
  EXPECT_EQ(restle::testing::gunzip(zipped.body), erp.body);
  EXPECT_EQ(erp.headers.get("Content-Encoding"), "");
  // OPTIONS is the CORS answer.
  auto options = server_->call("OPTIONS", "/api/ui/menu");
  EXPECT_EQ(options.status, 200);
  EXPECT_NE(options.headers.get("Access-Control-Allow-Origin"), "");
}

// The token holds only the customer role, yet the full list comes back. The ids are the single
// bits 2^40 to 2^46.
TEST_F(Menu, TheRolesApiListsTheSevenRolesToAnyValidToken) {
  std::string token = trov::genToken(kestlib::RoleCustomer, 13800000002, "乙", "").first;
  Envelope e = call("GET", "/api/ui/roles?t=" + token);
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, "OK");
  EXPECT_EQ(e.data, bj::parse(R"([
      {"id": 1099511627776, "name": "管理员"}, {"id": 2199023255552, "name": "项目经理"},
      {"id": 4398046511104, "name": "运维人员"}, {"id": 8796093022208, "name": "研发人员"},
      {"id": 17592186044416, "name": "产线人员"}, {"id": 35184372088832, "name": "相机管理员"},
      {"id": 70368744177664, "name": "客户"}])"));
  // Checked in the raw text because JSON objects compare equal whatever their key order.
  EXPECT_NE(e.body.find("\"id\": 1099511627776,\n"), std::string::npos) << "id before name";
  auto zipped = server_->call("GET", "/api/ui/roles?t=" + token, restle::testing::headers({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(zipped.headers.get("Content-Encoding"), "") << "not compressed";
  EXPECT_EQ(call("GET", "/api/ui/roles?t=zz").code, 401);
  EXPECT_EQ(call("GET", "/api/ui/roles").code, 400);
}

}  // namespace
