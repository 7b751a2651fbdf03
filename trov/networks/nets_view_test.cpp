// "/api/ui/nets" and "/api/ui/nets/topology" on a real server on loopback, over networks planted
// by SQL and the fake scheduler.
#include "trov/networks/views_test_support.h"

#include "tests/fakes/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace trov_test {
namespace {

using trov::fakes::FakeScheduler;
using trov::fakes::Recorded;
using trov::fakes::Reply;

constexpr std::uint64_t kCustomer = 13800000001;
constexpr std::uint64_t kAdmin = 13800000002;

// Gives the names in reply order, so a caller that expects no order has to sort them. An empty
// page carries null in place of an array, which becomes an empty vector here and not an exception.
std::vector<std::string> names(const bj::value& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& row : list.as_array()) out.emplace_back(row.at("name").as_string());
  return out;
}

// One fake scheduler serves all tests of the suite, so what a test scripts or records on it would
// reach the next one; SetUp undoes that and writes its registry row again.
class NetsView : public NetworkViews {
 protected:
  static void SetUpTestSuite() {
    startService([](const restle::RouteTables& tables) {
      trov::initApiNets(tables);
      trov::initApiTopology(tables);
    });
    sched_ = new FakeScheduler({.type = "B"});
  }
  static void TearDownTestSuite() {
    // Deleted here because the pointer is static and the suite owns the object; the service of the
    // base class is taken down after it.
    delete sched_;
    NetworkViews::TearDownTestSuite();
  }
  void SetUp() override {
    NetworkViews::SetUp();
    // The tests leave replies behind, such as the refused login at the end of the type-B test,
    // which would fail the next test that needs a login.
    for (const char* path : {"/api/login", "/api/node/summary", "/api/topology"}) sched_->unscript(path);
    // Tests compare exact numbers of recorded requests, so the record has to start empty.
    sched_->clearRequests();
    sched_->writeRow(*trov::db);
  }

  // The type-A networks of the list tests: A:n01 to A:n12 a second apart, two of one time, one
  // deleted, and one type-B network of the customer.
  static void plantTypeA() {
    // The number is also the second of creation, so "newest first" runs from n12 down to n01. The
    // two-digit padding makes sorting by text agree with the numbers.
    for (int i = 1; i <= 12; ++i) {
      // Covers the forms of `online`: "1" for 1 and 4, "0" for 2, a text that is no number for 3,
      // and no such property for the rest. The filter online=0 is expected to find 2 and 3 but not
      // the networks that lack the property.
      std::string props = i == 1 || i == 4 ? R"({"online":"1"})"
                          : i == 2        ? R"({"online":"0"})"
                          : i == 3        ? R"({"online":"yes"})"
                                          : "{}";
      plantNetwork({.ident = sched_->ident(), .name = fmt::format("A:n{:02d}", i), .title = fmt::format("net {:02d}", i),
                    .props = props, .created = fmt::format("2026-01-01 00:00:{:02d}", i)});
    }
    // Planted before A:t1 with the same time, while the page order expects A:t1 first: ties go by
    // name and not by insertion. Its title ends in "x", so the pattern alpha*zeta must reach the
    // end of the title to leave it out.
    plantNetwork({.ident = sched_->ident(), .name = "A:t2", .title = "alpha zeta x", .created = "2026-01-01 00:00:20"});
    plantNetwork({.ident = sched_->ident(), .name = "A:t1", .title = "alpha beta zeta", .created = "2026-01-01 00:00:20"});
    // The newest row of all and a second "net 05": if deleted rows were listed, it would head the
    // first page, raise the total to 16 and double the exact title match.
    plantNetwork({.ident = sched_->ident(), .name = "A:dead", .title = "net 05", .valid = 0, .created = "2026-01-01 00:01:00"});
    plantNetwork({.ident = sched_->ident(), .name = "B:100001", .title = "b one", .owner = kCustomer,
                  .created = "2026-01-01 00:00:30"});
  }

  static inline FakeScheduler* sched_ = nullptr;
};

