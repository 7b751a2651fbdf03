// The type-A client against the fake scheduler on loopback.
#include "trov/networks/scheduler_a.h"

#include "kestlib/http.h"
#include "platform/stack/stack.h"
#include "tests/fakes/scheduler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace trov {
namespace {

using namespace std::chrono_literals;
using trov::fakes::FakeScheduler;
using trov::fakes::Reply;
namespace bj = boost::json;

// How a request that ran `body` ends, as the request guard answers it.
kestlib::HttpReply answered(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return kestlib::toHttpReply(std::current_exception());
  }
  // Without an exception the null pointer stands for success, which the tests see as code 200.
  return kestlib::toHttpReply(nullptr);
}

// The title sits both in the field and in the properties, as it does after a successful
// SetNetwork. Tests build a fresh copy to compare with when a failed write must leave the record
// alone.
network coverNetwork() { return {"A:x", "T", 1, {{"title", "T"}, {"image", "cover.jpg"}}}; }

class SchedulerATest : public ::testing::Test {
 protected:
  // The two tokens differ so that the posted `t` shows which one the client used: the login
  // receives the user's, the network form must carry the scheduler's.
  void SetUp() override { sched_.setLoginToken("user-token", "sched-token"); }

  // Login and SetNetwork as a network write runs them.
  kestlib::HttpReply write(network& record, const std::string& user = "user-token",
                           std::chrono::milliseconds deadline = schedulerA::kDeadline) {
    return answered([&] {
      // The deadline starts counting here, before the login, and covers both calls. A negative
      // value gives a client whose time is already over.
      schedulerA client(sched_.addr(), std::chrono::steady_clock::now() + deadline);
      client.Login(user);
      client.SetNetwork(record);
    });
  }

  FakeScheduler sched_;
};

TEST_F(SchedulerATest, PostsTheNetworkAndTakesTheAnswer) {
  network record = coverNetwork();
  EXPECT_EQ(write(record).Code, 200);
  auto posted = sched_.requests("/api/network");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(posted[0].fieldNames(), (std::vector<std::string>{"name", "props", "t", "title", "valid"}));
  // The comma form comes out in key order, image before title, although coverNetwork lists the
  // title first.
  EXPECT_EQ(posted[0].field("props"), "image:cover.jpg,title:T");
  EXPECT_EQ(posted[0].field("t"), "sched-token");
  EXPECT_EQ(posted[0].field("valid"), "1");
  EXPECT_EQ(sched_.requests("/api/login").at(0).arg("t"), "user-token");

  // Each case scripts the data of a 200 answer. The first one also shows that property values are
  // normalised on the way in: " x  y " loses its outer blanks and keeps a single inner one, giving
  // "x y".
  struct Case {
    const char* name;
    std::string data;  // the answered network
    network expected;
  } cases[] = {
      {"the answer replaces the record", R"({"name":"A:x","title":"T2","valid":0,"props":{"netid":"9","a":" x  y "}})",
       {"A:x", "T2", 0, {{"netid", "9"}, {"a", "x y"}, {"title", "T2"}}}},
      {"answered title, props without it", R"({"name":"A:x","title":"T","valid":1,"props":{"image":"cover.jpg"}})",
       {"A:x", "T", 1, {{"image", "cover.jpg"}, {"title", "T"}}}},
      {"no props", R"({"name":"A:x","title":"T","valid":1})", {"A:x", "T", 1, {{"title", "T"}}}},
      {"null props", R"({"name":"A:x","title":"T","valid":1,"props":null})", {"A:x", "T", 1, {{"title", "T"}}}},
  };
  for (const auto& c : cases) {
    sched_.script("/api/network", Reply::envelope(200, bj::parse(c.data), "OK"));
    // A fresh record per case, since a successful write replaces it. Its image property must be
    // gone wherever the answer does not name it: properties are replaced, not merged.
    network got = coverNetwork();
    EXPECT_EQ(write(got).Code, 200) << c.name;
    EXPECT_EQ(got.Name, c.expected.Name) << c.name;
    EXPECT_EQ(got.Title, c.expected.Title) << c.name;
    EXPECT_EQ(got.Valid, c.expected.Valid) << c.name;
    EXPECT_EQ(got.Props, c.expected.Props) << c.name;
  }
}

