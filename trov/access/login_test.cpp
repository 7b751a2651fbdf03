// "/api/login" over HTTP against the private server: the order of its checks, passwords and
// one-time codes, the two classes of caller, apps, avatars and two logins at once.
#include "trov/access/api_test_support.h"

#include "platform/encoding/base64.h"
#include "rowkit/rowkit.h"
#include "trov/store.h"

#include <gtest/gtest.h>

#include <crypt.h>

#include <future>
#include <memory>

namespace {

using namespace trov_test;
using kestlib::Role;

// Eleven-digit logins, one for each state of an account the tests need; the queries below repeat
// them as literals.
constexpr std::uint64_t kAdmin = 13800000001;
constexpr std::uint64_t kDisabled = 13800000002;
constexpr std::uint64_t kNoRole = 13800000003;
constexpr std::uint64_t kNoHash = 13800000004;
constexpr std::uint64_t kDesHash = 13800000005;
constexpr std::uint64_t kDeveloper = 13800000006;
constexpr std::uint64_t kJpeg = 13800000007;
constexpr std::uint64_t kGif = 13800000008;
constexpr std::uint64_t kAdminCustomer = 13800000009;

// The explicit length of 10 is needed because the fifth byte is NUL, where a plain literal would
// end.
const std::string kJpegBytes("\xff\xd8\xff\xe0\x00\x10JFIF", 10);
const std::string kGifBytes = "GIF89a\x01\x00\x01\x00";

// The fixed salt "ab" makes a DES hash, which the login must refuse even with the right password.
std::string desCrypt(const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), "ab", data.get());
}

// A null role gives an empty list; otherwise the order of the reply is kept, so callers compare
// order as well as content.
std::vector<std::uint64_t> roleIds(const bj::value& role) {
  std::vector<std::uint64_t> ids;
  if (role.is_null()) return ids;
  for (const auto& r : role.as_array()) ids.push_back(r.at("id").to_number<std::uint64_t>());
  return ids;
}

// Plants nine accounts before each test, differing in roles, password, state and avatar, and
// pending codes for just two of them.
class Login : public AccessApis {
 protected:
  void SetUp() override {
    AccessApis::SetUp();
    addAccount({.login = kAdmin, .role = kestlib::RoleAdmin, .password = "pw-admin", .name = "管理员甲"});
    addAccount({.login = kDisabled, .role = kestlib::RoleAdmin, .password = "pw", .status = 1});
    addAccount({.login = kNoRole, .role = Role(0), .password = "pw0"});
    // No password is given, so the stored hash is empty and no password may match it.
    addAccount({.login = kNoHash, .role = kestlib::RoleCustomer});
    addAccount({.login = kDesHash, .role = kestlib::RoleAdmin, .storedHash = desCrypt("pw")});
    addAccount({.login = kDeveloper, .role = kestlib::RoleDeveloper, .password = "pw-dev"});
    addAccount({.login = kJpeg, .role = kestlib::RoleAdmin, .password = "pw", .avatar = kJpegBytes});
    addAccount({.login = kGif, .role = kestlib::RoleAdmin, .password = "pw", .avatar = kGifBytes});
    addAccount({.login = kAdminCustomer, .role = kestlib::RoleAdmin | kestlib::RoleCustomer, .password = "pw"});
    // The leading zero is deliberate: codes are compared as numbers, which a later case uses.
    // Accounts without a code here serve the "no code sent" case.
    trov::putOTP(kAdmin, "012345");
    trov::putOTP(kNoRole, "222222");
  }
};