TEST_F(NetsView, PagesAndFiltersTheList) {
  plantTypeA();
  const std::string t = signIn(kAdmin, kestlib::RoleAdmin);
  // Without a grant the type-A list answers 404, as the next test shows, so the type=A cases below
  // depend on this one.
  grant(kAdmin, "%");
  // Kept in name order, because the unordered cases sort the reply before comparing. The type-B
  // network must stay last, since the type-A list is made by dropping the last element.
  const std::vector<std::string> all = {"A:n01", "A:n02", "A:n03", "A:n04", "A:n05", "A:n06", "A:n07", "A:n08",
                                        "A:n09", "A:n10", "A:n11", "A:n12", "A:t1",  "A:t2",  "B:100001"};
  std::vector<std::string> typeA(all.begin(), all.end() - 1);
  // `total` counts the matches and not the rows of the page: page 2 at limit 10 has five rows and
  // still 15. Page 9223372036854775807 is the largest signed 64-bit number; times 100 it no longer
  // fits, yet an empty page is expected. " net 0 " is trimmed to "net 0" and so finds net 01 to
  // net 09, but not net 10. A title that starts with "=" must match as a whole.
  struct Case {
    const char* name;
    std::string query;
    std::int64_t total;
    std::vector<std::string> list;
    bool ordered;  // the list comes in the page order; otherwise compared as a set
  } cases[] = {
      {"no page, no limit: everything", "", 15, all, false},
      {"limit 10: the newest ten", "&limit=10", 15,
       {"B:100001", "A:t1", "A:t2", "A:n12", "A:n11", "A:n10", "A:n09", "A:n08", "A:n07", "A:n06"}, true},
      {"limit 10, page 2", "&limit=10&page=2", 15, {"A:n05", "A:n04", "A:n03", "A:n02", "A:n01"}, true},
      {"a page past the end", "&limit=10&page=3", 15, {}, true},
      {"the largest page", "&limit=100&page=9223372036854775807", 15, {}, true},
      {"page 3 alone: everything", "&page=3", 15, all, false},
      {"type A", "&type=A", 14, typeA, false},
      {"exact title", "&title==net%2005", 1, {"A:n05"}, true},
      {"exact title, not a part of one", "&title==net%200", 0, {}, true},
      {"title contained, trimmed", "&title=" + platform::httpc::escape(" net 0 "), 9,
       {"A:n01", "A:n02", "A:n03", "A:n04", "A:n05", "A:n06", "A:n07", "A:n08", "A:n09"}, false},
      {"title from a word to a word", "&title=alpha*zeta", 1, {"A:t1"}, true},
      {"name", "&name=A:n07", 1, {"A:n07"}, true},
      {"online given empty", "&online=", 2, {"A:n01", "A:n04"}, false},
      {"online=1", "&online=1&type=A", 2, {"A:n01", "A:n04"}, false},
      // The stored text is compared as a number: a text that is no number counts as 0.
      {"online=0", "&online=0", 2, {"A:n02", "A:n03"}, false},
      {"nothing matches", "&title==none", 0, {}, true},
  };
  for (const auto& c : cases) {
    Envelope e = call("GET", "/api/ui/nets?t=" + t + c.query);
    // Ends the test on a refusal, because the reads below need the `total` and `list` of a
    // success.
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    EXPECT_EQ(e.data.at("total"), c.total) << c.name;
    std::vector<std::string> got = names(e.data.at("list"));
    // An empty result has to be null in the reply and not an empty array, so it is checked on the
    // raw value; names() would hide the difference.
    if (c.list.empty()) {
      EXPECT_TRUE(e.data.at("list").is_null()) << c.name << ": " << e.body;
      continue;
    }
    if (!c.ordered) {
      std::sort(got.begin(), got.end());
    }
    EXPECT_EQ(got, c.list) << c.name;
  }

  // A row in the NetSpec form: texts, the properties under the record's own fields.
  Envelope one = call("GET", "/api/ui/nets?t=" + t + "&name=A:n01");
  // plantTypeA sets neither `valid` nor `owner` for this network, so these are plantNetwork's
  // defaults, expected as texts. `online` was planted inside the properties and comes out as a
  // field of the row.
  const bj::object& row = one.data.at("list").at(0).as_object();
  EXPECT_EQ(row.at("online"), "1");
  EXPECT_EQ(row.at("title"), "net 01");
  EXPECT_EQ(row.at("valid"), "1");
  EXPECT_EQ(row.at("owner"), "0");
  EXPECT_EQ(row.at("ident"), bj::value(sched_->ident()));
  EXPECT_FALSE(row.contains("summary"));
  EXPECT_TRUE(sched_->requests().empty()) << "type-A lists call no scheduler";
}

