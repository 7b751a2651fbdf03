// Finding a network's scheduler and logging in there, against the fake scheduler on loopback.
#include "trov/networks/sched_addr.h"

#include "trov/networks/views_test_support.h"
#include "tests/fakes/scheduler.h"

#include <gtest/gtest.h>

namespace trov_test {
namespace {

using trov::fakes::FakeScheduler;
using trov::fakes::Reply;

// The tests call the lookup directly and not through a route, so the service is started without
// any. The shared fake's record and login script are reset before each test.
class SchedAddr : public NetworkViews {
 protected:
  static void SetUpTestSuite() {
    startService([](const restle::RouteTables&) {});
    sched_ = new FakeScheduler({.type = "B"});
  }
  static void TearDownTestSuite() {
    delete sched_;
    NetworkViews::TearDownTestSuite();
  }
  void SetUp() override {
    NetworkViews::SetUp();
    sched_->clearRequests();
    sched_->unscript("/api/login");
  }

  // The reply that getSchedulerAddr ends a request with, or {200, token, base URL}.
  static kestlib::HttpReply lookUp(const std::string& token, const std::string& network) {
    trov::SchedulerLogin at;
    // A raised reply leaves `at` unfilled, so it is read only after the code has proved to be 200.
    kestlib::HttpReply ended = answered([&] { at = trov::getSchedulerAddr(token, network); });
    if (ended.Code != 200) return ended;
    // Token and base URL are packed into a reply so that one table can compare successes and
    // refusals alike.
    return kestlib::Reply(200, bj::value(at.token), at.baseURL());
  }

