// "/api/login/wx" over HTTP against the fake WeChat API: bound accounts log in, a user without
// one gets a handle that "/api/register" takes, and failures leave no secret in the log.
#include "trov/access/api_test_support.h"

#include "logra/test_helpers.h"
#include "tests/fakes/peers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

using namespace trov_test;
using WeChat = trov::fakes::FakeWeChat;

// Below 2^40, so these numbers leave the role bits of a token's caller value free.
constexpr std::uint64_t kBound = 13300000001;
constexpr std::uint64_t kDisabled = 13300000002;
constexpr std::uint64_t kNew = 13300000003;

// Fixture with a fake WeChat API and a fake avatar host shared by the suite, and with accounts,
// openids and configuration set again for each test.
class WxLogin : public AccessApis {
 protected:
  static void SetUpTestSuite() {
    AccessApis::SetUpTestSuite();
    trov::initApiWxLogin({&server_->router()});
    trov::initApiRegister({&server_->router()});
    wechat_ = new WeChat("wx-app-1", "wx-secret-1");
    avatars_ = new trov::fakes::FakeAvatarHost;
  }
  static void TearDownTestSuite() {
    // The fakes belong to the suite and are deleted here, before the base class takes down its own
    // part.
    delete wechat_;
    delete avatars_;
    AccessApis::TearDownTestSuite();
  }
  void SetUp() override {
    AccessApis::SetUp();
    wechat_->clear();
    trov::initAccounts({.cacheClock = cacheNow});
    // Set for each test because some tests below point the URL elsewhere or clear it.
    trov::cfg.WxUrl = wechat_->url();
    // The second app is known but has an empty secret, which must be refused like an unknown app.
    trov::cfg.WxOAuth = {{"wx-app-1", "wx-secret-1"}, {"wx-app-empty", ""}};
    trov::cfg.AvatarAllowLoopback = true;
    addAccount({.login = kBound, .role = kestlib::RoleManager, .name = "经理"});
    addAccount({.login = kDisabled, .role = kestlib::RoleManager, .status = 1});
    // The openid is what ties an account to a WeChat user; it is written directly, so these two
    // are bound without going through registration.
    trov::db->Exec("UPDATE client SET openid='wx-bound' WHERE login=?", kBound);
    trov::db->Exec("UPDATE client SET openid='wx-disabled' WHERE login=?", kDisabled);
    wechat_->addUser("code-bound", {"wx-bound", "老用户", ""});
    wechat_->addUser("code-disabled", {"wx-disabled", "停用", ""});
    // No account has the openid wx-new, so this user can only log in after registering.
    wechat_->addUser("code-new", {"wx-new", "新微信用户", avatars_->url("/a.png")});
  }

  // The code and appid are form-encoded here, but extra is appended as it is and must begin with
  // "&".
  static Envelope loginWith(const std::string& code, const std::string& extra = "", const std::string& appid = "wx-app-1") {
    return call("GET", "/api/login/wx?" + form({{"code", code}, {"appid", appid}}) + extra);
  }

  static inline WeChat* wechat_ = nullptr;
  static inline trov::fakes::FakeAvatarHost* avatars_ = nullptr;
};

// Follows a login from the code to the session token, and checks that the exchange comes before
// the profile request.
TEST_F(WxLogin, ABoundAccountLogsIn) {
  Envelope e = loginWith("code-bound", "&class=B");
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.at("ident"), identOf(kBound).c_str());
  EXPECT_EQ(e.data.at("name"), "经理");
  Checked token = check(std::string(e.data.at("token").as_string()));
  // The caller value joins the login number and the role bits. The account was created as a
  // manager only, yet the token of this login holds the customer role too.
  EXPECT_EQ(token.caller, kBound | (kestlib::RoleManager | kestlib::RoleCustomer).bits());
  auto sent = wechat_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/sns/oauth2/access_token");
  EXPECT_EQ(sent[0].arg("grant_type"), "authorization_code");
  EXPECT_EQ(sent[1].path, "/sns/userinfo");
  // The openid sent is the one the exchange returned, not a value from the login request.
  EXPECT_EQ(sent[1].arg("openid"), "wx-bound");
}