TEST_F(NetsView, RefusesBadParametersAndCallersWithoutTheRight) {
  plantTypeA();
  // Left without grants on purpose: type=A is then refused with 404, while the list without a type
  // still gives all 15 networks.
  const std::string admin = signIn(kAdmin, kestlib::RoleAdmin);
  const std::string customer = signIn(kCustomer, kestlib::RoleCustomer);
  const std::string developer = signIn(13800000003, kestlib::RoleDeveloper);
  const std::string granted = signIn(13800000004, kestlib::RoleManager);
  grant(13800000004, "A:n03");
  grant(13800000004, "A:n07");
  grant(13800000004, "B:100001");
  struct Case {
    const char* name;
    std::string target;
    int code;
    std::string mesg;
    // -1 leaves the total unchecked. The refusals must skip it, as their data can be an array of
    // reasons, which has no `total`.
    std::int64_t total = -1;
  } cases[] = {
      {"limit 0", "&limit=0", 400, "调用参数错误"},
      {"limit empty", "&limit=", 400, "调用参数错误"},
      {"limit 101", "&limit=101", 400, "调用参数错误"},
      {"page 0", "&page=0", 400, "调用参数错误"},
      {"type C", "&type=C", 400, "调用参数错误"},
      {"type A without grants", "&type=A", 404, "您的网络授权为空"},
      {"no type without grants: the whole list", "", 200, "OK", 15},
      {"type B for a manager", "&type=B", 403, "您无权查看网络列表"},
  };
  for (const auto& c : cases) {
    Envelope e = call("GET", "/api/ui/nets?t=" + admin + c.target);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    if (c.total >= 0) {
      EXPECT_EQ(e.data.at("total"), c.total) << c.name;
    }
  }
  // The bad parameters share one message, so the reason in the data is what tells them apart. 101
  // is the first value past the range; the paging test has 100 accepted.
  Envelope limit = call("GET", "/api/ui/nets?t=" + admin + "&limit=101");
  EXPECT_EQ(limit.data, bj::array({"最多返回条数（101）不合法，必须在1~100之间"}));
  Envelope page = call("GET", "/api/ui/nets?t=" + admin + "&page=0");
  EXPECT_EQ(page.data, bj::array({"'0'不是合法的页码（必须是大于0的整数）"}));
  // Two letters that start with a valid one: a check of the first character alone would let this
  // pass.
  Envelope type = call("GET", "/api/ui/nets?t=" + admin + "&type=AB");
  EXPECT_EQ(type.data, bj::array({"'AB'不是合法的网络类型（必须为A或B）"}));

  EXPECT_EQ(call("GET", "/api/ui/nets?t=" + customer).mesg, "您无权查看网络列表");
  EXPECT_EQ(call("GET", "/api/ui/nets?t=" + customer + "&type=A").code, 403);
  EXPECT_EQ(call("GET", "/api/ui/nets?t=" + developer + "&type=A").code, 403);
  EXPECT_EQ(call("GET", "/api/ui/nets?t=junk").code, 401);

  // Named grants list those networks only, whatever else they name.
  Envelope listed = call("GET", "/api/ui/nets?t=" + granted + "&type=A");
  ASSERT_EQ(listed.code, 200) << listed.body;
  std::vector<std::string> got = names(listed.data.at("list"));
  std::sort(got.begin(), got.end());
  // The manager also holds a grant for B:100001, which type=A filters out, so two networks remain
  // and not three.
  EXPECT_EQ(got, (std::vector<std::string>{"A:n03", "A:n07"}));
  EXPECT_EQ(listed.data.at("total"), 2);
}