  static inline FakeScheduler* sched_ = nullptr;
};

// Covers both ways of lookup, and checks that a refused one contacts no scheduler at all.
TEST_F(SchedAddr, FindsTheSchedulerByNameOrOwnerAndLogsInWithTheCallersToken) {
  const std::string t = signIn(13800000001, kestlib::RoleCustomer);
  const std::string other = signIn(13800000002, kestlib::RoleCustomer);
  sched_->setLoginToken(t, "sched-t");
  sched_->setLoginToken(other, "sched-other");
  sched_->writeRow(*trov::db, /*status=*/1);  // a disabled scheduler is still found
  // This second scheduler serves deleted networks only. A request arriving there, or its address
  // in a result, would mean that the valid flag was ignored.
  FakeScheduler elsewhere({.type = "B"});
  elsewhere.writeRow(*trov::db);
  plantNetwork({.ident = sched_->ident(), .name = "B:100001", .owner = 13800000001});
  plantNetwork({.ident = elsewhere.ident(), .name = "B:100002", .valid = 0, .owner = 13800000002});
  // The first customer now owns a live network on one scheduler and a deleted one on the other, so
  // the lookup by owner must pick between them: it has to give the shared fake's address.
  plantNetwork({.ident = elsewhere.ident(), .name = "B:100003", .valid = 0, .owner = 13800000001});
  const std::string base = "http://127.0.0.1:" + std::to_string(sched_->port());

  struct Case {
    const char* name;
    std::string token;
    std::string network;
    int code;
    std::string mesg;  // the base URL when found
    std::string schedulerToken;
  } cases[] = {
      {"by name", t, "B:100001", 200, base, "sched-t"},
      {"by name for another caller", other, "B:100001", 200, base, "sched-other"},
      {"by owner", t, "", 200, base, "sched-t"},
      {"a deleted network", t, "B:100002", 404, "无法定位网络'B:100002'的调度服务", ""},
      {"an unknown network", t, "B:9", 404, "无法定位网络'B:9'的调度服务", ""},
      {"an owner with deleted networks only", other, "", 404, "无法定位网络''的调度服务", ""},
      {"by owner with a bad token", "junk", "", 401, "corrupted token", ""},
  };
  for (const auto& c : cases) {
    sched_->clearRequests();
    kestlib::HttpReply got = lookUp(c.token, c.network);
    EXPECT_EQ(got.Code, c.code) << c.name << ": " << got.Mesg;
    EXPECT_EQ(got.Mesg, c.mesg) << c.name;
    // Both an unfound network and a bad token must end before any login, so both fakes have to
    // stay unasked.
    if (c.code != 200) {
      EXPECT_TRUE(sched_->requests().empty()) << c.name;
      EXPECT_TRUE(elsewhere.requests().empty()) << c.name;
      continue;
    }
    // Two callers of the same network get different tokens, "sched-t" and "sched-other", so a
    // token kept from one and given to the other would show here.
    EXPECT_EQ(got.Data, bj::value(c.schedulerToken)) << c.name;
    auto logins = sched_->requests("/api/login");
    ASSERT_EQ(logins.size(), 1u) << c.name;
    // The login must carry the caller's own token, not the one the scheduler issues.
    EXPECT_EQ(logins[0].arg("t"), c.token) << c.name;
    EXPECT_EQ(logins[0].method, "GET") << c.name;
  }
}

// Every unusable answer becomes code 500, whatever the scheduler said: HTTP 404 and an envelope
// with 401 both lose their code and keep only their text. The first row has a body with code 200
// and a token, yet the HTTP status decides.
TEST_F(SchedAddr, RefusesEveryLoginAnswerButATextToken) {
  const std::string t = signIn(13800000001, kestlib::RoleCustomer);
  sched_->writeRow(*trov::db);
  plantNetwork({.ident = sched_->ident(), .name = "B:100001", .owner = 13800000001});

  struct Case {
    const char* name;
    Reply reply;
    std::string mesg;  // empty: any text
  } cases[] = {
      {"HTTP 500 with an envelope", Reply{.status = 500, .body = R"({"code":200,"data":{"token":"x"}})"},
       "500 Internal Server Error"},
      {"HTTP 404", Reply::http(404, "no"), "404 Not Found"},
      {"a refusing envelope", Reply::envelope(401, nullptr, "token expired"), "token expired"},
      {"code 200 as text", Reply::raw(R"({"code":"200","data":{"token":"x"}})"), ""},
      {"no JSON", Reply::raw("<html>"), ""},
      {"data null", Reply::envelope(200, nullptr, "OK"), ""},
      {"no token", Reply::envelope(200, bj::object{{"expire", "x"}}, "OK"), ""},
      {"a numeric token", Reply::envelope(200, bj::object{{"token", 7}}, "OK"), ""},
  };
  for (const auto& c : cases) {
    sched_->script("/api/login", c.reply);
    kestlib::HttpReply got = lookUp(t, "B:100001");
    EXPECT_EQ(got.Code, 500) << c.name << ": " << got.Mesg;
    if (!c.mesg.empty()) {
      EXPECT_EQ(got.Mesg, c.mesg) << c.name;
    }
    // Rows that leave the text open still demand that there is one.
    EXPECT_FALSE(got.Mesg.empty()) << c.name;
  }

  // A blank and an ampersand have a meaning in a query, so this shows that the token is returned
  // exactly as issued, neither encoded nor cut.
  sched_->script("/api/login", Reply::envelope(200, bj::object{{"token", "tok en&x"}}, "OK"));
  EXPECT_EQ(lookUp(t, "B:100001").Data, bj::value("tok en&x"));
}

// Two ways to fail without a usable scheduler: port 1, where no server is expected to listen, and
// port 0, which is refused as a value with a text that names it. Both give code 500.
TEST_F(SchedAddr, AnUnreachableSchedulerFailsTheLookUp) {
  const std::string t = signIn(13800000001, kestlib::RoleCustomer);
  trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES ('03aa','B','127.0.0.1',1)");
  trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES ('03bb','B','127.0.0.1',0)");
  plantNetwork({.ident = "03aa", .name = "B:1", .owner = 13800000001});
  plantNetwork({.ident = "03bb", .name = "B:2", .owner = 13800000001});
  EXPECT_EQ(lookUp(t, "B:1").Code, 500);
  kestlib::HttpReply badPort = lookUp(t, "B:2");
  EXPECT_EQ(badPort.Code, 500);
  EXPECT_NE(badPort.Mesg.find("invalid http_port 0"), std::string::npos) << badPort.Mesg;
}

// Without the brackets the colon before the port would blend into those of the address. The single
// recorded login shows that the address also works for connecting, not just for display.
TEST_F(SchedAddr, BracketsAnIPv6Scheduler) {
  FakeScheduler v6({.host = "::1", .type = "B"});
  const std::string t = signIn(13800000001, kestlib::RoleCustomer);
  v6.setLoginToken(t, "sched-t");
  v6.writeRow(*trov::db);
  plantNetwork({.ident = v6.ident(), .name = "B:100001", .owner = 13800000001});
  kestlib::HttpReply got = lookUp(t, "B:100001");
  EXPECT_EQ(got.Code, 200) << got.Mesg;
  EXPECT_EQ(got.Mesg, "http://[::1]:" + std::to_string(v6.port()));
  EXPECT_EQ(v6.requests("/api/login").size(), 1u);
}

}  // namespace
}  // namespace trov_test
