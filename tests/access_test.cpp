// Logins and passwords as clients meet them on the real binary: a JSON login, a password change
// whose credentials never reach the log file, and a token refused for a disabled account that
// stays refused after a restart.
#include "tests/harness/trov_process.h"

#include "rowkit/rowkit.h"
#include "tests/fakes/scheduler.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <crypt.h>

#include <chrono>
#include <memory>
#include <thread>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;

// Larger than 32 bits can hold. The second test uses the next number, as both tests insert into
// the same database.
constexpr std::uint64_t kLogin = 13600000001;

std::string bcrypt(const std::string& password) {
  // On the heap because crypt_data is large for a stack frame.
  auto data = std::make_unique<crypt_data>();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 is the lowest bcrypt accepts and keeps the tests quick. With null random bytes the
  // library draws the salt itself.
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
  // The result points into data, and the returned string copies it before data is freed.
  return crypt_r(password.c_str(), setting, data.get());
}

// Raises when the body is not a JSON object, which fails the calling test. The outcome is in the
// body's "code", apart from the HTTP status.
bj::object envelope(const platform::httpc::Response& reply) { return bj::parse(reply.body).as_object(); }

TEST(Access, ALoginAndAPasswordChangeLeaveNoCredentialInTheLog) {
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  // Inserted only once the service is ready, because its start creates the tables.
  bb::Database::get().pool().Exec(
      "INSERT INTO client (ident,login,role,name,password) VALUES (?,?,?,?,?)", std::string(32, 'f'), kLogin,
      std::uint64_t{1} << 40, "测试", bcrypt("Old-Secret-9"));
  platform::httpc::Headers json;
  json.add("Content-Type", "application/json");
  auto reply = trov.call("POST", "/api/login", R"({"user": "13600000001", "pass": "Old-Secret-9", "app": "kestx"})", json);
  ASSERT_EQ(reply.status, 200);
  bj::object login = envelope(reply);
  // Stops the test here, since the lines below read fields that a refusal may lack.
  ASSERT_EQ(login.at("code"), 200) << reply.body;
  EXPECT_EQ(login.at("data").at("name"), "测试");
  // The row was inserted without an avatar, so the image does not come from it.
  EXPECT_TRUE(login.at("data").at("avatar").as_string().starts_with("data:image/png;base64,"));
  std::string token(login.at("data").at("token").as_string());

  // Token and passwords travel in the query string, so they are part of the request target that
  // gets logged.
  auto changed = trov.get("/api/set/password?t=" + token + "&auth=Old-Secret-9&pass=New-Secret-9");
  EXPECT_EQ(envelope(changed).at("code"), 200) << changed.body;
  // Proves that the new password took effect; the otp is one more value the log is searched for.
  auto again = trov.get("/api/login?user=13600000001&pass=New-Secret-9&otp=424242");
  EXPECT_EQ(envelope(again).at("code"), 200) << again.body;
  // The log is read after the process has ended, so lines written during shutdown are included.
  EXPECT_EQ(trov.stop(), 0);

  std::string log = trov.log();
  // Shows that the request was logged, masked. Without this, the searches below would also pass on
  // an empty log.
  EXPECT_NE(log.find("/api/set/password?t=***&auth=***&pass=***"), std::string::npos) << log;
  for (const std::string& secret : {token, std::string("Old-Secret-9"), std::string("New-Secret-9"),
                                    std::string("424242")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(Access, ATokenRevokedForADisabledAccountStaysRefusedAfterARestart) {
  auto& db = bb::Database::get().pool();
  bb::Config config;  // one token key for both runs
  std::string token;
  {
    bb::TrovProcess trov(config);
    ASSERT_TRUE(trov.ready());
    db.Exec("INSERT INTO client (ident,login,role,name,password) VALUES (?,?,?,?,?)", std::string(32, 'e'), kLogin + 1,
            std::uint64_t{1} << 40, "停用", bcrypt("pw"));
    token = std::string(envelope(trov.get("/api/login?user=13600000002&pass=pw")).at("data").at("token").as_string());
    // Changed directly in the table, so the running service has to notice it when the token is
    // next used.
    db.Exec("UPDATE client SET status=1 WHERE login=?", kLogin + 1);
    bj::object refused = envelope(trov.get("/api/set/password?t=" + token + "&auth=pw&pass=x"));
    EXPECT_EQ(refused.at("code"), 401);
    EXPECT_EQ(refused.at("mesg"), "无效的访问令牌");
    // The earlier request was refused for the disabled account; by now the token itself counts as
    // revoked.
    EXPECT_EQ(envelope(trov.get("/api/ui/roles?t=" + token)).at("mesg"), "revoked token");
    EXPECT_EQ(trov.stop(), 0);
  }
  // The account is usable again, but the session of that token is over.
  db.Exec("UPDATE client SET status=0 WHERE login=?", kLogin + 1);
  // The same config keeps the token key, so a changed key cannot explain the refusal. The account
  // is enabled again too, so the refusal rests on something that outlived the first process.
  bb::TrovProcess trov(config);
  ASSERT_TRUE(trov.ready());
  bj::object after = envelope(trov.get("/api/ui/roles?t=" + token));
  EXPECT_EQ(after.at("code"), 401);
  EXPECT_EQ(after.at("mesg"), "token expired");
  EXPECT_EQ(trov.stop(), 0);
}

TEST(Access, WithoutASystemTokenASchedulerGetsAnErrorUntilTheRenewalSucceeds) {
  auto& db = bb::Database::get().pool();
  { bb::TrovProcess schema; }  // the tables exist from here on
  // Lets the test run again on a database where an earlier run stopped before dropping the
  // trigger.
  db.Exec("DROP TRIGGER IF EXISTS refuse_system_sessions");
  // SIGNAL makes the insert fail for this one login, while other sessions are still stored. The
  // trigger needs the tokens table, hence the short first run, and must be in place before the
  // next start.
  db.Exec(
      "CREATE TRIGGER refuse_system_sessions BEFORE INSERT ON tokens FOR EACH ROW "
      "IF NEW.login = 3333333333 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no system sessions'; END IF");
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  trov::fakes::FakeScheduler sched;
  sched.writeRow(db);
  sched.acceptToken("sched-token");
  std::string target = "/api/access/" + sched.ident() + "?token=sched-token";
  bj::object refused = envelope(trov.get(target));
  EXPECT_EQ(refused.at("code"), 500);
  EXPECT_EQ(refused.at("mesg"), "system token not available");
  // Exactly one request shows that the refusal came after the scheduler's token had been checked,
  // not instead of it.
  EXPECT_EQ(sched.requests("/api/auth").size(), 1u) << "the scheduler was asked first";

  // Once sessions of the system login can be written again, a renewal makes the token.
  db.Exec("DROP TRIGGER refuse_system_sessions");
  bj::object given;
  // The renewal happens at a time the test does not control, so it asks again every 100 ms for up
  // to 60 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    given = envelope(trov.get(target));
  } while (given.at("code") != 200 && std::chrono::steady_clock::now() < deadline);
  // Also ends the test when the deadline passed without a token.
  ASSERT_EQ(given.at("code"), 200);
  EXPECT_EQ(given.at("data").as_string().size(), 80u);
  // Hands the token back to the service, to show that it is accepted and belongs to the system
  // login the trigger had blocked.
  bj::object auth = envelope(trov.get("/api/auth?t=" + std::string(given.at("data").as_string())));
  EXPECT_EQ(auth.at("data").at("login"), "3333333333");
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