// Many cases have two things wrong at once, and the message shows which check came first. A wrong
// password beside a right code gives the password error, and role 0 is reported only after the
// password has proved right. The user must lie between 10000000000 and 99999999999, so 9999999999
// gives 400 while 10000000000 passes on to "no account".
TEST_F(Login, RefusalsComeInTheOrderOfTheChecks) {
  struct Case {
    const char* name;
    std::string query;
    // The development code configured for the case; empty means none is set.
    std::string devAuth;
    int code;
    std::string mesg;
  } cases[] = {
      {"no user", "pass=pw-admin", "", 400, "'user'未提供或不是一个合法的手机号"},
      {"ten digits", "user=9999999999&pass=pw-admin", "", 400, "'user'未提供或不是一个合法的手机号"},
      {"twelve digits", "user=100000000000&pass=pw-admin", "", 400, "'user'未提供或不是一个合法的手机号"},
      {"negative", "user=-13800000001&pass=pw-admin", "", 400, "'user'未提供或不是一个合法的手机号"},
      {"not a number", "user=1380000000x&pass=pw-admin", "", 400, "调用参数错误"},
      {"lowest number, no account", "user=10000000000&pass=pw", "", 404, "用户不存在"},
      {"disabled, right password", "user=13800000002&pass=pw", "", 404, "用户不存在"},
      {"wrong password", "user=13800000001&pass=pw-admiN", "", 403, "无效的用户名或密码"},
      {"wrong password, right code", "user=13800000001&pass=wrong&otp=012345", "", 403, "无效的用户名或密码"},
      {"empty password alone", "user=13800000001&pass=", "", 400, "缺少'pass'或'otp'"},
      {"neither", "user=13800000001", "", 400, "缺少'pass'或'otp'"},
      {"empty stored hash", "user=13800000004&pass=anything&class=B", "", 403, "无效的用户名或密码"},
      {"empty stored hash, empty password", "user=13800000004&pass=&otp=&class=B", "", 400, "缺少'pass'或'otp'"},
      {"DES crypt stored", "user=13800000005&pass=pw", "", 403, "无效的用户名或密码"},
      {"wrong code", "user=13800000001&otp=012346", "", 403, "OTP验证码错误"},
      {"code not a number", "user=13800000001&otp=abc", "", 403, "OTP验证码错误"},
      {"no code sent", "user=13800000006&otp=123456", "", 403, "OTP验证码错误"},
      {"development code, no role bit 43", "user=13800000001&otp=dev-777", "dev-777", 403, "OTP验证码错误"},
      {"development code not set", "user=13800000006&otp=dev-777", "", 403, "OTP验证码错误"},
      {"development code in other letter case", "user=13800000006&otp=DEV-777", "dev-777", 403, "OTP验证码错误"},
      {"role 0 as staff", "user=13800000003&pass=pw0", "", 403, "用户无授权"},
      {"role 0 as staff by code", "user=13800000003&otp=222222&class=A", "", 403, "用户无授权"},
      {"role 0, wrong password", "user=13800000003&pass=pw1", "", 403, "无效的用户名或密码"},
      {"class AB", "user=13800000001&pass=pw-admin&class=AB", "", 400, "调用参数错误"},
      {"class a", "user=13800000001&pass=pw-admin&class=a", "", 400, "调用参数错误"},
      {"unknown app", "user=13800000001&pass=pw-admin&app=bogus", "", 500, "unknown app 'bogus'"},
  };
  for (const auto& c : cases) {
    // Set for every case, so a code from the case before cannot leak into the next.
    trov::cfg.DevAuth = c.devAuth;
    Envelope e = call("GET", "/api/login?" + c.query);
    // Refusals travel as HTTP 200; the real code is in the envelope.
    EXPECT_EQ(e.status, 200) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    // An unknown app ends as an internal error, and the content of its data is left open here.
    if (c.code != 500) {
      // Parameter errors may list their reasons in data; the other refusals must carry null.
      EXPECT_TRUE(e.data.is_null() || e.code == 400) << c.name;
    }
  }
  // Counts all rows, so a session opened before a later check failed would show, even if its token
  // was never sent.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens"), 0) << "no refusal opened a session";
  // The general message of a parameter error says little; the text of the checker arrives in the
  // data list.
  Envelope badClass = call("GET", "/api/login?user=13800000001&pass=pw-admin&class=AB");
  EXPECT_EQ(badClass.data, bj::parse(R"(["class必须是A或B"])"));
}

