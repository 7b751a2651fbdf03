// "/api/auth" and "/api/access" over HTTP against the private server, the latter asking a fake
// scheduler on loopback whether the token it was given is one of its own.
#include "trov/access/api_test_support.h"

#include "rowkit/rowkit.h"
#include "tests/fakes/scheduler.h"
#include "trov/access/tasks.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace {

using namespace trov_test;
using trov::fakes::FakeScheduler;
using trov::fakes::Reply;

class SchedulerApis : public AccessApis {
 protected:
  void SetUp() override {
    AccessApis::SetUp();
    // Starting each test from an empty registry means a lookup can find only the schedulers that
    // test writes itself.
    trov::db->Exec("DELETE FROM scheduler");
  }
};

// Compares the whole reply for tokens with some, all and no roles. The uid is the role bits, which
// start at bit 40, plus the login: two roles give 13800000001 + 2^40 + 2^46 = 71482055805441. The
// system token has bits 40 to 63 all set, hence 2^64 - 2^40 + 3333333333. With no role the uid
// equals the login.
TEST_F(SchedulerApis, AuthNamesTheLoginNameAndRolesOfAToken) {
  const std::uint64_t login = 13800000001;
  std::string both = trov::genToken(kestlib::RoleAdmin | kestlib::RoleCustomer, login, "张三", "kestx").first;
  // Must precede the table below, which copies sysToken() while it is being built.
  ASSERT_TRUE(trov::createSysToken());
  std::string none = trov::genToken(kestlib::Role(0), login + 1, "", "").first;
  struct Case {
    const char* name;
    std::string token;
    std::string expected;
  } cases[] = {
      {"管理员 and 客户", both,
       R"({"login": "13800000001", "name": "张三", "role": ["客户", "管理员"], "uid": ")" +
           std::to_string(login + (std::uint64_t{1} << 40) + (std::uint64_t{1} << 46)) + "\"}"},
      {"the system token", trov::sysToken(),
       R"({"login": "3333333333", "name": "",
           "role": ["产线人员", "客户", "相机管理员", "研发人员", "管理员", "运维人员", "项目经理"],
           "uid": "18446742977531257173"})"},
      {"no role", none, R"({"login": "13800000002", "name": "", "role": [], "uid": "13800000002"})"},
  };
  for (const auto& c : cases) {
    Envelope e = call("GET", "/api/auth?t=" + c.token);
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, "OK") << c.name;
    EXPECT_EQ(e.data, bj::parse(c.expected)) << c.name << ": " << e.body;
    // Equality of JSON objects ignores the order of their members, so the order of the keys is
    // checked separately.
    std::vector<std::string> keys;
    for (const auto& m : e.data.as_object()) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"login", "name", "role", "uid"})) << c.name;
  }
  // Looks at the raw text because parsing hides the spacing and would accept other spellings of
  // the same JSON.
  EXPECT_NE(call("GET", "/api/auth?t=" + none).body.find("\"role\": [],"), std::string::npos);

  Envelope missing = call("GET", "/api/auth");
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.mesg, "调用参数错误");
  // Logout comes after the table, which still needs this token's session. The token string itself
  // is unchanged, so the 401 that follows is due to the ended session alone.
  call("GET", "/api/logout?t=" + both);
  Envelope out = call("GET", "/api/auth?t=" + both);
  EXPECT_EQ(out.code, 401);
  EXPECT_EQ(out.mesg, "session not found");
  // No CORS answer: OPTIONS is served like any other method.
  auto options = server_->call("OPTIONS", "/api/auth?t=" + none);
  EXPECT_EQ(options.headers.get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(bj::parse(options.body).at("code"), 200);
}

