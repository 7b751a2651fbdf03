// The network views and account routes as clients meet them on the real binary: every route
// is served with its help, the type-B lookup answers from planted rows, accounts are written
// and read back, and the transfer's code never reaches the request log.
#include "tests/harness/trov_process.h"

#include "kestlib/role.h"
#include "platform/httpc/url.h"
#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;

// Runs one service process for the whole suite and talks to it over HTTP, while rows are planted
// straight into the database it reads. Replies pass through a parser that turns a body which is no
// JSON object into a test failure and an empty object, so the raw text is reported. The single
// test is a sequence: the network planted for the lookup is reused by the account's network list,
// and its owner later signs in for the transfer.
bj::object envelope(const platform::httpc::Response& reply) {
  try {
    return bj::parse(reply.body).as_object();
  } catch (const std::exception&) {
    ADD_FAILURE() << "not an envelope: " << reply.body;
    return {};
  }
}

class NetViewsService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trov_ = std::make_unique<bb::TrovProcess>(bb::Config().set("id_mgr", "{255: '0xa1b2'}")); }
  static void TearDownTestSuite() {
    // The pointer stays null when the constructor threw, and there is then no exit status to
    // check.
    if (trov_) {
      EXPECT_EQ(trov_->stop(), 0);
    }
    trov_.reset();
  }
  // A fatal failure here skips the test body, so no request goes to a process that did not start.
  void SetUp() override { ASSERT_TRUE(trov_->ready()); }

  static platform::httpc::Response post(const std::string& route, const std::string& form) {
    platform::httpc::Headers headers;
    headers.add("Content-Type", "application/x-www-form-urlencoded");
    return trov_->call("POST", route, form, headers);
  }

  static inline std::unique_ptr<bb::TrovProcess> trov_;
};

TEST_F(NetViewsService, ServesTheViewsAndAccountRoutes) {
  struct Case {
    const char* route;
    const char* purpose;
  } routes[] = {
      {"/api/ui/nets", "获取网络列表"},          {"/api/ui/nets/topology", "获取网络拓扑"},
      {"/api/ui/node", "节点管理(汀络专用)"},    {"/api/ui/node/summary", "获取网路下节点数据统计"},
      {"/api/cfg/cli", "用户账户管理"},          {"/api/b2s", "获取B网调度服务地址"},
      {"/api/cfg/net/xfer", "B网属主变更"},
  };
  for (const auto& c : routes) {
    std::string help = trov_->get(std::string(c.route) + "?help").body;
    EXPECT_NE(help.find(c.purpose), std::string::npos) << c.route << ": " << help;
  }

  auto& db = bb::Database::get().pool();
  db.Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES ('03cc','B','::1',7070)");
  db.Exec("INSERT INTO net_assign (ident,name,owner,props) VALUES ('03cc','B:100001',13800000001,'{}')");
  // The number matches the part of the name after "B:", and the row's ident '03cc' leads to the
  // scheduler. An IPv6 host is bracketed before the port: '::1' and 7070 give "[::1]:7070".
  bj::object found = envelope(trov_->get("/api/b2s?netid=100001"));
  EXPECT_EQ(found.at("code"), 200);
  EXPECT_EQ(found.at("data"), "[::1]:7070");

  const std::string admin = trov_->signIn(13900000001, kestlib::RoleAdmin.bits(), "管理员");
  // The net field holds two comma-separated entries, "*" and "B:100001", hence the two auth
  // entries read back below.
  bj::object made = envelope(post("/api/cfg/cli", "t=" + admin + "&login=13700000009&name=%E6%96%B0&net=*,B:100001"));
  ASSERT_EQ(made.at("code"), 200) << bj::serialize(made);
  bj::object account = envelope(trov_->get("/api/cfg/cli?login=13700000009&t=" + admin));
  ASSERT_EQ(account.at("code"), 200) << bj::serialize(account);
  EXPECT_EQ(account.at("data").at("name"), "新");
  EXPECT_EQ(account.at("data").at("auth").as_array().size(), 2u);

  const std::string customer = trov_->signIn(13800000001, kestlib::RoleCustomer.bits(), "客户");
  // The code travels in the query string, which a logged request target would expose.
  bj::object refused = envelope(post("/api/cfg/net/xfer?otp=918273", "t=" + customer + "&owner=13700000009"));
  EXPECT_EQ(refused.at("code"), 403);
  EXPECT_EQ(refused.at("mesg"), "OTP验证码错误");
  std::string log = trov_->logWith("OTP验证码错误");
  EXPECT_EQ(log.find("918273"), std::string::npos) << log;
}

}  // namespace