TEST_F(SchedulerATest, ARefusedLoginAnswers500WithTheSchedulersMesgAndPostsNothing) {
  // The scheduler's own code never reaches the caller: 401, 0, 302 and 503 all end as 500, and
  // just the mesg is passed on. The last case has a readable envelope under HTTP 503, so the mesg
  // wins over the status line.
  struct Case {
    const char* name;
    Reply login;
    std::string mesg;
  } cases[] = {
      {"token expired", Reply::envelope(401, nullptr, "token expired"), "token expired"},
      {"code 0", Reply::envelope(0, nullptr, "zero"), "zero"},
      {"a redirect code", Reply::envelope(302, "http://elsewhere.example/", "moved"), "moved"},
      {"an envelope under HTTP 503", Reply{.status = 503, .body = R"({"code":503,"mesg":"maintenance"})"}, "maintenance"},
  };
  for (const auto& c : cases) {
    sched_.script("/api/login", c.login);
    network record = coverNetwork();
    kestlib::HttpReply reply = write(record);
    EXPECT_EQ(reply.Code, 500) << c.name;
    EXPECT_EQ(reply.Mesg, c.mesg) << c.name;
    EXPECT_EQ(record.Title, "T") << c.name << ": the record stays";
  }
  // Removing the script brings back the fake's built-in login, which knows "user-token" alone and
  // refuses the other user by itself.
  sched_.unscript("/api/login");
  network record = coverNetwork();
  EXPECT_EQ(write(record, "unknown-user").Mesg, "token expired") << "the fake's own refusal";
  // Checked once at the end, this covers the scripted refusals and the fake's own: none of them
  // got as far as posting.
  EXPECT_TRUE(sched_.requests("/api/network").empty());
}

TEST_F(SchedulerATest, BadAnswersFailTheRequestAndLeaveTheRecord) {
  struct Case {
    const char* name;
    const char* route;
    Reply reply;
    // A prefix is enough because the rest varies or belongs to other layers: badAnswer, for one,
    // continues with the scheduler's ident and the detail.
    std::string mesg;  // a prefix of the 500's mesg
  } cases[] = {
      {"503 without an envelope", "/api/login", Reply::http(503, "<html>down</html>"), "503 Service Unavailable: invalid scheduler reply"},
      {"junk under 200", "/api/login", Reply::raw("not json"), "invalid scheduler reply"},
      {"no integer code", "/api/network", Reply::raw(R"({"code":"200"})"), "invalid scheduler reply"},
      {"login without a token", "/api/login", Reply::envelope(200, bj::object{{"expire", 1}}, "OK"), "scheduler '"},
      {"network refused", "/api/network", Reply::envelope(409, nullptr, "exists"), "exists"},
      {"data null", "/api/network", Reply::envelope(200, nullptr, "OK"), "scheduler '"},
      {"another network", "/api/network", Reply::envelope(200, bj::parse(R"({"name":"A:y","title":"T","valid":1})"), "OK"),
       "scheduler '"},
      {"props not texts", "/api/network",
       Reply::envelope(200, bj::parse(R"({"name":"A:x","title":"T","valid":1,"props":{"a":1}})"), "OK"), "json:"},
      {"props with a bad key", "/api/network",
       Reply::envelope(200, bj::parse(R"({"name":"A:x","title":"T","valid":1,"props":{"9":"x"}})"), "OK"), "key format error"},
      {"valid not an integer", "/api/network",
       Reply::envelope(200, bj::parse(R"({"name":"A:x","title":"T","valid":"1"})"), "OK"), "scheduler '"},
  };
  for (const auto& c : cases) {
    // One route is scripted per case and the other keeps the fake's normal behaviour, so a
    // "/api/network" case gets there through a working login. The script is taken off at the end
    // of the turn, or it would also break the next case.
    sched_.script(c.route, c.reply);
    network record = coverNetwork();
    kestlib::HttpReply reply = write(record);
    EXPECT_EQ(reply.Code, 500) << c.name;
    EXPECT_EQ(reply.Mesg.rfind(c.mesg, 0), 0u) << c.name << ": " << reply.Mesg;
    EXPECT_EQ(record.Props, coverNetwork().Props) << c.name;
    sched_.unscript(c.route);
  }
}