// Covers both ways to pass the token, as a POST form field and as a GET query parameter. The fake
// has to be told which token is its own before the call, since the server asks it back during the
// request.
TEST_F(SchedulerApis, AccessGivesTheSystemTokenToASchedulerThatConfirmsItsToken) {
  ASSERT_TRUE(trov::createSysToken());
  FakeScheduler sched;
  sched.writeRow(*trov::db, 1);  // disabled: it still passes
  // Put into a query unescaped, the & would start a second parameter, the # would cut the rest off
  // and the + would be read as a space. The checks of arg("t") and of the query's size below catch
  // each of these.
  const std::string token = "sched&token#1 +x";
  sched.acceptToken(token);
  Envelope e = call("POST", "/api/access/" + sched.ident(), form({{"token", token}}));
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, "OK");
  EXPECT_EQ(e.data, bj::value(trov::sysToken()));
  EXPECT_EQ(trov::sysToken().size(), 80u);
  auto asked = sched.requests("/api/auth");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].arg("t"), token) << "the token whole, as one query value";
  EXPECT_EQ(asked[0].query.size(), 1u);

  // The same from a scheduler on ::1, its ident in capitals.
  FakeScheduler six({.host = "::1"});
  // An IPv6 host has to be bracketed in a URL, or its colons run into the one before the port.
  six.writeRow(*trov::db);
  six.acceptToken("t6");
  std::string upper = six.ident();
  // The registry lookup has to ignore case, as the row was written with the ident in its own
  // spelling.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  Envelope v6 = call("GET", "/api/access/" + upper + "?token=t6");
  EXPECT_EQ(v6.code, 200) << v6.body;
  EXPECT_EQ(six.requests("/api/auth").size(), 1u);
}

// A refusal that arrives in an envelope, 401 or 403 here, is passed on with its message and data.
// An envelope with code 0 or 302 is no valid answer and becomes 502. An HTTP error, an undecodable
// body or an oversized one becomes 500.
TEST_F(SchedulerApis, AccessRefusalsOfTheSchedulerAndFailuresToAskIt) {
  ASSERT_TRUE(trov::createSysToken());
  FakeScheduler sched;
  sched.writeRow(*trov::db);
  // An empty mesg asks only for some message, for failures whose wording the test does not fix. In
  // the last case the data alone is 1 << 20 = 1048576 characters, so the envelope around it takes
  // the body past 1 MiB.
  struct Case {
    const char* name;
    Reply reply;
    int code;
    std::string mesg;
    bj::value data;  // checked unless null
  } cases[] = {
      {"refused", Reply::envelope(401, "0", "invalid token"), 401, "invalid token", "0"},
      {"refused with data", Reply::envelope(403, bj::parse(R"({"why": [1, 2.5]})"), "no"), 403, "no",
       bj::parse(R"({"why": [1, 2.5]})")},
      {"code 0", Reply::envelope(0, nullptr, "written"), 502, "invalid scheduler reply (code 0)", nullptr},
      {"a redirect", Reply::envelope(302, "http://elsewhere/", ""), 502, "invalid scheduler reply (code 302)", nullptr},
      {"HTTP 503", Reply::http(503, "busy"), 500, "503 Service Unavailable", nullptr},
      {"HTTP 404 with an envelope", Reply::raw(R"({"code": 200, "data": null, "mesg": "OK"})", 404), 500,
       "404 Not Found", nullptr},
      {"not JSON", Reply::raw("<html>hi</html>"), 500, "", nullptr},
      {"no integer code", Reply::raw(R"({"code": "200", "mesg": "OK"})"), 500, "invalid scheduler reply: no integer code",
       nullptr},
      {"over 1 MiB", Reply::raw(R"({"code": 200, "data": ")" + std::string(1 << 20, 'x') + "\"}"), 500, "", nullptr},
  };
  for (const auto& c : cases) {
    // The scripted reply decides the outcome, so the token sent below needs no acceptToken.
    sched.scriptOnce("/api/auth", c.reply);
    Envelope e = call("GET", "/api/access/" + sched.ident() + "?token=Zq7s3cret");
    // Failures too travel under HTTP status 200; only the code inside the envelope tells them
    // apart.
    EXPECT_EQ(e.status, 200) << c.name;
    // The body is cut to 300 characters to keep the failure output readable.
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body.substr(0, 300);
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    } else {
      EXPECT_FALSE(e.mesg.empty()) << c.name;
    }
    if (!c.data.is_null()) {
      EXPECT_EQ(e.data, c.data) << c.name;
    }
    EXPECT_EQ(e.mesg.find("Zq7s3cret"), std::string::npos) << c.name << ": no token in the error";
  }

  // Schedulers that cannot be asked at all, and idents the registry does not know.
  trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES ('03aa','A','127.0.0.1',1),"
                 "('03bb','A','127.0.0.1',0),('03cc','A','bad host/',80)");
  // The first three idents have a row but cannot be called, which gives 500. The last two have no
  // row, which gives 403 with the ident in the message. An empty mesg matches every message,
  // because any string starts with the empty one.
  struct Other {
    const char* name;
    std::string ident;
    int code;
    std::string mesg;  // the message begins with this
  } others[] = {
      {"nobody listens", "03aa", 500, ""},
      {"no port", "03bb", 500, "scheduler '03bb': invalid http_port 0"},
      {"not a host", "03cc", 500, ""},
      {"unknown ident", "03dd", 403, "unknown identity: 03dd"},
      {"empty ident", "", 403, "unknown identity: "},
  };
  for (const auto& c : others) {
    Envelope e = call("GET", "/api/access/" + c.ident + "?token=Zq7s3cret");
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body.substr(0, 300);
    EXPECT_TRUE(e.mesg.starts_with(c.mesg)) << c.name << ": " << e.mesg;
    EXPECT_EQ(e.mesg.find("Zq7s3cret"), std::string::npos) << c.name;
    if (c.code == 403) {
      EXPECT_TRUE(e.data.is_null()) << c.name;
    }
  }
}

