// "/api/ui/node" and "/api/ui/node/summary" on a real server on loopback against the fake
// scheduler: the checks before the login, what reaches the scheduler, and the relay.
#include "trov/networks/views_test_support.h"

#include "tests/fakes/scheduler.h"

#include <gtest/gtest.h>

namespace trov_test {
namespace {

using trov::fakes::FakeScheduler;
using trov::fakes::Reply;

constexpr std::uint64_t kCustomer = 13800000001;

// One service and one fake scheduler serve the whole suite, while the signed-in customer and the
// planted network are set up again for each test. A request then passes through the real route to
// the fake, whose recorded requests show what the route forwarded.
class NodeViews : public NetworkViews {
 protected:
  static void SetUpTestSuite() {
    startService([](const restle::RouteTables& tables) {
      trov::initApiNode(tables);
      trov::initApiUINodeSummary(tables);
    });
    sched_ = new FakeScheduler({.type = "B"});
  }
  static void TearDownTestSuite() {
    delete sched_;
    NetworkViews::TearDownTestSuite();
  }
  void SetUp() override {
    NetworkViews::SetUp();
    // The fake outlives each test, so a reply scripted in one would still answer in the next. For
    // example, the summary test ends with "/api/login" scripted to fail, which would break every
    // later login.
    for (const char* path : {"/api/login", "/api/node", "/api/node/summary"}) sched_->unscript(path);
    sched_->clearRequests();
    // The lookup joins the scheduler row to the network's assignment by ident, so this row and the
    // network planted below must carry the same ident.
    sched_->writeRow(*trov::db);
    customer_ = signIn(kCustomer, kestlib::RoleCustomer);
    // The issued token differs from the customer's own, so a forwarded query that starts with
    // "t=sched-c" proves that the route logged in and swapped the tokens.
    sched_->setLoginToken(customer_, "sched-c");
    // The customer owns this network, which lets requests that name no network find the scheduler
    // through the owner.
    plantNetwork({.ident = sched_->ident(), .name = "B:100001", .owner = kCustomer});
  }

  static inline FakeScheduler* sched_ = nullptr;
  std::string customer_;
};

// Each row breaks one rule and must get that rule's code and text. The rows cover rights, network,
// serial, numeric ranges, props and token, on both routes and with several methods.
TEST_F(NodeViews, ChecksRightsNetworkAndSerialBeforeTheLogin) {
  const std::string developer = signIn(13800000003, kestlib::RoleDeveloper);
  const std::string admin = signIn(13800000004, kestlib::RoleAdmin);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int code;
    std::string mesg;
  } cases[] = {
      {"a developer at the node route", "GET", "/api/ui/node?t=" + developer, 403, "您没有管理节点的权限"},
      {"an admin at the node route", "GET", "/api/ui/node?t=" + admin, 403, "您没有管理节点的权限"},
      {"an admin at the summary", "GET", "/api/ui/node/summary?t=" + admin, 403, "您没有管理节点的权限"},
      {"a type-A network", "GET", "/api/ui/node?network=A:x&t=" + customer_, 400, "network的值不合法"},
      {"letters after B:", "GET", "/api/ui/node?network=B:12a&t=" + customer_, 400, "network的值不合法"},
      {"B: alone", "POST", "/api/ui/node?network=B:&serial=X&t=" + customer_, 400, "network的值不合法"},
      {"a PUT with a bad network", "PUT", "/api/ui/node?network=B:x&t=" + customer_, 400, "network的值不合法"},
      {"summary of a type-A network", "GET", "/api/ui/node/summary?network=A:1&t=" + customer_, 400,
       "network的值为空或者不合法"},
      {"a bad serial", "GET", "/api/ui/node?serial=a_b&t=" + customer_, 400, "invalid SN"},
      {"a serial too long", "DELETE", "/api/ui/node?network=B:100001&serial=" + std::string(65, 'A') + "&t=" + customer_,
       400, "invalid SN"},
      {"root out of range", "GET", "/api/ui/node?root=65536&t=" + customer_, 400, "调用参数错误"},
      {"negative root", "GET", "/api/ui/node?root=-1&t=" + customer_, 400, "调用参数错误"},
      {"status 2", "GET", "/api/ui/node?status=2&t=" + customer_, 400, "调用参数错误"},
      {"details 4", "GET", "/api/ui/node?details=4&t=" + customer_, 400, "调用参数错误"},
      {"page 0", "GET", "/api/ui/node?page=0&t=" + customer_, 400, "调用参数错误"},
      {"perpage -1", "GET", "/api/ui/node?perpage=-1&t=" + customer_, 400, "调用参数错误"},
      {"bad props on GET", "GET", "/api/ui/node?props=1x:2&t=" + customer_, 400, "调用参数错误"},
      {"no token", "GET", "/api/ui/node", 400, "调用参数错误"},
      {"a bad token", "GET", "/api/ui/node?t=junk", 401, "corrupted token"},
  };
  for (const auto& c : cases) {
    Envelope e = call(c.method, c.target);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
  }
  // The loop never clears the record, so this one check covers every row above: a single login
  // from any of them would fail it.
  EXPECT_TRUE(sched_->requests().empty()) << "no scheduler was asked";
  // The table compares only code and text; here the data is checked too, which names the refused
  // value itself.
  EXPECT_EQ(call("GET", "/api/ui/node?status=7&t=" + customer_).data,
            bj::array({"'7'不是合法的连接状态（必须为0或1）"}));

