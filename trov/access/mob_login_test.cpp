// "/api/login/mob" over HTTP against the fake verification service: the signed request, the
// decrypted answer, accounts made for new numbers and the refusals.
#include "trov/access/api_test_support.h"
#include "trov/access/mobtech.h"

#include "platform/encoding/hex.h"
#include "tests/fakes/peers.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace trov_test;
using Mob = trov::fakes::FakeMobTech;

constexpr std::uint64_t kStaff = 13400000001;
constexpr std::uint64_t kNoRole = 13400000002;
constexpr std::uint64_t kDisabled = 13400000003;
// Gets no account in `SetUp`, so the tests can tell whether a login created one.
constexpr std::uint64_t kNew = 13400000009;
const std::string kSecret = "s3cret-of-the-app";
// Eight raw bytes, given with their length. The fake service takes them as they are, while the
// setting holds them as hex, so `SetUp` encodes them.
const std::string kIV("\x12\x34\x56\x78\x90\xab\xcd\xef", 8);

// Fixture with one fake verification service for the whole suite; settings and accounts are set up
// again before each test.
class MobLogin : public AccessApis {
 protected:
  static void SetUpTestSuite() {
    AccessApis::SetUpTestSuite();
    // The route is added to the router of `server_`, so the base set-up has to come first.
    // Tear-down runs in the reverse order.
    trov::initApiMobLogin({&server_->router()});
    mob_ = new Mob("app-key-1", kSecret, kIV);
  }
  static void TearDownTestSuite() {
    delete mob_;
    AccessApis::TearDownTestSuite();
  }
  void SetUp() override {
    AccessApis::SetUp();
    mob_->clear();
    // `cfg` is shared by all tests and some of them change it, so the values that match the fake
    // are written again each time.
    trov::cfg.MobAppKey = "app-key-1";
    trov::cfg.MobSecret = kSecret;
    trov::cfg.MobUrl = mob_->url();
    trov::cfg.MobIV = platform::encoding::hexEncode(kIV);
    addAccount({.login = kStaff, .role = kestlib::RoleOperator, .name = "运维甲"});
    addAccount({.login = kNoRole, .role = kestlib::Role(0)});
    addAccount({.login = kDisabled, .role = kestlib::RoleAdmin, .status = 1});
  }

  // Sets the phone the fake will answer with, then logs in. `extra` is appended to the body, so
  // "&operator=cmcc" sends a second `operator` beside CMCC.
  static Envelope loginAs(std::uint64_t phone, const std::string& extra = "", Mob::Mode mode = Mob::Mode::Valid) {
    mob_->answer(mode, std::to_string(phone));
    return call("POST", "/api/login/mob", "token=tok&opToken=op&operator=CMCC" + extra);
  }

  static inline Mob* mob_ = nullptr;
};

TEST_F(MobLogin, SignsTheValuesAsTheyStand) {
  mob_->answer(Mob::Mode::Valid, std::to_string(kStaff));
  // The values contain "&" and "=", the characters that also join the signed text. The signature
  // has to cover them unescaped, though the form sent to the server encodes them.
  Envelope e = call("POST", "/api/login/mob", form({{"token", "t&k=1"}, {"opToken", "a&b=c"}}));
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_EQ(mob_->badSigns(), 0u);
  auto sent = mob_->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_FALSE(sent[0].headers.has("Content-Type"));
  EXPECT_TRUE(sent[0].body.ends_with("}\n")) << sent[0].body;
  bj::object fields = bj::parse(sent[0].body).as_object();
  std::vector<std::string> keys;
  for (const auto& f : fields) keys.emplace_back(f.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"appkey", "opToken", "operator", "sign", "timestamp", "token"}));
  EXPECT_EQ(fields.at("operator"), "") << "an absent operator is signed empty";
  EXPECT_EQ(fields.at("opToken"), "a&b=c");
  std::map<std::string, std::string> signedFields;
  for (const auto& f : fields) {
    // The signature can't cover itself, so it is left out before the digest is computed again from
    // the other five fields.
    if (f.key() != "sign") signedFields[std::string(f.key())] = std::string(f.value().as_string());
  }
  EXPECT_EQ(fields.at("sign"), trov::mobSign(signedFields, kSecret).c_str());
}

