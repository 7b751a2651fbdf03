// "/api/register" over HTTP with real one-time codes, the fake avatar host and the database:
// new and refreshed accounts, WeChat handles, avatars, the event after the commit, and the
// destinations an avatar download refuses.
#include "trov/access/api_test_support.h"

#include "kestlib/pubsub.h"
#include "rowkit/rows.h"
#include "tests/fakes/peers.h"

#include <gtest/gtest.h>

namespace {

using namespace trov_test;
using Host = trov::fakes::FakeAvatarHost;

// This number has no account when a test starts, so a row under it shows that the request wrote
// one.
constexpr std::uint64_t kNew = 13700000001;
constexpr std::uint64_t kKnown = 13700000002;
constexpr std::uint64_t kDisabled = 13700000003;
constexpr std::uint64_t kDeveloper = 13700000004;
constexpr std::uint64_t kBound = 13700000005;

class Register : public AccessApis {
 protected:
  // The server and the avatar host are shared by all tests of the suite. The base comes first,
  // because the register API is added to the router of the server it starts.
  static void SetUpTestSuite() {
    AccessApis::SetUpTestSuite();
    trov::initApiRegister({&server_->router()});
    host_ = new Host;
    kestlib::StartEventBus();
  }
  static void TearDownTestSuite() {
    delete host_;
    AccessApis::TearDownTestSuite();
  }
  // Brings accounts, settings and codes back to a known state, since tests change trov::cfg and
  // the tables. The avatar host runs on loopback, so downloads from there are allowed by default
  // and a test that forbids them does so itself.
  void SetUp() override {
    AccessApis::SetUp();
    trov::db->Exec("DELETE FROM net_auth");
    trov::initAccounts({.cacheClock = cacheNow});
    trov::cfg.AvatarAllowLoopback = true;
    host_->clear();
    addAccount({.login = kKnown, .role = kestlib::RoleAdmin, .password = "pw", .name = "老王", .avatar = Host::jpeg()});
    addAccount({.login = kDisabled, .role = kestlib::RoleAdmin, .status = 1});
    addAccount({.login = kDeveloper, .role = kestlib::RoleDeveloper});
    // The old dates make a later change of "updated" visible, which a row created a moment ago
    // could not show. The openid "wx-bound" belongs to this account, so that another number can be
    // refused it.
    trov::db->Exec("UPDATE client SET updated='2020-01-01 00:00:00', openid=? WHERE login=?", "wx-bound", kDeveloper);
    trov::db->Exec("UPDATE client SET updated='2020-01-01 00:00:00' WHERE login=?", kKnown);
    for (std::uint64_t login : {kNew, kKnown, kDisabled, kDeveloper, kBound}) trov::putOTP(login, "123456");
  }