TEST_F(SchedulerATest, ACommaInTheTitleStopsBeforeAnyPost) {
  network record = coverNetwork();
  record.Title = "a,b";
  // The comma in the property is what raises, since the comma form cannot hold it. Serialize runs
  // while the form is being built, before the exchange. The login has already gone through by
  // then, which is why the check below looks at "/api/network" alone.
  record.Props["title"] = "a,b";
  kestlib::HttpReply reply = write(record);
  EXPECT_EQ(reply.Code, 500);
  EXPECT_EQ(reply.Mesg, "key contains comma");
  EXPECT_TRUE(sched_.requests("/api/network").empty());
}

TEST_F(SchedulerATest, AReplyOverTheCapFails) {
  // One byte over the limit, 134217729 blanks. The expected message names the limit, which tells
  // this failure apart from blanks that are no envelope.
  sched_.script("/api/login", Reply::raw(std::string(kestlib::kSchedulerReplyLimit + 1, ' ')));
  network record = coverNetwork();
  // 128 MiB through a sanitizer build on a busy machine can outlast the usual 9 s; what is
  // checked here is the cap, not the deadline.
  kestlib::HttpReply reply = write(record, "user-token", 120s);
  EXPECT_EQ(reply.Code, 500);
  EXPECT_NE(reply.Mesg.find("reply body over 134217728 bytes"), std::string::npos) << reply.Mesg;
}

TEST_F(SchedulerATest, ASchedulerThatNeverAnswersFailsAtTheDeadline) {
  sched_.script("/api/network", Reply::never());
  network record = coverNetwork();
  // The login is answered at once and the silent post uses up what remains of the 300 ms. The
  // message has to name the path, so that the reader knows which of the two calls hung.
  kestlib::HttpReply reply = write(record, "user-token", 300ms);
  EXPECT_EQ(reply.Code, 500);
  EXPECT_NE(reply.Mesg.find("/api/network"), std::string::npos) << reply.Mesg;
  EXPECT_EQ(record.Props, coverNetwork().Props);
  sched_.release();

  // A deadline already past sends nothing.
  sched_.clearRequests();
  // remaining() raises while the call is being prepared, so not even the login goes out. The
  // requests of the first half were cleared above, otherwise the list could not be empty.
  EXPECT_EQ(write(record, "user-token", -1ms).Mesg, "scheduler '" + sched_.ident() + "': deadline passed");
  EXPECT_TRUE(sched_.requests().empty());
}

TEST(SchedulerA, ReachesASchedulerOnIPv6Loopback) {
  FakeScheduler sched({.host = "::1"});
  sched.setLoginToken("u", "s");
  schedulerA client(sched.addr());
  client.Login("u");
  // It starts without properties, so the title found afterwards was added while the answer was
  // taken over.
  network record{"A:v6", "six", 1, {}};
  client.SetNetwork(record);
  EXPECT_EQ(record.Props, (kestlib::Prop{{"title", "six"}}));
  EXPECT_EQ(sched.requests("/api/network").at(0).field("t"), "s");
}

TEST(SchedulerA, AnInvalidPortFailsBeforeAnythingIsSent) {
  // The constructor takes the address as it is. Port 0 is noticed when the first call is made, and
  // the error carries the ident so that the faulty scheduler row can be found.
  schedulerA client({"03abc", "127.0.0.1", 0});
  EXPECT_EQ(answered([&] { client.Login("u"); }).Mesg, "scheduler '03abc': invalid http_port 0");
}

}  // namespace
}  // namespace trov
