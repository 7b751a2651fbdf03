// "/api/token", "/api/logout" and "/api/set/password" over HTTP against the private server.
#include "trov/access/api_test_support.h"

#include "logra/test_helpers.h"
#include "rowkit/rowkit.h"
#include "token/token.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace trov_test;

constexpr std::uint64_t kUser = 13900000001;
// This account is created without a password, for the case in which there is no old one to
// confirm.
constexpr std::uint64_t kOther = 13900000002;

class SessionApis : public AccessApis {
 protected:
  // Runs before each test: the base fixture is prepared first, then the two accounts are added.
  // The tests rely on kUser starting with "old-secret" and holding two roles.
  void SetUp() override {
    AccessApis::SetUp();
    addAccount({.login = kUser, .role = kestlib::RoleAdmin | kestlib::RoleManager, .password = "old-secret"});
    addAccount({.login = kOther, .role = kestlib::RoleCustomer});
  }
  // The answer of a protected API to `token`.
  static Envelope protectedCall(const std::string& token) { return call("GET", "/api/ui/roles?t=" + token); }
  // Reads when the session behind the token ends, in Unix seconds, straight from the table. This
  // shows what was stored, whatever the server still holds in its session cache.
  static std::int64_t validOf(const std::string& token) {
    std::int64_t valid = -1;
    rowkit::Scan(trov::db->QueryRow("SELECT valid FROM tokens WHERE id=?", sessionOf(token)), valid);
    return valid;
  }
  // Reads the stored hash directly, so that a test can tell a refused change from one that was
  // written despite the refusal.
  static std::string storedHash(std::uint64_t login) {
    std::string hash;
    rowkit::Scan(trov::db->QueryRow("SELECT password FROM client WHERE login=?", login), hash);
    return hash;
  }
};

TEST_F(SessionApis, ANewTokenReplacesTheOldOne) {
  std::string old = login(kUser, "old-secret", "&app=mfg");
  // Taken before the request, so the expiry measured from here can only be longer than the granted
  // life by the time the call took.
  auto before = std::chrono::system_clock::now();
  Envelope e = call("POST", "/api/token", "t=" + old);
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, "OK");
  std::vector<std::string> keys;
  for (const auto& member : e.data.as_object()) keys.emplace_back(member.key());
  // The members are compared in the order in which they stand in the answer, so this fixes their
  // order as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"expire", "token"}));
  std::string renewed(e.data.at("token").as_string());
  EXPECT_NE(renewed, old);
  // "expire" is in milliseconds since the epoch. The difference is cut to seconds and compared
  // with 30 days, 30 * 86400 = 2,592,000, with 5 seconds of tolerance for a slow run.
  auto expire = std::chrono::milliseconds(e.data.at("expire").as_int64());
  EXPECT_NEAR(static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(expire - before.time_since_epoch()).count()),
              30 * 86400.0, 5);
  Checked got = check(renewed);
  // The caller is one number: the role bits lie above the digits of the login, so both roles and
  // the login can be joined with "|" and compared at once.
  EXPECT_EQ(got.caller, kestlib::RoleAdmin.bits() | kestlib::RoleManager.bits() | kUser);
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT app FROM tokens WHERE id=?", sessionOf(renewed))).at(0).Str("app"),
            "mfg");

  // The old session ended with the renewal; once its cache entry is gone it answers so.
  std::int64_t ended = validOf(old);
  EXPECT_LE(ended, unixNow());
  expireCachedSessions();
  Envelope refused = protectedCall(old);
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.mesg, "token expired");
  EXPECT_EQ(refused.data, bj::value(std::to_string(ended)));
  EXPECT_EQ(protectedCall(renewed).code, 200);
}

TEST_F(SessionApis, TokenRefusals) {
  std::string ended = login(kUser, "old-secret");
  login(kUser, "old-secret");  // ends the first
  std::string endedAt = std::to_string(validOf(ended));
  std::string gone = login(kUser, "old-secret", "&app=kestx");
  // Deleting the row behind the API's back leaves a well-formed token without a session. The
  // answer must therefore be "session not found" and not "corrupted token".
  trov::db->Exec("DELETE FROM tokens WHERE id=?", sessionOf(gone));
  struct Case {
    const char* name;
    std::string body;
    int code;
    bj::value data;
    std::string mesg;
  } cases[] = {
      {"garbage", "t=zz", 401, "0", "corrupted token"},
      {"ended by a newer login", "t=" + ended, 401, bj::value(endedAt), "token expired"},
      {"session row gone", "t=" + gone, 401, "0", "session not found"},
      {"no token", "x=1", 400, bj::parse(R"(["missing 't'"])"), "调用参数错误"},
  };
  for (const auto& c : cases) {
    Envelope e = call("POST", "/api/token", c.body);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    if (c.code == 401) {
      EXPECT_EQ(e.data, c.data) << c.name;
    }
  }
}