  // Sends a registration with the code that SetUp stored. Extra fields are appended, not
  // substituted, so a test that needs another code or none builds its own form.
  static Envelope registerAs(std::uint64_t mobile, std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> fields{{"mobile", std::to_string(mobile)}, {"otp", "123456"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return call("POST", "/api/register", form(fields));
  }

  // One account's row as the tests look at it; `found` false when there is none.
  struct Row {
    bool found = false;
    std::string name, ident, password, updated;
    std::int64_t role = -1, status = -1;
    std::optional<std::string> openid, avatar;
    bool empty() const { return !found; }
  };
  static Row account(std::uint64_t login) {
    Row r;
    // The targets follow the order of the selected columns, so the two lists have to change
    // together. openid and avatar are optional because NULL has to stay distinct from an empty
    // text, and the date is read as text so that tests can look at its first digits.
    r.found = rowkit::Scan(trov::db->QueryRow("SELECT name,ident,role,status,password,openid,avatar,"
                                              "CAST(updated AS CHAR) FROM client WHERE login=?",
                                              login),
                           r.name, r.ident, r.role, r.status, r.password, r.openid, r.avatar, r.updated);
    return r;
  }

  static inline Host* host_ = nullptr;
};

TEST_F(Register, ANewNumberBecomesACustomerAccount) {
  Envelope e = registerAs(kNew);
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.mesg, "OK");
  const bj::object& data = e.data.as_object();
  // The name ends in the last four digits of the number: 13700000001 gives "0001".
  EXPECT_EQ(data.at("name"), "手机用户0001");
  EXPECT_EQ(data.at("login").to_number<std::uint64_t>(), kNew);
  EXPECT_EQ(data.at("avatar"), trov::defaultAvatarURI().c_str());
  // The id is the single bit 2^46, far above the 11 digits of the login. This is why the caller
  // below can be compared as login and role joined by "|".
  EXPECT_EQ(data.at("role"), bj::parse(R"([{"id": 70368744177664, "name": "客户"}])"));
  EXPECT_FALSE(data.contains("ident"));
  // "expire" is in milliseconds while unixNow counts seconds, hence the factor.
  EXPECT_GT(data.at("expire").to_number<std::int64_t>(), unixNow() * 1000);
  Checked token = check(std::string(data.at("token").as_string()));
  EXPECT_EQ(token.caller, kNew | kestlib::RoleCustomer.bits());

  Row row = account(kNew);
  // The customer role is given to the token but not stored: the row keeps 0.
  EXPECT_EQ(row.role, 0);
  EXPECT_EQ(row.status, 0);
  EXPECT_EQ(row.password, "");
  EXPECT_EQ(row.name, "手机用户0001");
  EXPECT_TRUE(row.ident.starts_with("ff") && row.ident.size() == 32) << row.ident;
  // The column stays NULL. The avatar in the answer above is the default filled in for the reply.
  EXPECT_TRUE(!row.avatar);
}

TEST_F(Register, AnExistingAccountKeepsNameRoleAndIdentAndIsMarkedChanged) {
  // A grant with an old date is added for this account, so that the registration can be seen to
  // move it.
  trov::db->Exec("INSERT INTO net_auth (ident,spec,updated) VALUES (?,?,'2020-01-01 00:00:00')", identOf(kKnown), "%");
  // The subscription has to be in place before the request, or the event could pass before anyone
  // listens.
  auto queue = std::make_shared<kestlib::Receiver>(4);
  kestlib::Subscribe("net_auth:" + identOf(kKnown), queue);
  Envelope e = registerAs(kKnown, {{"name", "新名字"}});
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.at("name"), "老王");
  EXPECT_EQ(e.data.at("avatar"), trov::defaultAvatarURI().c_str()) << "no avatar asked: the default, even though one is stored";
  Checked token = check(std::string(e.data.at("token").as_string()));
  // The stored role is administrator, yet registering proves only that the caller holds the phone,
  // so the token must not carry that role.
  EXPECT_EQ(token.caller, kKnown | kestlib::RoleCustomer.bits()) << "the customer role only";

  Row row = account(kKnown);
  EXPECT_EQ(row.name, "老王");
  EXPECT_EQ(row.role, static_cast<std::int64_t>(kestlib::RoleAdmin.bits()));
  EXPECT_EQ(row.ident, identOf(kKnown));
  EXPECT_FALSE(row.updated.starts_with("2020")) << row.updated;
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM net_auth WHERE updated > '2021-01-01'"), 1) << "the grant's updated moved";