// The system token's sessions as "SELECT id,valid", one line each.
std::string systemSessions() {
  std::string out;
  // Sorted by id, so that two snapshots of unchanged rows are equal strings, while a row added,
  // deleted or given another valid makes them differ.
  const rowkit::Records rows =
      rowkit::FetchRows(trov::db->Query("SELECT id,valid FROM tokens WHERE login=? ORDER BY id", trov::kSystemLogin));
  for (const auto& row : rows) {
    out += row.Str("id") + " " + row.Str("valid") + "\n";
  }
  return out;
}

// Each route would end, replace or extend an ordinary session. For the system token the refusal
// must leave the rows untouched, which is shown by a snapshot before and after, then by a token
// check and by a scheduler's access.
TEST_F(SchedulerApis, TheSystemTokenCannotEndRenewOrChangeItsSession) {
  FakeScheduler sched;
  sched.writeRow(*trov::db);
  sched.acceptToken("tok");
  struct Case {
    const char* route;
    // The password route gets its fields so that the request is complete and the token is the only
    // reason to refuse it.
    std::vector<std::pair<std::string, std::string>> fields;  // besides the token
  } cases[] = {
      {"/api/set/password", {{"auth", "old password"}, {"pass", "new password"}}},
      {"/api/logout", {}},
      {"/api/token", {}},
  };
  for (const auto& c : cases) {
    // Creating the token opens a session itself, so it has to happen before the snapshot is taken.
    ASSERT_TRUE(trov::createSysToken());
    const std::string sys = trov::sysToken();
    const std::string sessions = systemSessions();
    auto fields = c.fields;
    fields.emplace_back("t", sys);
    Envelope e = call("POST", c.route, form(fields));
    EXPECT_EQ(e.code, 403) << c.route << ": " << e.body;
    EXPECT_TRUE(e.data.is_null()) << c.route;
    EXPECT_EQ(e.mesg, "系统令牌不能用于此操作") << c.route;
    EXPECT_EQ(systemSessions(), sessions) << c.route;
    // Still good past the session cache, and still the token schedulers are given.
    expireCachedSessions();
    // outcome() turns a thrown HttpReply into its code; 0 means that nothing was thrown and the
    // token was accepted.
    Checked after = outcome([&] { return trov::chkToken(sys); });
    EXPECT_EQ(after.code, 0) << c.route << ": " << after.mesg;
    EXPECT_EQ(after.caller, trov::kSystemRoles | trov::kSystemLogin) << c.route;
    Envelope access = call("GET", "/api/access/" + sched.ident() + "?token=tok");
    EXPECT_EQ(access.code, 200) << c.route << ": " << access.body;
    // A replacement token would also answer 200, so the value is compared to show that the
    // original one is still in use.
    EXPECT_EQ(access.data, bj::value(sys)) << c.route;
  }
}