// Each case ends in a session, and the reply is then compared with what the token itself says.
TEST_F(Login, AcceptedLoginsCarryTheTokenTheAccountAndTheRolesGranted) {
  // Set for all cases, but only the developer account uses it; the refusals above show that an
  // administrator may not.
  trov::cfg.DevAuth = "dev-777";
  // "%2B12345" decodes to "+12345", which has the same numeric value as the pending "012345" and
  // is accepted. The password decides whenever it is not empty, so a wrong code beside it does no
  // harm. The stored GIF expects an empty avatar text, not the default picture.
  struct Case {
    const char* name;
    std::string query;
    std::uint64_t login;
    std::vector<std::uint64_t> roles;
    std::string avatar;  // "default", "jpeg" or the text itself
  } cases[] = {
      {"password", "user=13800000001&pass=pw-admin", kAdmin, {kestlib::RoleAdmin.bits()}, "default"},
      {"password wins over a wrong code", "user=13800000001&pass=pw-admin&otp=999999", kAdmin,
       {kestlib::RoleAdmin.bits()}, "default"},
      {"empty password, right code", "user=13800000001&pass=&otp=012345", kAdmin, {kestlib::RoleAdmin.bits()},
       "default"},
      {"code with a sign and without its leading zero", "user=13800000001&otp=%2B12345", kAdmin,
       {kestlib::RoleAdmin.bits()}, "default"},
      {"development code", "user=13800000006&otp=dev-777", kDeveloper, {kestlib::RoleDeveloper.bits()}, "default"},
      {"customer with role 0", "user=13800000003&pass=pw0&class=B", kNoRole, {kestlib::RoleCustomer.bits()},
       "default"},
      {"customer by code", "user=13800000003&otp=222222&class=B", kNoRole, {kestlib::RoleCustomer.bits()}, "default"},
      {"staff as customer", "user=13800000001&pass=pw-admin&class=B", kAdmin,
       {kestlib::RoleAdmin.bits(), kestlib::RoleCustomer.bits()}, "default"},
      {"two roles", "user=13800000009&pass=pw", kAdminCustomer,
       {kestlib::RoleAdmin.bits(), kestlib::RoleCustomer.bits()}, "default"},
      {"stored JPEG", "user=13800000007&pass=pw&app=kestx", kJpeg, {kestlib::RoleAdmin.bits()}, "jpeg"},
      {"stored GIF", "user=13800000008&pass=pw", kGif, {kestlib::RoleAdmin.bits()}, ""},
  };
  for (const auto& c : cases) {
    // Taken before the request, so the measured life can exceed 30 days only by the time the
    // request took.
    auto before = std::chrono::system_clock::now();
    Envelope e = call("POST", "/api/login", c.query);
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, "OK") << c.name;
    const bj::object& data = e.data.as_object();
    std::vector<std::string> keys;
    for (const auto& member : data) keys.emplace_back(member.key());
    // The parsed object keeps the order of the text, so this fixes the sorted order of the members
    // on the wire as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"avatar", "expire", "ident", "login", "name", "role", "token"}))
        << c.name;
    EXPECT_EQ(data.at("login"), c.login) << c.name;
    EXPECT_EQ(data.at("ident"), bj::value(identOf(c.login))) << c.name;
    EXPECT_EQ(roleIds(data.at("role")), c.roles) << c.name;
    std::string avatar(data.at("avatar").as_string());
    if (c.avatar == "default") {
      EXPECT_EQ(avatar, trov::defaultAvatarURI()) << c.name;
    } else if (c.avatar == "jpeg") {
      EXPECT_EQ(avatar, "data:image/jpeg;base64," + platform::encoding::base64Encode(kJpegBytes)) << c.name;
    } else {
      EXPECT_EQ(avatar, c.avatar) << c.name;
    }
    auto expire = std::chrono::milliseconds(data.at("expire").as_int64());
    auto life = std::chrono::duration_cast<std::chrono::seconds>(expire - before.time_since_epoch());
    // 30 days are 2592000 seconds; the five seconds of tolerance cover a slow request.
    EXPECT_NEAR(static_cast<double>(life.count()), 30 * 86400.0, 5) << c.name;
    // The token carries exactly the roles the reply names.
    std::string token(data.at("token").as_string());
    Checked got = check(token);
    ASSERT_EQ(got.code, 0) << c.name << ": " << got.mesg;
    // Roles sit above bit 39 and the login below, so OR joins them without overlap into the
    // caller's value.
    std::uint64_t bits = 0;
    for (auto id : c.roles) bits |= id;
    EXPECT_EQ(got.caller, bits | c.login) << c.name;
  }
  // Checked apart from the table, since only this account was planted with a name of interest.
  EXPECT_EQ(call("POST", "/api/login", "user=13800000001&pass=pw-admin").data.at("name"), "管理员甲");
}