  // A developer is served by the summary route.
  sched_->setLoginToken(developer, "sched-d");
  // This part must follow the check for an empty record, because it does reach the scheduler. The
  // developer gets a network of their own and is served here, though the node route refused the
  // same role with 403.
  plantNetwork({.ident = sched_->ident(), .name = "B:100002", .owner = 13800000003});
  Envelope summary = call("GET", "/api/ui/node/summary?network=B:100002&t=" + developer);
  EXPECT_EQ(summary.code, 200) << summary.body;
}

// Compares the raw query the scheduler received, so a change in order, defaults or
// percent-encoding fails the test even if the decoded values stay the same.
TEST_F(NodeViews, ListingSendsTheDefaultsAndTheGivenFiltersInOrder) {
  struct Case {
    const char* name;
    std::string query;
    // The order is fixed by the route and not by the caller. In the row with every filter, serial
    // comes first in the request but last here, and " ab-1 /x" arrives as "AB-1%2FX": blanks
    // dropped, letters in upper case, the slash encoded. The props keep their given order, b
    // before a.
    std::string sent;  // the scheduler's query after "t=sched-c"
  } cases[] = {
      {"the defaults", "", "&details=1&page=1&perpage=100&valid=true"},
      {"a network", "&network=B:100001", "&details=1&page=1&perpage=100&valid=true&network=B%3A100001"},
      {"every filter", "&serial=%20ab-1%20/x&status=0&root=5&props=b:2,a:1&perpage=7&page=2&details=3&network=B:100001",
       "&details=3&page=2&perpage=7&valid=true&network=B%3A100001&props=b%3A2%2Ca%3A1&root=5&status=0&serial=AB-1%2FX"},
      {"empty props are given props", "&props=", "&details=1&page=1&perpage=100&valid=true&props="},
  };
  for (const auto& c : cases) {
    // Without this the count of one request below would include those of earlier rows.
    sched_->clearRequests();
    Envelope e = call("GET", "/api/ui/node?t=" + customer_ + c.query);
    EXPECT_EQ(e.code, 200) << c.name << ": " << e.body;
    auto sent = sched_->requests("/api/node");
    // A fatal check, since the next lines read the first element.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].method, "GET") << c.name;
    EXPECT_EQ(sent[0].rawQuery, "t=sched-c" + c.sent) << c.name;
  }

  // The scheduler's envelope comes back as it was, whatever its code.
  sched_->script("/api/node", Reply::envelope(207, bj::parse(R"({"list":[{"serial":"A","n":1.25}],"total":1})"), "部分"));
  Envelope relayed = call("GET", "/api/ui/node?t=" + customer_);
  EXPECT_EQ(relayed.code, 207);
  EXPECT_EQ(relayed.mesg, "部分");
  // The members are written in another order than in the script; JSON objects compare equal
  // whatever their order.
  EXPECT_EQ(relayed.data, bj::parse(R"({"list":[{"n":1.25,"serial":"A"}],"total":1})"));
  // The scheduler's own error code passes through, as 404 does. An HTTP status other than 200
  // outweighs the envelope, so a body with code 200 still gives 500. A redirect code such as 301
  // is not relayed but turned into 502.
  struct Failure {
    const char* name;
    Reply reply;
    int code;
    std::string mesg;  // empty: any
  } failures[] = {
      {"an error envelope", Reply::envelope(404, nullptr, "no node"), 404, "no node"},
      {"HTTP 500 with an envelope", Reply{.status = 500, .body = R"({"code":200,"data":null,"mesg":"OK"})"}, 500,
       "500 Internal Server Error"},
      {"no envelope", Reply::raw("<html>"), 500, ""},
      {"code 301", Reply::envelope(301, "http://elsewhere", ""), 502, "invalid scheduler reply (code 301)"},
  };
  for (const auto& c : failures) {
    sched_->script("/api/node", c.reply);
    Envelope e = call("GET", "/api/ui/node?t=" + customer_);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
  }
}

// Missing values and wrong methods are found only after the login, unlike the malformed values of
// the first test, which are refused before it.
TEST_F(NodeViews, AddsAndRemovesNodesAfterExactlyOneLogin) {
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    int code;
    std::string mesg;
  } refusals[] = {
      {"POST without anything", "POST", "", 400, "serial不能为空"},
      {"POST without a network", "POST", "&serial=x1", 400, "network不能为空"},
      {"DELETE without a serial", "DELETE", "&network=B:100001", 400, "serial不能为空"},
      {"DELETE without a network", "DELETE", "&serial=x1", 400, "network不能为空"},
      {"PUT", "PUT", "&network=B:100001&serial=x1", 405, "method not allowed"},
  };
  for (const auto& c : refusals) {
    sched_->clearRequests();
    Envelope e = call(c.method, "/api/ui/node?t=" + customer_ + c.query);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    // The pair of checks fixes the order: one login has taken place, and nothing was sent to the
    // node route.
    EXPECT_EQ(sched_->requests("/api/login").size(), 1u) << c.name;
    EXPECT_TRUE(sched_->requests("/api/node").empty()) << c.name;
  }
  // A caller who owns no network is not found a scheduler first.
  const std::string stranger = signIn(13800000005, kestlib::RoleCustomer);
  // This request lacks a serial as well, yet the answer is about the scheduler: the lookup by
  // owner fails before the missing serial is noticed.
  EXPECT_EQ(call("POST", "/api/ui/node?t=" + stranger).mesg, "无法定位网络''的调度服务");