TEST_F(NetsView, TypeBListsTheCallersNetworksWithTheirSummaries) {
  const std::string customer = signIn(kCustomer, kestlib::RoleCustomer);
  const std::string developer = signIn(13800000003, kestlib::RoleDeveloper);
  // The summary route below refuses other tokens, so the list works only if the service logs in at
  // the scheduler and uses the token it got there, not the caller's own.
  sched_->setLoginToken(customer, "sched-c");
  plantNetwork({.ident = sched_->ident(), .name = "B:100001", .owner = kCustomer, .props = R"({"network":"B:100001"})",
                .created = "2026-01-01 00:00:01"});
  plantNetwork({.ident = sched_->ident(), .name = "B:100002", .owner = kCustomer, .created = "2026-01-01 00:00:02"});
  plantNetwork({.ident = sched_->ident(), .name = "B:100003", .owner = 13800000009, .props = R"({"network":"B:100003"})"});
  plantNetwork({.ident = sched_->ident(), .name = "B:100004", .valid = 0, .owner = kCustomer});

  // The summaries, each answered while the list holds no pool connection; the code is not looked at.
  std::atomic<int> busyDuringCalls{0};
  // Open minus idle is the number of pool connections in use; it is summed over the calls, so a
  // connection held during one of them shows in the end. The lambda refers to the test's local
  // counter and must not be reached once the test has returned.
  sched_->route("/api/node/summary", [&](const Recorded& r) {
    auto stats = trov::db->Stats();
    busyDuringCalls += stats.open - stats.idle;
    if (r.arg("t") != "sched-c") return Reply::envelope(401, nullptr, "bad token");
    if (r.arg("network") == "B:100001") return Reply::envelope(200, bj::parse(R"({"nodes":3,"a":"x","f":1.5})"), "OK");
    return Reply::envelope(503, bj::object{{"down", true}}, "busy");
  });
  Envelope e = call("GET", "/api/ui/nets?t=" + customer + "&type=B&limit=10");
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.at("total"), 2);
  EXPECT_EQ(names(e.data.at("list")), (std::vector<std::string>{"B:100002", "B:100001"}));
  // The summary is JSON as text with its keys sorted: the scheduler sent nodes, a, f. The other
  // row keeps the data of a 503 reply, because it is an object.
  EXPECT_EQ(e.data.at("list").at(1).at("summary"), R"({"a":"x","f":1.5,"nodes":3})");
  EXPECT_EQ(e.data.at("list").at(0).at("summary"), R"({"down":true})");
  EXPECT_EQ(busyDuringCalls.load(), 0);
  // The requests follow the list order, newest first, so the first belongs to B:100002. It asks
  // with the property `network`, not with the row's name.
  auto asked = sched_->requests("/api/node/summary");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].arg("network"), "");  // a row without the property asks with an empty name
  EXPECT_TRUE(asked[0].hasArg("network"));
  EXPECT_EQ(asked[1].arg("network"), "B:100001");
  EXPECT_EQ(sched_->requests("/api/login").size(), 2u) << "every row logs in anew";

  // A developer is served with its own (none) networks.
  Envelope none = call("GET", "/api/ui/nets?t=" + developer + "&type=B");
  EXPECT_EQ(none.code, 200) << none.body;
  EXPECT_EQ(none.data, bj::parse(R"({"list":null,"total":0})"));

  // One failing scheduler fails the whole list.
  struct Case {
    const char* name;
    Reply reply;
  } failures[] = {
      {"HTTP 500", Reply::http(500, "down")},
      {"data null", Reply::envelope(200, nullptr, "OK")},
      {"data a list", Reply::envelope(200, bj::array{1}, "OK")},
      {"no envelope", Reply::raw("nope")},
  };
  sched_->unscript("/api/node/summary");
  for (const auto& c : failures) {
    // The name filter leaves one row and so one summary call: the reply is used up by its own case
    // and does not leak into the next.
    sched_->scriptOnce("/api/node/summary", c.reply);
    Envelope failed = call("GET", "/api/ui/nets?t=" + customer + "&type=B&name=B:100001");
    EXPECT_EQ(failed.code, 500) << c.name << ": " << failed.body;
  }
  sched_->scriptOnce("/api/node/summary", Reply::http(500, "down"));
  // The message is the HTTP status line and not the body "down".
  EXPECT_EQ(call("GET", "/api/ui/nets?t=" + customer + "&type=B&name=B:100001").mesg, "500 Internal Server Error");
  sched_->script("/api/login", Reply::envelope(401, nullptr, "token expired"));
  Envelope refused = call("GET", "/api/ui/nets?t=" + customer + "&type=B");
  // The scheduler's 401 reaches the caller as 500, so it cannot be taken for the 401 that a bad
  // token of the caller gets; the scheduler's message is kept.
  EXPECT_EQ(refused.code, 500);
  EXPECT_EQ(refused.mesg, "token expired");
}