TEST_F(MobLogin, SignMatchesAHandComputedDigest) {
  // md5("a=1&b=2" + "key") computed independently.
  EXPECT_EQ(trov::mobSign({{"b", "2"}, {"a", "1"}}, "key"), "1c123a5dc12e90deeaa1cd94681f0d88");
}

// Class A, the default, needs an enabled account with a role. Class B adds the customer role to
// the token, so an account with role 0 gets in as a customer and staff keep their own role beside
// it.
TEST_F(MobLogin, AccountsByClass) {
  struct Case {
    const char* name;
    std::uint64_t phone;
    std::string extra;
    int code;
    std::string mesg;
    std::uint64_t roles;  // of the token, when 200
  } cases[] = {
      {"staff as A", kStaff, "", 200, "OK", kestlib::RoleOperator.bits()},
      {"staff as B", kStaff, "&class=B", 200, "OK", (kestlib::RoleOperator | kestlib::RoleCustomer).bits()},
      {"role 0 as A", kNoRole, "&class=A", 403, "用户无授权", 0},
      {"role 0 as B", kNoRole, "&class=B", 200, "OK", kestlib::RoleCustomer.bits()},
      {"unknown as A", kNew, "", 404, "用户未注册", 0},
      {"disabled as A", kDisabled, "", 404, "用户未注册", 0},
      {"disabled as B", kDisabled, "&class=B", 500, "", 0},
      {"operator in lower case", kStaff, "&operator=cmcc", 400, "调用参数错误", 0},
      {"class C", kStaff, "&class=C", 400, "调用参数错误", 0},
  };
  for (const auto& c : cases) {
    Envelope e = loginAs(c.phone, c.extra);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    // An empty `mesg` in a case means that only the code is checked.
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
    if (c.code == 200) {
      Checked token = check(std::string(e.data.at("token").as_string()));
      // The token's caller value is the phone number ORed with the role bits.
      EXPECT_EQ(token.caller, c.phone | c.roles) << c.name;
      EXPECT_EQ(e.data.at("login").to_number<std::uint64_t>(), c.phone) << c.name;
      EXPECT_FALSE(e.data.as_object().contains("avatar")) << c.name;
    }
  }
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM client WHERE login=13400000009"), 0) << "class A makes no account";
}