  sched_->clearRequests();
  // The serial decodes to "ab 1" and is sent as "AB1", so the DELETE below must name it in that
  // form.
  Envelope added = call("POST", "/api/ui/node?t=" + customer_ + "&network=B:100001&serial=ab%201&props=k:v");
  EXPECT_EQ(added.code, 200) << added.body;
  auto posted = sched_->requests("/api/node");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].method, "POST");
  EXPECT_EQ(posted[0].rawQuery, "t=sched-c&network=B%3A100001&serial=AB1&props=k%3Av");
  // The values travel in the query even for a POST; the form type is declared although the body is
  // empty.
  EXPECT_EQ(posted[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posted[0].body, "");
  // The fake really holds the node now, which the DELETE below depends on.
  ASSERT_EQ(sched_->nodes("B:100001").size(), 1u);

  // DELETE reads no props: a bad one is neither refused nor sent.
  sched_->clearRequests();
  Envelope removed = call("DELETE", "/api/ui/node?t=" + customer_ + "&network=B:100001&serial=AB1&props=1bad");
  EXPECT_EQ(removed.code, 200) << removed.body;
  auto deleted = sched_->requests("/api/node");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].method, "DELETE");
  EXPECT_EQ(deleted[0].rawQuery, "t=sched-c&network=B%3A100001&serial=AB1");
  EXPECT_TRUE(sched_->nodes("B:100001").empty());
  // A second removal is not swallowed: the scheduler's refusal comes back to the caller.
  EXPECT_EQ(call("DELETE", "/api/ui/node?t=" + customer_ + "&network=B:100001&serial=AB1").mesg, "node not found");
}

TEST_F(NodeViews, SummaryRelaysTheSchedulersEnvelope) {
  sched_->setSummary("", bj::object{{"total", 0}});
  Envelope own = call("GET", "/api/ui/node/summary?t=" + customer_);
  EXPECT_EQ(own.code, 200) << own.body;
  EXPECT_EQ(own.data, bj::parse(R"({"total":0})"));
  auto asked = sched_->requests("/api/node/summary");
  ASSERT_EQ(asked.size(), 1u);
  // The summary sends "network=" even when the caller gave none, whereas the listing leaves the
  // name out.
  EXPECT_EQ(asked[0].rawQuery, "t=sched-c&network=");

  // The envelope's data is a plain text here, which must be relayed as it is and not only objects.
  sched_->script("/api/node/summary", Reply::envelope(500, "as text", "scheduler busy"));
  Envelope busy = call("GET", "/api/ui/node/summary?t=" + customer_ + "&network=B:100001");
  EXPECT_EQ(busy.code, 500);
  EXPECT_EQ(busy.mesg, "scheduler busy");
  EXPECT_EQ(busy.data, "as text");
  // A bare HTTP failure has no envelope to relay, so its status line becomes the text.
  sched_->script("/api/node/summary", Reply::http(503));
  EXPECT_EQ(call("GET", "/api/ui/node/summary?t=" + customer_).mesg, "503 Service Unavailable");
  // The summary is still scripted to answer 503, so a text with 500 shows that the failed login
  // ended the request first.
  sched_->script("/api/login", Reply::http(500));
  EXPECT_EQ(call("GET", "/api/ui/node/summary?t=" + customer_).mesg, "500 Internal Server Error");
  // No row exists for this network, so the lookup gives 404 before the login, which is still
  // scripted to fail, is tried.
  EXPECT_EQ(call("GET", "/api/ui/node/summary?t=" + customer_ + "&network=B:7").code, 404);
}

}  // namespace
}  // namespace trov_test