// Each pass makes a token, sees it handed out, ends its session behind the server's back and
// expects a new one. The cache clock is not moved, so the loss must be noticed even if the old
// session is still cached.
TEST_F(SchedulerApis, AccessMakesTheSystemTokenAgainWhenItsSessionIsGone) {
  FakeScheduler sched;
  sched.writeRow(*trov::db);
  sched.acceptToken("tok");
  const std::string access = "/api/access/" + sched.ident() + "?token=tok";
  struct Case {
    const char* name;
    // Receives the token to end; the two database cases ignore it and pick the row by its login.
    std::function<void(const std::string& token)> end;
  } cases[] = {
      {"its row deleted underneath",
       [](const std::string&) { trov::db->Exec("DELETE FROM tokens WHERE login=?", trov::kSystemLogin); }},
      {"its session ended underneath",
       [](const std::string&) {
         const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
         // Here the row stays but ran out a second ago, unlike the deleted row of the case before.
         // valid is in Unix seconds.
         trov::db->Exec("UPDATE tokens SET valid=? WHERE login=?", now - 1, trov::kSystemLogin);
       }},
      {"the token revoked", [](const std::string& token) { token::Revoke(token); }},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(trov::createSysToken());
    const std::string old = trov::sysToken();
    EXPECT_EQ(call("GET", access).data, bj::value(old)) << c.name << ": a live token is handed out as it is";
    c.end(old);
    Envelope e = call("GET", access);
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    ASSERT_TRUE(e.data.is_string()) << c.name;
    const std::string fresh(e.data.as_string());
    EXPECT_NE(fresh, old) << c.name;
    EXPECT_EQ(fresh, trov::sysToken()) << c.name;
    // The replacement must have a session of its own, not merely be a different string.
    EXPECT_EQ(call("GET", "/api/auth?t=" + fresh).code, 200) << c.name;
    // Asking again must return the same token. Making one per request would change the token that
    // schedulers were already given.
    EXPECT_EQ(call("GET", access).data, bj::value(fresh)) << c.name << ": made once";
  }
}

// The scheduler is registered and would confirm the token, so the caller's address is the only
// thing left to refuse.
TEST_F(SchedulerApis, AccessServesOnlyTheAllowedNetworksAndAsksNothingOfOthers) {
  FakeScheduler sched;
  sched.writeRow(*trov::db);
  sched.acceptToken("tok");
  // Emptied first, so that the network added next is the whole list and not an addition to the
  // networks allowed before.
  trov::cfg.cidrs = {};
  trov::cfg.cidrs.add(platform::net::Network::parse("10.0.0.0/8"));
  // Uses the server's raw call because this refusal is a real HTTP 404 with a plain text body, not
  // an envelope.
  auto refused = server_->call("GET", "/api/access/" + sched.ident() + "?token=tok");
  EXPECT_EQ(refused.status, 404);
  EXPECT_EQ(refused.body, "Not Found");
  // Checks requests of every path: the address has to be tested before the scheduler is contacted.
  EXPECT_TRUE(sched.requests().empty());
  // "/api/auth" has no address control.
  std::string token = trov::genToken(kestlib::RoleAdmin, 13800000001, "甲", "").first;
  EXPECT_EQ(call("GET", "/api/auth?t=" + token).code, 200);
}

}  // namespace