TEST_F(SessionApis, LogoutAnswersOKAndEndsTheSessionAtOnce) {
  // Logging out with an unreadable or empty token still succeeds, so a client can always drop its
  // token without handling an error.
  for (const char* body : {"t=zz", "t="}) {
    Envelope e = call("POST", "/api/logout", body);
    EXPECT_EQ(e.code, 200) << body << ": " << e.body;
    EXPECT_TRUE(e.data.is_null()) << body;
    EXPECT_EQ(e.mesg, "OK") << body;
  }
  std::string token = login(kUser, "old-secret");
  // The token is used once before the logout, so the refusal afterwards proves that the logout
  // ended a working session. Unlike in the renewal test, expireCachedSessions is not called: the
  // end must show at once.
  ASSERT_EQ(protectedCall(token).code, 200);
  Envelope e = call("GET", "/api/logout?t=" + token);
  EXPECT_EQ(e.code, 200);
  EXPECT_EQ(e.mesg, "OK");
  Envelope after = protectedCall(token);
  EXPECT_EQ(after.code, 401);
  EXPECT_EQ(after.mesg, "session not found");
  // Logout removes the row, whereas a renewal keeps it with an end time. That is why the refusal
  // above says "session not found" and not "token expired".
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens"), 0);
}

TEST_F(SessionApis, SetPasswordChecksTheOldOneAndStoresTheNewOne) {
  std::string token = login(kUser, "old-secret");
  // Each refusal differs from a valid change in one point. 73 bytes is one more than the limit of
  // 72, and the NUL case passes the length 10 (3 + 1 + 6) explicitly, since a plain C string would
  // stop after "new".
  struct Case {
    const char* name;
    std::string auth;
    std::string pass;
    int code;
    std::string mesg;
  } refusals[] = {
      {"wrong old password", "old-secreT", "new-secret", 403, "原密码错误"},
      {"empty old password", "", "new-secret", 403, "原密码错误"},
      {"new password beyond 72 bytes", "old-secret", std::string(73, 'n'), 400, "新密码不能超过72字节"},
      {"new password with a NUL byte", "old-secret", std::string("new\0secret", 10), 400, "新密码不能包含空字符"},
  };
  for (const auto& c : refusals) {
    Envelope e = call("POST", "/api/set/password", form({{"t", token}, {"auth", c.auth}, {"pass", c.pass}}));
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
  }
  Envelope missing = call("POST", "/api/set/password", form({{"t", token}, {"pass", "x"}}));
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.data, bj::parse(R"(["missing 'auth'"])"));
  // A login with the old password is the proof that none of the refused requests changed it.
  EXPECT_EQ(login(kUser, "old-secret").empty(), false) << "the password is unchanged";

  // The login just above ended the earlier session, so the successful change starts from a new
  // token.
  token = login(kUser, "old-secret");
  Envelope ok = call("POST", "/api/set/password", form({{"t", token}, {"auth", "old-secret"}, {"pass", "新的密码"}}));
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_TRUE(ok.data.is_null());
  EXPECT_EQ(ok.mesg, "OK");
  // The prefix names the bcrypt variant 2b and the cost 10, that is 2^10 = 1024 rounds. A change
  // of the hashing cost shows up here.
  EXPECT_TRUE(storedHash(kUser).starts_with("$2b$10$"));
  EXPECT_EQ(login(kUser, "新的密码").empty(), false);
  Envelope old = call("POST", "/api/login", "user=13900000001&pass=old-secret");
  EXPECT_EQ(old.code, 403);
  EXPECT_EQ(old.mesg, "无效的用户名或密码");
  EXPECT_EQ(protectedCall(token).code, 200) << "the caller's sessions stay valid";
  // No length rule: one character serves.
  token = login(kUser, "新的密码");
  EXPECT_EQ(call("POST", "/api/set/password", form({{"t", token}, {"auth", "新的密码"}, {"pass", "x"}})).code, 200);
}

TEST_F(SessionApis, SetPasswordOfAnAccountWithoutPasswordIsRefused) {
  // Without a password this account cannot log in that way, so the token is made directly.
  std::string token = trov::genToken(kestlib::RoleCustomer, kOther, "客户", "").first;
  // The empty text matters most: the stored password is empty too, and a plain comparison of the
  // two would let the change through.
  for (const char* auth : {"", "anything"}) {
    Envelope e = call("POST", "/api/set/password", form({{"t", token}, {"auth", auth}, {"pass", "new-secret"}}));
    EXPECT_EQ(e.code, 403) << auth;
    EXPECT_EQ(e.mesg, "原密码错误") << auth;
  }
  EXPECT_EQ(storedHash(kOther), "");
}