TEST_F(NetsView, TopologyAddsTheCountsAndRelaysTheSchedulersCode) {
  const std::string customer = signIn(kCustomer, kestlib::RoleCustomer);
  sched_->setLoginToken(customer, "sched-c");
  // This deleted row and the live one on the second scheduler share a name. Their counts differ,
  // which shows which row the summary was taken from.
  plantNetwork({.ident = sched_->ident(), .name = "B:100001", .valid = 0, .owner = kCustomer,
                .props = R"({"cnt_t_station":"4","cnt_t_camera":"7"})"});
  plantNetwork({.ident = sched_->ident(), .name = "B:100002", .owner = kCustomer,
                .props = R"({"cnt_t_station":"2","cnt_t_camera":"9"})"});
  FakeScheduler other({.type = "B"});
  other.setLoginToken(customer, "sched-o");
  other.writeRow(*trov::db);
  plantNetwork({.ident = other.ident(), .name = "B:100001", .owner = kCustomer, .props = R"({"cnt_t_station":"1"})"});
  // The expected counts, as texts in a fixed order; a count the properties lack is an empty text,
  // so the row with a station count of 1 alone gives "1" and "".
  auto summary = [](const std::string& station, const std::string& camera) {
    return bj::array{bj::object{{"title", "基站"}, {"value", station}}, bj::object{{"title", "红外相机"}, {"value", camera}}};
  };

  other.script("/api/topology", Reply::envelope(206, bj::parse(R"({"nodes":[1,2.5],"zz":null})"), "partial"));
  Envelope e = call("GET", "/api/ui/nets/topology?t=" + customer + "&network=B:100001");
  EXPECT_EQ(e.code, 206) << e.body;
  EXPECT_EQ(e.mesg, "partial");
  // The counts come from the first row of that name, live or not.
  std::string counts = bj::serialize(e.data.at("summary"));
  // Either row may come first, so both results are accepted. The scheduler asked is not left open:
  // it must be that of the live row.
  EXPECT_TRUE(counts == bj::serialize(summary("4", "7")) || counts == bj::serialize(summary("1", ""))) << counts;
  EXPECT_EQ(e.data.at("nodes"), bj::parse("[1,2.5]"));
  EXPECT_TRUE(e.data.at("zz").is_null());
  auto asked = other.requests("/api/topology");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].arg("t"), "sched-o");
  EXPECT_EQ(asked[0].arg("network"), "B:100001");
  EXPECT_TRUE(sched_->requests("/api/topology").empty()) << "the live row's scheduler answers";

  Envelope mine = call("GET", "/api/ui/nets/topology?t=" + customer + "&network=B:100002");
  EXPECT_EQ(mine.code, 200) << mine.body;
  EXPECT_EQ(mine.data.at("summary"), summary("2", "9"));
  EXPECT_EQ(mine.data.at("network"), "B:100002");

  // An empty network: the caller's own scheduler, asked with the empty name, no counts.
  sched_->clearRequests();
  other.clearRequests();
  // The customer has live networks on both schedulers and either may be chosen. The scripted 206
  // has to go, or the check for 200 would fail whenever this one is asked; for the same reason the
  // requests are added up over both.
  other.unscript("/api/topology");
  Envelope empty = call("GET", "/api/ui/nets/topology?t=" + customer + "&network=");
  EXPECT_EQ(empty.code, 200) << empty.body;
  EXPECT_EQ(empty.data.at("summary"), summary("", ""));
  auto emptyAsked = sched_->requests("/api/topology").size() + other.requests("/api/topology").size();
  EXPECT_EQ(emptyAsked, 1u);

  // The data is judged before the code: null gives 500 even with a 404, while an object lets the
  // 404 through. Codes 0 and 302 are not relayed but become 502. The last two cases are refused
  // despite a scripted 200; a missing `network` is an error, unlike the empty one above.
  struct Case {
    const char* name;
    std::string target;
    Reply reply;
    int code;
    std::string mesg;  // empty: any
  } cases[] = {
      {"data null", "&network=B:100002", Reply::envelope(200, nullptr, "OK"), 500, ""},
      {"data null with an error code", "&network=B:100002", Reply::envelope(404, nullptr, "no such"), 500, ""},
      {"an error code with data", "&network=B:100002", Reply::envelope(404, bj::object{}, "no such"), 404, "no such"},
      {"HTTP 502", "&network=B:100002", Reply::http(502), 500, "502 Bad Gateway"},
      {"code 0", "&network=B:100002", Reply::envelope(0, bj::object{}, ""), 502, "invalid scheduler reply (code 0)"},
      {"a redirect code", "&network=B:100002", Reply::envelope(302, bj::object{}, "http://x"), 502,
       "invalid scheduler reply (code 302)"},
      {"an unknown network", "&network=B:9", Reply::envelope(200, bj::object{}, "OK"), 404, "无法定位网络'B:9'的调度服务"},
      {"no network", "", Reply::envelope(200, bj::object{}, "OK"), 400, "调用参数错误"},
  };
  for (const auto& c : cases) {
    // Scripted on the scheduler that holds B:100002, the network of the cases that get as far as a
    // topology call.
    sched_->script("/api/topology", c.reply);
    Envelope got = call("GET", "/api/ui/nets/topology?t=" + customer + c.target);
    EXPECT_EQ(got.code, c.code) << c.name << ": " << got.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(got.mesg, c.mesg) << c.name;
    }
  }
  EXPECT_EQ(call("GET", "/api/ui/nets/topology?t=junk&network=B:100002").code, 401);
}

}  // namespace
}  // namespace trov_test
