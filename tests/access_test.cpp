// Logins and passwords as clients meet them on the real binary: a JSON login, a password change
// whose credentials never reach the log file, and a token refused for a disabled account that
// stays refused after a restart.
#include "tests/harness/trov_process.h"

#include "rowkit/rowkit.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <crypt.h>

#include <memory>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;

constexpr std::uint64_t kLogin = 13600000001;

std::string bcrypt(const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_gensalt_rn("$2b$", 4, nullptr, 0, setting, sizeof setting);
  return crypt_r(password.c_str(), setting, data.get());
}

bj::object envelope(const platform::httpc::Response& reply) { return bj::parse(reply.body).as_object(); }

TEST(Access, ALoginAndAPasswordChangeLeaveNoCredentialInTheLog) {
  bb::TrovProcess trov;
  ASSERT_TRUE(trov.ready());
  bb::Database::get().pool().Exec(
      "INSERT INTO client (ident,login,role,name,password) VALUES (?,?,?,?,?)", std::string(32, 'f'), kLogin,
      std::uint64_t{1} << 40, "测试", bcrypt("Old-Secret-9"));
  platform::httpc::Headers json;
  json.add("Content-Type", "application/json");
  auto reply = trov.call("POST", "/api/login", R"({"user": "13600000001", "pass": "Old-Secret-9", "app": "kestx"})", json);
  ASSERT_EQ(reply.status, 200);
  bj::object login = envelope(reply);
  ASSERT_EQ(login.at("code"), 200) << reply.body;
  EXPECT_EQ(login.at("data").at("name"), "测试");
  EXPECT_TRUE(login.at("data").at("avatar").as_string().starts_with("data:image/png;base64,"));
  std::string token(login.at("data").at("token").as_string());

  auto changed = trov.get("/api/set/password?t=" + token + "&auth=Old-Secret-9&pass=New-Secret-9");
  EXPECT_EQ(envelope(changed).at("code"), 200) << changed.body;
  auto again = trov.get("/api/login?user=13600000001&pass=New-Secret-9&otp=424242");
  EXPECT_EQ(envelope(again).at("code"), 200) << again.body;
  EXPECT_EQ(trov.stop(), 0);

  std::string log = trov.log();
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
    db.Exec("UPDATE client SET status=1 WHERE login=?", kLogin + 1);
    bj::object refused = envelope(trov.get("/api/set/password?t=" + token + "&auth=pw&pass=x"));
    EXPECT_EQ(refused.at("code"), 401);
    EXPECT_EQ(refused.at("mesg"), "无效的访问令牌");
    EXPECT_EQ(envelope(trov.get("/api/ui/roles?t=" + token)).at("mesg"), "revoked token");
    EXPECT_EQ(trov.stop(), 0);
  }
  // The account is usable again, but the session of that token is over.
  db.Exec("UPDATE client SET status=0 WHERE login=?", kLogin + 1);
  bb::TrovProcess trov(config);
  ASSERT_TRUE(trov.ready());
  bj::object after = envelope(trov.get("/api/ui/roles?t=" + token));
  EXPECT_EQ(after.at("code"), 401);
  EXPECT_EQ(after.at("mesg"), "token expired");
  EXPECT_EQ(trov.stop(), 0);
}

}  // namespace