// The first login answers 424 with a handle of eight hex digits. Registration takes that handle in
// its openid field, so the real openid is not what the client passes back.
TEST_F(WxLogin, AUserWithoutAccountRegistersWithTheHandle) {
  Envelope first = loginWith("code-new");
  ASSERT_EQ(first.code, 424) << first.body;
  EXPECT_EQ(first.mesg, "用户未注册");
  EXPECT_EQ(first.data.at("name"), "新微信用户");
  EXPECT_EQ(first.data.at("avatar"), avatars_->url("/a.png").c_str());
  std::string handle(first.data.at("oauth").as_string());
  EXPECT_TRUE(RE2::FullMatch(handle, "[0-9a-f]{8}")) << handle;

  // Stores the one-time code directly, so that the registration below can present it.
  trov::putOTP(kNew, "246810");
  Envelope registered = call("POST", "/api/register",
                             form({{"mobile", std::to_string(kNew)}, {"otp", "246810"}, {"openid", handle},
                                   {"avatar", avatars_->url("/a.png")}}));
  ASSERT_EQ(registered.code, 200) << registered.body;
  // Registration was given a URL but answers with the encoded picture, so the image was fetched
  // from the fake host.
  EXPECT_EQ(registered.data.at("avatar"), trov::encodeAvatar(trov::fakes::FakeAvatarHost::png()).c_str());

  // The same WeChat user now logs in, which shows that registration bound the openid behind the
  // handle to the new account.
  Envelope again = loginWith("code-new", "&class=B");
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(again.data.at("login").to_number<std::uint64_t>(), kNew);
}

// A blank must go out as "+" and a real plus as "%2B"; left bare, the plus would arrive as a
// blank. The second request repeats this with values taken from the first answer.
TEST_F(WxLogin, QueryValuesAreFormEncoded) {
  wechat_->addUser("code with blank+plus", {"wx open", "空格用户", ""});
  Envelope e = loginWith("code with blank+plus");
  // No account has this openid, so 424 is expected; it also shows that both requests succeeded.
  EXPECT_EQ(e.code, 424) << e.body;
  auto sent = wechat_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rawQuery, "appid=wx-app-1&code=code+with+blank%2Bplus&grant_type=authorization_code&secret=wx-secret-1");
  EXPECT_EQ(sent[1].rawQuery, "access_token=at-code+with+blank%2Bplus&openid=wx+open");
}

// The account has status 1 and a matching openid, yet the answer is the one for an unregistered
// user.
TEST_F(WxLogin, ADisabledBoundAccountIsLikeNone) {
  Envelope e = loginWith("code-disabled", "&class=B");
  EXPECT_EQ(e.code, 424) << e.body;
}

// The number of calls shows where each case stops: 0 before any request, 1 after a failed
// exchange, 2 after a failed profile query.
TEST_F(WxLogin, RefusalsAnswer502AndLogNoSecret) {
  // Created before the loop, so it gathers the log of all four cases for the checks at the end.
  logra_test::CapturedRecords captured;
  struct Case {
    const char* name;
    std::string appid;
    int exchangeErr, userInfoErr;
    std::size_t calls;
  } cases[] = {
      {"unknown AppID", "wx-app-2", 0, 0, 0},
      {"AppID without secret", "wx-app-empty", 0, 0, 0},
      {"code exchange errcode", "wx-app-1", 40029, 0, 1},
      {"profile errcode", "wx-app-1", 0, 42001, 2},
  };
  for (const auto& c : cases) {
    // Forgets the requests of the previous case, so that the count below is for this one alone.
    wechat_->clear();
    wechat_->failExchange(c.exchangeErr);
    wechat_->failUserInfo(c.userInfoErr);
    Envelope e = loginWith("code-bound", "", c.appid);
    EXPECT_EQ(e.code, 502) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, "微信认证失败") << c.name;
    EXPECT_EQ(wechat_->requests().size(), c.calls) << c.name;
  }
  std::string logged;
  for (const auto& item : captured.items()) logged += logra_test::body(item);
  // These two checks come first: with nothing logged, the search for secrets below would pass
  // without proving anything.
  EXPECT_NE(logged.find("WxOAuth("), std::string::npos) << logged;
  EXPECT_NE(logged.find("40029"), std::string::npos) << logged;
  // The last text is the access token the fake makes from the code, which is in play only once the
  // exchange has succeeded.
  for (const char* secret : {"code-bound", "wx-secret-1", "at-code-bound"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in " << logged;
  }
}

// Nothing is expected to listen on port 1, so the connection fails and counts as a failed login,
// 502. An empty URL is a missing setting and gets 503 with its own message.
TEST_F(WxLogin, UnreachableWeChatIs502AndUnsetIs503) {
  trov::cfg.WxUrl = "http://127.0.0.1:1";
  EXPECT_EQ(loginWith("code-bound").code, 502);
  trov::cfg.WxUrl.clear();
  Envelope e = loginWith("code-bound");
  EXPECT_EQ(e.code, 503);
  EXPECT_EQ(e.mesg, "服务未配置");
}

// The request names one app, but the session of a demo user is stored under "*".
TEST_F(WxLogin, ADemoUserGetsASessionOfEveryApp) {
  trov::cfg.DemoUsers = {kBound};
  ASSERT_EQ(loginWith("code-bound", "&app=kestx").code, 200);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens WHERE app='*'"), 1);
}

}  // namespace