// The account's name is returned in full, while the copy kept with the session is cut.
TEST_F(Login, TheReplyKeepsTheWholeNameAndTheSessionSixteenCharacters) {
  const std::string name = "一二三四五六七八九十甲乙丙丁戊己庚辛";  // 19 characters
  // Changed by SQL after the planting, so the login has to read the name from the table.
  trov::db->Exec("UPDATE client SET name=? WHERE login=?", name, kAdmin);
  Envelope e = call("POST", "/api/login", "user=13800000001&pass=pw-admin");
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.at("name"), bj::value(name));
  // The cut counts characters, not bytes: ten numerals and six more characters remain, 48 bytes in
  // UTF-8.
  EXPECT_EQ(check(std::string(e.data.at("token").as_string())).name, "一二三四五六七八九十甲乙丙丁戊己");
}

// A demonstration account gets the app "*" whatever it asks for, so even "bogus", a 500 for other
// accounts, is accepted.
TEST_F(Login, AppsOfTheSessionAndDemonstrationAccounts) {
  // Makes one of the ordinary accounts a demonstration account for this test.
  trov::cfg.DemoUsers = {kJpeg};
  struct Case {
    const char* name;
    std::string query;
    std::uint64_t login;
    std::string app;
  } cases[] = {
      {"no app", "user=13800000001&pass=pw-admin", kAdmin, ""},
      {"a client app", "user=13800000009&pass=pw&app=orbitdesk", kAdminCustomer, "orbitdesk"},
      {"demonstration account, no app", "user=13800000007&pass=pw", kJpeg, "*"},
      {"demonstration account, unknown app", "user=13800000007&pass=pw&app=bogus", kJpeg, "*"},
  };
  for (const auto& c : cases) {
    Envelope e = call("POST", "/api/login", c.query);
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    // Looks the session up by the id inside the token, since the reply does not name the app.
    std::uint64_t session = sessionOf(std::string(e.data.at("token").as_string()));
    auto rows = rowkit::FetchRows(trov::db->Query("SELECT app,login FROM tokens WHERE id=?", session));
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].Str("app"), c.app) << c.name;
    EXPECT_EQ(static_cast<std::uint64_t>(rows[0].Int("login")), c.login) << c.name;
  }
  // Two demonstration logins stay live side by side.
  std::string first = login(kJpeg, "pw"), second = login(kJpeg, "pw");
  // Without this, a cached entry could still vouch for the first token after the second login had
  // ended its session.
  expireCachedSessions();
  EXPECT_EQ(check(first).code, 0);
  EXPECT_EQ(check(second).code, 0);
}