TEST_F(SessionApis, SetPasswordOfADisabledAccountRevokesTheTokenForGood) {
  std::string token = login(kUser, "old-secret");
  // The id is noted while the token still works, because the row is looked up again after the
  // revocation.
  std::uint64_t session = sessionOf(token);
  // The account is disabled in the table after the login, so the token is still good when the
  // request arrives. The old password sent is the right one, which leaves the status as the only
  // reason to refuse.
  trov::db->Exec("UPDATE client SET status=1 WHERE login=?", kUser);
  Envelope e = call("POST", "/api/set/password", form({{"t", token}, {"auth", "old-secret"}, {"pass", "new-secret"}}));
  EXPECT_EQ(e.code, 401);
  EXPECT_EQ(e.data, "0");
  EXPECT_EQ(e.mesg, "无效的访问令牌");
  Envelope after = protectedCall(token);
  EXPECT_EQ(after.code, 401);
  EXPECT_EQ(after.mesg, "revoked token");
  // The session row ended too, so that a restart does not bring the token back.
  std::int64_t valid = -1;
  rowkit::Scan(trov::db->QueryRow("SELECT valid FROM tokens WHERE id=?", session), valid);
  // A positive value not later than now means that the session was given a real end time by the
  // refusal.
  EXPECT_GT(valid, 0);
  EXPECT_LE(valid, unixNow());
  EXPECT_TRUE(trov::bcryptVerify("old-secret", storedHash(kUser))) << "nothing was written";

  // An account that is gone answers the same.
  std::string orphan = trov::genToken(kestlib::RoleAdmin, 13900000099, "无", "").first;
  Envelope gone = call("POST", "/api/set/password", form({{"t", orphan}, {"auth", "a"}, {"pass", "b"}}));
  EXPECT_EQ(gone.code, 401);
  EXPECT_EQ(gone.mesg, "无效的访问令牌");
  EXPECT_EQ(protectedCall(orphan).mesg, "revoked token");
}

TEST_F(SessionApis, OfTwoChangesFromOneOldPasswordOneWins) {
  for (int round = 0; round < 5; ++round) {
    // Each round starts again from the same old password, as the previous round replaced it. Cost
    // 4 is the lowest bcrypt allows and keeps the five rounds quick.
    trov::db->Exec("UPDATE client SET password=? WHERE login=?", trov::bcryptHash("old-secret", 4), kUser);
    std::string token = login(kUser, "old-secret", "&app=*");
    auto change = [&](const std::string& pass) {
      return call("POST", "/api/set/password", form({{"t", token}, {"auth", "old-secret"}, {"pass", pass}}));
    };
    // std::launch::async puts each request on its own thread; a deferred call would run only
    // inside get(), one after the other, and never race. The lambda holds token by reference,
    // which is fine because both results are collected within the round.
    auto a = std::async(std::launch::async, change, "first-new");
    auto b = std::async(std::launch::async, change, "second-new");
    Envelope first = a.get(), second = b.get();
    // The comparisons add up as 0 or 1 each, so the sum is 1 only if exactly one request
    // succeeded.
    EXPECT_EQ((first.code == 200) + (second.code == 200), 1) << "round " << round << ": " << first.body << second.body;
    for (const Envelope* e : {&first, &second}) {
      if (e->code != 200) {
        EXPECT_EQ(e->mesg, "原密码错误") << "round " << round;
      }
    }
    // The stored hash must belong to the request that was told it succeeded. A loser that wrote
    // last would be caught here even if the codes looked right.
    std::string winner = first.code == 200 ? "first-new" : "second-new";
    EXPECT_TRUE(trov::bcryptVerify(winner, storedHash(kUser))) << "round " << round;
  }
}

TEST_F(SessionApis, NoPasswordOrTokenReachesTheLog) {
  std::string token = login(kUser, "old-secret");
  // Capturing starts after the login, so the records searched below come from the three requests
  // that follow.
  logra_test::CapturedRecords records;
  // The secrets are put into the URL, even for the POST below, because the logged text includes
  // the query.
  call("GET", "/api/set/password?" + form({{"t", token}, {"auth", "old-secret"}, {"pass", "Fresh-Secret-1"}}));
  call("POST", "/api/token?" + form({{"t", token}}));
  call("GET", "/api/login?" + form({{"user", "13900000001"}, {"pass", "Fresh-Secret-1"}, {"otp", "123456"}}));
  std::string logged;
  for (const auto& item : records.items()) logged += logra_test::body(item) + "\n";
  // This has to hold first: if the requests were not logged at all, finding no secret would prove
  // nothing.
  ASSERT_NE(logged.find("/api/set/password?t=***&auth=***&pass=***"), std::string::npos) << logged;
  for (const std::string& secret : {token, std::string("old-secret"), std::string("Fresh-Secret-1"), std::string("123456")}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
}

}  // namespace