TEST_F(MobLogin, ACustomerLoginOfANewNumberCreatesItsAccount) {
  Envelope e = loginAs(kNew, "&class=B");
  ASSERT_EQ(e.code, 200) << e.body;
  // The default name ends in the last four digits of the number: 13400000009 gives 0009.
  EXPECT_EQ(e.data.at("name"), "手机用户0009");
  std::string ident, name;
  // Starting at -1 shows that the zeros checked below were read from the row.
  std::int64_t role = -1, status = -1;
  ASSERT_TRUE(rowkit::Scan(trov::db->QueryRow("SELECT ident,name,role,status FROM client WHERE login=?", kNew), ident,
                           name, role, status));
  EXPECT_EQ(e.data.at("ident"), ident.c_str());
  // The customer role in the reply comes from the class B login; the stored account keeps role 0.
  EXPECT_EQ(role, 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(e.data.at("role"), bj::parse(R"([{"id": 70368744177664, "name": "客户"}])"));
}

TEST_F(MobLogin, TwoFirstLoginsAtOnceMakeOneAccount) {
  mob_->answer(Mob::Mode::Valid, std::to_string(kNew));
  auto one = [] { return call("POST", "/api/login/mob", "token=t&opToken=o&operator=CUCC&class=B"); };
  // Rounds: after the first, the two inserts meet the index entry that the deleted account left,
  // where they can deadlock.
  for (int round = 0; round < 20; ++round) {
    // Each round starts without the account, so both requests find the number new.
    trov::db->Exec("DELETE FROM client WHERE login=?", kNew);
    // `std::launch::async` runs each request on its own thread; with the default policy they could
    // run one after the other.
    auto a = std::async(std::launch::async, one);
    auto b = std::async(std::launch::async, one);
    Envelope ea = a.get(), eb = b.get();
    EXPECT_EQ(ea.code, 200) << ea.body;
    EXPECT_EQ(eb.code, 200) << eb.body;
    // Both replies name the same account, so the request that loses the race must answer with the
    // row the other one made.
    EXPECT_EQ(ea.data.at("ident"), eb.data.at("ident"));
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM client WHERE login=13400000009"), 1);
  }
}

// One leading "+" and leading zeros are accepted, and a zero does not mean octal. A second sign,
// hex and an empty text are refused.
TEST_F(MobLogin, ThePhoneIsASignedDecimal) {
  struct Case {
    const char* phone;  // as the service writes it
    int code;
    std::uint64_t login;  // of the reply, when 200
  } cases[] = {
      {"+13811110002", 200, 13811110002},
      {"13811110002", 200, 13811110002},
      {"013811110002", 200, 13811110002},
      {"+-13811110002", 403, 0},
      {"++13811110002", 403, 0},
      {"0x33747D352", 403, 0},
      {"", 403, 0},
  };
  for (const auto& c : cases) {
    // Set directly because `loginAs` takes a number and could not pass on the exact spelling.
    mob_->answer(Mob::Mode::Valid, c.phone);
    Envelope e = call("POST", "/api/login/mob", "token=tok&opToken=op&operator=CMCC&class=B");
    EXPECT_EQ(e.code, c.code) << '"' << c.phone << "\": " << e.body;
    // After a wrong code the data may have another form, so the reads below are skipped.
    if (e.code != c.code) continue;
    if (c.code == 200) {
      EXPECT_EQ(e.data.at("login").to_number<std::uint64_t>(), c.login) << c.phone;
      EXPECT_EQ(check(std::string(e.data.at("token").as_string())).caller, c.login | kestlib::RoleCustomer.bits()) << c.phone;
    } else {
      ASSERT_TRUE(e.data.is_string()) << c.phone;
      EXPECT_NE(std::string(e.data.as_string()).find(fmt::format("invalid phone '{}'", c.phone)), std::string::npos)
          << c.phone << ": " << e.data;
    }
  }
  // The three accepted spellings all lead to the same login, so they share one row.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM client WHERE login=13811110002"), 1) << "one account for the number";
}

// All the failures share one code and message; the cause is told only by the text in the data.
TEST_F(MobLogin, EveryFailureOfTheServiceIs403) {
  struct Case {
    const char* name;
    Mob::Mode mode;
    std::string inData;  // a part of the failure's text
  } cases[] = {
      {"not valid", Mob::Mode::NotValid, "\"isValid\": 0"},
      {"status", Mob::Mode::Status, "4001/token expired"},
      {"bad Base64", Mob::Mode::BadBase64, "Base64"},
      {"bad length", Mob::Mode::BadLength, "8-byte blocks"},
      {"bad padding", Mob::Mode::BadPadding, "padding"},
      {"not JSON", Mob::Mode::NotJson, "decoding"},
      {"HTTP 500", Mob::Mode::Http500, "500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // A new number with class B would get an account if the failure were missed, which the row
    // counts at the end would show.
    Envelope e = loginAs(kNew, "&class=B", c.mode);
    EXPECT_EQ(e.code, 403) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, "袤博认证失败") << c.name;
    ASSERT_TRUE(e.data.is_string()) << c.name;
    EXPECT_NE(std::string(e.data.as_string()).find(c.inData), std::string::npos) << c.name << ": " << e.data;
  }
  // The fake still checks with `kSecret`, so the request now carries a signature it counts as bad.
  trov::cfg.MobSecret = "another-secret";
  Envelope wrongSecret = loginAs(kNew, "&class=B");
  EXPECT_EQ(wrongSecret.code, 403);
  EXPECT_EQ(mob_->badSigns(), 1u);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM client WHERE login=13400000009"), 0) << "nothing written";
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens"), 0);
}

TEST_F(MobLogin, UnsetSettingsAnswer503WithoutACall) {
  // Clears one setting at a time and puts it back, so each is shown to be required on its own.
  for (std::string* setting : {&trov::cfg.MobUrl, &trov::cfg.MobIV}) {
    std::string kept = *setting;
    setting->clear();
    Envelope e = loginAs(kStaff);
    EXPECT_EQ(e.code, 503);
    EXPECT_EQ(e.mesg, "服务未配置");
    *setting = kept;
  }
  // The 503 has to come before any request goes out.
  EXPECT_TRUE(mob_->requests().empty());
}

TEST_F(MobLogin, ADemoUserGetsASessionOfEveryApp) {
  trov::cfg.DemoUsers = {kStaff};
  ASSERT_EQ(loginAs(kStaff, "&app=kestx").code, 200);
  // The login asks for the app "kestx", but for a user listed in `DemoUsers` the session is stored
  // under "*".
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM tokens WHERE app='*'"), 1);
}

}  // namespace