// Using a code does not consume it; time does.
TEST_F(Login, AOneTimeCodeServesTwiceWithinItsLifeAndNotAfter) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call("POST", "/api/login", "user=13800000001&otp=012345").code, 200) << "use " << i;
  }
  // The cache's clock passes the code's 300 seconds; its removal pass takes it out.
  cacheClockAhead += 301000;
  // Removal runs on its own schedule, so the test polls. It must be seen before the clock is set
  // back, or the code would be within its life again.
  EXPECT_TRUE(eventually([] { return !trov::codeCache().Get("sms_code:13800000001"); }));
  // The offset outlives this test, so it is taken back before anything else uses the cache.
  cacheClockAhead -= 301000;
  Envelope late = call("POST", "/api/login", "user=13800000001&otp=012345");
  EXPECT_EQ(late.code, 403);
  EXPECT_EQ(late.mesg, "OTP验证码错误");
}

// The limit is ten: nine misses, a success, then one more miss.
TEST_F(Login, TenWrongCodesDropTheNumbersPendingCode) {
  for (int i = 0; i < trov::kCodeMisses - 1; ++i) {
    // Sends 100000 to 100008, none of which is the pending 012345.
    EXPECT_EQ(call("POST", "/api/login", fmt::format("user=13800000001&otp={}", 100000 + i)).code, 403);
  }
  // This success does not reset the count, since a single further miss is enough to drop the code.
  EXPECT_EQ(call("POST", "/api/login", "user=13800000001&otp=012345").code, 200) << "nine wrong codes leave it";
  // A text that is no number counts as a miss too.
  EXPECT_EQ(call("POST", "/api/login", "user=13800000001&otp=abc").code, 403);
  Envelope after = call("POST", "/api/login", "user=13800000001&otp=012345");
  EXPECT_EQ(after.code, 403) << "the tenth wrong code dropped it";
  EXPECT_EQ(after.mesg, "OTP验证码错误");
  // A new code starts a new count; the other number's code was never touched.
  trov::putOTP(kAdmin, "654321");
  EXPECT_EQ(call("POST", "/api/login", "user=13800000001&otp=654321").code, 200);
  // Misses are counted per number, so the other account can still use its code.
  EXPECT_EQ(call("POST", "/api/login", "user=13800000003&otp=222222&class=B").code, 200);
}

// Help is answered although the required `user` is absent, and it opens no session.
TEST_F(Login, HelpDescribesTheParameters) {
  Envelope e = call("GET", "/api/login?help");
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.at("for"), "获取访问令牌");
  std::vector<std::string> names;
  for (const auto& arg : e.data.at("arg").as_array()) names.emplace_back(arg.at("name").as_string());
  // The names come sorted, whatever order the route declares them in.
  EXPECT_EQ(names, (std::vector<std::string>{"app", "class", "help", "otp", "pass", "user"}));
  for (const auto& arg : e.data.at("arg").as_array()) {
    if (arg.at("name") == "class") {
      // This is the text the class checker returns when it is called without a value.
      EXPECT_EQ(arg.at("check"), "A或B");
      EXPECT_EQ(arg.at("default"), "A");
    }
  }
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens"), 0);
}

// Two logins for the same account and app race to replace one another's session: neither may fail,
// and exactly one may remain valid.
TEST_F(Login, TwoLoginsOfOneAccountAndAppAtOnceBothSucceedAndLeaveOneLiveSession) {
  // A race may not show in a single round, so it is tried 40 times.
  for (int round = 0; round < 40; ++round) {
    auto once = [] { return call("POST", "/api/login", "user=13800000001&pass=pw-admin&app=kestx"); };
    // The async policy forces a thread for each login; a deferred one would run inside get(), one
    // after the other, without a race.
    auto a = std::async(std::launch::async, once);
    auto b = std::async(std::launch::async, once);
    Envelope first = a.get(), second = b.get();
    ASSERT_EQ(first.code, 200) << "round " << round << ": " << first.body;
    ASSERT_EQ(second.code, 200) << "round " << round << ": " << second.body;
    // Only rows still valid now are counted, so sessions ended by earlier rounds may stay in the
    // table.
    ASSERT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM tokens WHERE login={} AND app='kestx' AND valid>{}", kAdmin,
                                    unixNow())),
              1)
        << "round " << round;
  }
}

}  // namespace