  // The event may arrive after the answer, so the test waits up to 10 seconds. It unsubscribes
  // before the ASSERT, which leaves the function on failure and would otherwise skip the clean-up.
  auto event = queue->Receive(std::chrono::seconds(10));
  kestlib::Unsubscribe("net_auth:" + identOf(kKnown), queue);
  ASSERT_TRUE(event) << "a subscriber hears of the account";
  EXPECT_EQ(event->Chan, "net_auth:" + identOf(kKnown));
}

TEST_F(Register, RefusalsWriteNothing) {
  trov::cfg.DevAuth = "dev-777";
  // Two handles that exist but must not serve: one leads to an empty openid, the other to the one
  // already held by kDeveloper.
  trov::codeCache().Set("openid:0000abcd", std::string(""), trov::kCodeLife);
  trov::codeCache().Set("openid:0000beef", std::string("wx-bound"), trov::kCodeLife);
  struct Case {
    const char* name;
    std::uint64_t mobile;
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
    std::string mesg;  // empty: not compared
  } cases[] = {
      {"disabled", kDisabled, {{"otp", "123456"}}, 403, "用户无授权"},
      {"wrong code", kNew, {{"otp", "654321"}}, 403, "验证码错误"},
      {"development code", kDeveloper, {{"otp", "dev-777"}}, 403, "验证码错误"},
      {"no code", kNew, {}, 400, "调用参数错误"},
      {"unknown handle", kNew, {{"otp", "123456"}, {"openid", "12345678"}}, 400, "'openid'的值非法"},
      {"empty handle value", kNew, {{"otp", "123456"}, {"openid", "0000abcd"}}, 400, "'openid'的值非法"},
      {"openid bound elsewhere", kNew, {{"otp", "123456"}, {"openid", "0000beef"}}, 500, ""},
      {"avatar host fails", kNew, {{"otp", "123456"}, {"avatar", "http://127.0.0.1:1/a.png"}}, 500, ""},
  };
  for (const auto& c : cases) {
    // The form starts with the number alone and takes the code from the case, so that "no code"
    // really sends none.
    std::vector<std::pair<std::string, std::string>> fields{{"mobile", std::to_string(c.mobile)}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    Envelope e = call("POST", "/api/register", form(fields));
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
    // Checked after every case, so the first one to leave an account behind is the one named.
    EXPECT_TRUE(account(kNew).empty()) << c.name << ": no account made";
  }
  EXPECT_EQ(account(kDisabled).status, 1);
  // A refusal must not leave a session either, even when it comes late, as with the failing avatar
  // download.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens"), 0);
}

TEST_F(Register, AHandleBindsTheOpenidAndEnablesTheAccount) {
  // The client sends only the short handle; the openid it stands for is kept on the server under
  // the key "openid:" and the handle.
  trov::codeCache().Set("openid:0a1b2c3d", std::string("wx-new-user"), trov::kCodeLife);
  Envelope e = registerAs(kBound, {{"openid", "0a1b2c3d"}});
  ASSERT_EQ(e.code, 200) << e.body;
  Row row = account(kBound);
  EXPECT_EQ(row.openid.value_or(""), "wx-new-user");
  EXPECT_EQ(row.status, 0);
  EXPECT_EQ(registerAs(kBound, {{"openid", "0a1b2c3d"}}).code, 200) << "a handle serves again within its life";
}

TEST_F(Register, AvatarsAreStoredAsDownloaded) {
  // What is stored and what is replied are compared apart. The body of a 404 page is kept byte for
  // byte as the avatar, but the reply then carries an empty text. Ten redirects still succeed; the
  // next test shows that eleven do not.
  struct Case {
    const char* name;
    std::string path;
    std::string stored;
    std::string replied;
  } cases[] = {
      {"png", "/a.png", Host::png(), trov::encodeAvatar(Host::png())},
      {"png after ten redirects", "/hop/10", Host::png(), trov::encodeAvatar(Host::png())},
      {"404 page", "/missing", "<html><body>Not Found</body></html>", ""},
  };
  std::uint64_t mobile = 13700000100;
  for (const auto& c : cases) {
    // A number of its own for each case makes every request create a new account, so no avatar
    // from an earlier case can be mistaken for the expected one. SetUp knows nothing of these
    // numbers, so their codes are added here.
    ++mobile;
    trov::putOTP(mobile, "123456");
    Envelope e = registerAs(mobile, {{"avatar", host_->url(c.path)}});
    ASSERT_EQ(e.code, 200) << c.name << ": " << e.body;
    EXPECT_EQ(e.data.at("avatar"), c.replied.c_str()) << c.name;
    EXPECT_EQ(account(mobile).avatar.value_or(""), c.stored) << c.name;
  }
}

TEST_F(Register, AvatarDownloadsRefuseWhatTheyMustNotReach) {
  // hostUntouched marks the cases that must be refused before any connection is made. In the
  // redirect and size cases the host is asked at least once, so only the outcome is checked.
  struct Case {
    const char* name;
    std::string url;
    bool loopback;
    bool hostUntouched;
  } cases[] = {
      {"loopback without the setting", host_->url("/a.png"), false, true},
      {"a hop to the metadata address", host_->url("/metadata"), true, false},
      {"eleven redirects", host_->url("/hop/11"), true, false},
      {"ftp", "ftp://127.0.0.1/a.png", true, true},
      {"a redirect to ftp", host_->url("/ftp"), true, false},
      {"70,000 bytes", host_->url("/big"), true, false},
  };
  for (const auto& c : cases) {
    trov::cfg.AvatarAllowLoopback = c.loopback;
    // Cleared for each case, so that the number of calls counts this download alone.
    host_->clear();
    Envelope e = registerAs(kNew, {{"avatar", c.url}});
    EXPECT_EQ(e.code, 500) << c.name << ": " << e.body;
    // The same number can serve all the cases only because none of them may create the account.
    EXPECT_TRUE(account(kNew).empty()) << c.name << ": nothing written";
    if (c.hostUntouched) {
      EXPECT_EQ(host_->calls(), 0u) << c.name;
    }
  }
}

TEST_F(Register, AnUnknownAppIsRefusedBeforeTheAccountIsWritten) {
  Envelope e = registerAs(kNew, {{"app", "bogus"}});
  EXPECT_EQ(e.code, 500);
  EXPECT_EQ(e.mesg, "unknown app 'bogus'");
  // The name of the app is found wrong when the token is made, and by then no account may have
  // been stored.
  EXPECT_TRUE(account(kNew).empty()) << "no account without its token";
}

TEST_F(Register, AShortNumberIsNamedByTheWholeText) {
  // This number is not among those SetUp prepares. With fewer than four digits it has no last four
  // to take, so the name uses all of it.
  trov::putOTP(42, "123456");
  Envelope e = registerAs(42);
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(e.data.at("name"), "手机用户42");
}

}  // namespace
