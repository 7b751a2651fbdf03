// "/api/cfg/net/xfer" and "/api/b2s" on a real server on loopback over rows planted by SQL; the
// new owner's one-time code is filed as the SMS login files it.
#include "trov/networks/views_test_support.h"

#include "tests/fakes/peers.h"
#include "trov/access/apis.h"
#include "trov/conf.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace trov_test {
namespace {

// The login numbers double as owners in `net_assign`. The last four digits of the new owner, 1234,
// come back in the name of the account made for it.
constexpr std::uint64_t kCaller = 13800000001;
constexpr std::uint64_t kNewOwner = 13900001234;

class Transfer : public NetworkViews {
 protected:
  static void SetUpTestSuite() {
    // The SMS handler is served too, because the first test gets its code through "/api/sendsms"
    // instead of filing it directly.
    startService([](const restle::RouteTables& tables) {
      trov::initApiCfgNetXfer(tables);
      trov::initApiB2Sched(tables);
      trov::initApiSendSMS(tables);
    });
    sms_ = new trov::fakes::FakeSmsGateway;
  }
  static void TearDownTestSuite() {
    delete sms_;
    NetworkViews::TearDownTestSuite();
  }
  void SetUp() override {
    // The base empties the tables, sessions and accounts included, so it has to run before signIn
    // and the inserts below.
    NetworkViews::SetUp();
    t_ = signIn(kCaller, kestlib::RoleCustomer);
    trov::db->Exec("INSERT INTO scheduler (ident,type,status,host,http_port) VALUES ('03aa','B',1,'10.0.0.5',8080)");
    trov::db->Exec("INSERT INTO scheduler (ident,type,host,http_port) VALUES ('03bb','B','::1',8081)");
    // The caller owns two live networks, B:1 and B:2, and a deleted one, B:3 with valid 0. B:9
    // belongs to somebody else and A:x has owner 0. A transfer of everything therefore reports 2,
    // and the other three rows show what must not move.
    plantNetwork({.ident = "03aa", .name = "B:1", .owner = kCaller});
    plantNetwork({.ident = "03aa", .name = "B:2", .owner = kCaller});
    plantNetwork({.ident = "03aa", .name = "B:3", .valid = 0, .owner = kCaller});
    plantNetwork({.ident = "03aa", .name = "B:9", .owner = 13800000009});
    plantNetwork({.ident = "03bb", .name = "A:x"});
  }

  // Adds the caller's session token to the fields. A GET carries them in the query, other methods
  // in a form body.
  Envelope transfer(const std::vector<std::pair<std::string, std::string>>& fields, const std::string& method = "POST") {
    auto all = fields;
    all.emplace_back("t", t_);
    if (method == "GET") return call(method, "/api/cfg/net/xfer?" + form(all));
    return call(method, "/api/cfg/net/xfer", form(all));
  }
  // Network name to owner, of every row.
  static std::map<std::string, std::int64_t> owners() {
    std::map<std::string, std::int64_t> out;
    // There is no filter on `valid`, so deleted networks are listed as well and a test can see
    // that they kept their owner.
    for (const auto& row : rowkit::FetchRows(trov::db->Query("SELECT name,owner FROM net_assign"))) {
      out[row.Str("name")] = row.Int("owner");
    }
    return out;
  }
  static std::int64_t accounts(std::uint64_t login) {
    return countRows(fmt::format("SELECT COUNT(*) FROM client WHERE login={}", login));
  }

  std::string t_;
  static inline trov::fakes::FakeSmsGateway* sms_ = nullptr;
};

TEST_F(Transfer, TheNewOwnerProvesConsentWithTheCodeSentByText) {
  trov::cfg.MsgUrl = sms_->url();
  trov::cfg.MsgKey = "user:key";
  trov::cfg.MsgSign = "天网";
  ASSERT_EQ(call("POST", "/api/sendsms", form({{"mobile", std::to_string(kNewOwner)}})).code, 200);
  auto sent = sms_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].mobile, std::to_string(kNewOwner));
  std::string code;
  // Takes the first six digits in a row out of the text that the fake gateway received; the
  // handler's reply is not used for it.
  ASSERT_TRUE(RE2::PartialMatch(sent[0].message, "(\\d{6})", &code)) << sent[0].message;
  // Without a name the transfer takes the caller's live networks, B:1 and B:2. The repeat below
  // finds none left and reports 0, yet is not refused.
  Envelope moved = transfer({{"owner", std::to_string(kNewOwner)}, {"otp", code}});
  EXPECT_EQ(moved.mesg, "迁移了2个网络") << moved.body;
  // The code stays valid for further checks until it expires.
  EXPECT_EQ(transfer({{"owner", std::to_string(kNewOwner)}, {"otp", code}}).mesg, "迁移了0个网络");
}

TEST_F(Transfer, RefusesBeforeAnythingMoves) {
  trov::putOTP(kNewOwner, "123456");
  // A valid code, but filed for another number: the case that uses it shows that a code counts for
  // its own number alone.
  trov::putOTP(13900000000, "654321");
  const auto before = owners();
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    int code;
    std::string mesg;
  } cases[] = {
      {"GET", "GET", {{"owner", std::to_string(kNewOwner)}, {"otp", "123456"}}, 405, "method not allowed"},
      {"no owner", "POST", {{"otp", "123456"}}, 400, "调用参数错误"},
      {"owner not a number", "POST", {{"owner", "13900001234x"}, {"otp", "123456"}}, 400, "调用参数错误"},
      {"a type-A name", "POST", {{"owner", std::to_string(kNewOwner)}, {"otp", "123456"}, {"name", "A:x"}}, 400,
       "调用参数错误"},
      {"no code", "POST", {{"owner", std::to_string(kNewOwner)}}, 403, "OTP验证码错误"},
      {"a wrong code", "POST", {{"owner", std::to_string(kNewOwner)}, {"otp", "123457"}}, 403, "OTP验证码错误"},
      {"another number's code", "POST", {{"owner", std::to_string(kNewOwner)}, {"otp", "654321"}}, 403, "OTP验证码错误"},
  };
  // Few of these cases reach the code check with a missing or wrong code, which stays below the
  // kCodeMisses limit. More such POST cases could use up the code that the last line of this test
  // still needs.
  for (const auto& c : cases) {
    Envelope e = transfer(c.fields, c.method);
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
  }
  // No code is sent here, yet the reply complains about the name: the name is checked before the
  // code.
  EXPECT_EQ(transfer({{"owner", "1"}, {"name", "A:x"}}).data,
            bj::array({"网络标识需符合正则表达式 ^B:[0-9a-z_.-]{1,32}$"}));
  EXPECT_EQ(call("POST", "/api/cfg/net/xfer?t=junk&owner=1").code, 401);
  EXPECT_EQ(owners(), before);
  // A refused transfer makes no account for the new owner either.
  EXPECT_EQ(accounts(kNewOwner), 0);

  // A GET never looks at the code: ten wrong ones through GET leave it valid.
  for (int i = 0; i < trov::kCodeMisses; ++i) {
    EXPECT_EQ(transfer({{"owner", std::to_string(kNewOwner)}, {"otp", "1"}}, "GET").code, 405);
  }
  // Reporting 0 networks instead of a 403 proves that the code is still accepted after all the
  // refusals above.
  EXPECT_EQ(transfer({{"owner", std::to_string(kNewOwner)}, {"otp", "123456"}, {"name", "B:"}}).mesg, "迁移了0个网络");
}

TEST_F(Transfer, MovesOneOrAllLiveNetworksOfTheCallerAndMakesTheAccountOnce) {
  trov::putOTP(kNewOwner, "123456");
  const std::string owner = std::to_string(kNewOwner);
  Envelope one = transfer({{"owner", owner}, {"otp", "123456"}, {"name", "B:2"}});
  EXPECT_EQ(one.code, 200) << one.body;
  EXPECT_EQ(one.mesg, "迁移了1个网络");
  EXPECT_TRUE(one.data.is_null());
  // The transfer itself made this account, as the new owner had none. Its name ends in the last
  // four digits of 13900001234, and role, status and password stay at zero or empty.
  auto account = rowkit::FetchRows(trov::db->Query("SELECT * FROM client WHERE login=?", kNewOwner));
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].Str("name"), "手机用户1234");
  EXPECT_EQ(account[0].Str("ident").substr(0, 2), "ff");
  EXPECT_EQ(account[0].Str("ident").size(), 32u);
  EXPECT_EQ(account[0].Int("role"), 0);
  EXPECT_EQ(account[0].Int("status"), 0);
  EXPECT_EQ(account[0].Str("password"), "");

  // The order matters: B:2 has moved already, and the cases that name a network find nothing to
  // move. So B:1 is still there for the last case, which counts 1.
  struct Case {
    const char* name;
    std::string network;
    std::string mesg;
  } cases[] = {
      {"another user's network", "B:9", "迁移了0个网络"},
      {"a deleted network", "B:3", "迁移了0个网络"},
      {"a network already moved", "B:2", "迁移了0个网络"},
      {"a type-A name pattern", "B:x", "迁移了0个网络"},
      {"everything left", "", "迁移了1个网络"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields = {{"owner", owner}, {"otp", "123456"}};
    // An empty network leaves the field out altogether, which is how a transfer asks for
    // everything.
    if (!c.network.empty()) fields.emplace_back("name", c.network);
    EXPECT_EQ(transfer(fields).mesg, c.mesg) << c.name;
  }
  EXPECT_EQ(owners(), (std::map<std::string, std::int64_t>{
                          {"A:x", 0}, {"B:1", kNewOwner}, {"B:2", kNewOwner}, {"B:3", kCaller}, {"B:9", 13800000009}}));
  EXPECT_EQ(accounts(kNewOwner), 1) << "the account is made once";
  // The ident equals the one read after the first transfer, so the later ones reused the account
  // and did not replace it.
  EXPECT_EQ(account[0].Str("ident"), rowkit::FetchRows(trov::db->Query("SELECT ident FROM client WHERE login=?", kNewOwner))
                                         .at(0)
                                         .Str("ident"));

  // The new owner hands them back: both count, the deleted one stays.
  std::string back = signIn(kNewOwner, kestlib::RoleCustomer);
  // The code belongs to whoever receives the networks, which on the way back is the first caller.
  trov::putOTP(kCaller, "777777");
  // Sent with call() because transfer() would add the first caller's token, while here the new
  // owner must be the one signed in.
  Envelope returned = call("POST", "/api/cfg/net/xfer", form({{"t", back}, {"owner", std::to_string(kCaller)}, {"otp", "777777"}}));
  EXPECT_EQ(returned.mesg, "迁移了2个网络") << returned.body;
}

TEST_F(Transfer, ToOneselfCountsTheLiveNetworksAndAShortNumberNamesItsAccount) {
  trov::putOTP(kCaller, "111111");
  // The count is of networks matched, not of owners changed: both rows already had this owner and
  // are still reported.
  EXPECT_EQ(transfer({{"owner", std::to_string(kCaller)}, {"otp", "111111"}}).mesg, "迁移了2个网络");
  EXPECT_EQ(owners().at("B:1"), static_cast<std::int64_t>(kCaller));
  EXPECT_EQ(accounts(kCaller), 1);

  trov::putOTP(123, "222222");
  // 123 has fewer than four digits, so the account name takes the whole number. B:1 can still be
  // moved because the transfer to oneself left it with the caller.
  EXPECT_EQ(transfer({{"owner", "123"}, {"otp", "222222"}, {"name", "B:1"}}).mesg, "迁移了1个网络");
  EXPECT_EQ(rowkit::FetchRows(trov::db->Query("SELECT name FROM client WHERE login=123")).at(0).Str("name"), "手机用户123");
}

TEST_F(Transfer, LooksUpTheSchedulerOfALiveTypeBNetwork) {
  // The lookup takes the bare number: netid 100002 stands for the network "B:100002". Its
  // scheduler's host is "::1", which comes back in brackets to keep the address apart from the
  // port, as "[::1]:8081".
  plantNetwork({.ident = "03bb", .name = "B:100002"});
  plantNetwork({.ident = "03aa", .name = "B:100001"});
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int code;
    bj::value data;
    std::string mesg;
  } cases[] = {
      {"a live network on a disabled scheduler", "GET", "/api/b2s?netid=100001", 200, "10.0.0.5:8080", "OK"},
      {"an IPv6 host", "GET", "/api/b2s?netid=100002", 200, "[::1]:8081", "OK"},
      {"POST", "POST", "/api/b2s?netid=100002", 200, "[::1]:8081", "OK"},
      {"a deleted network", "GET", "/api/b2s?netid=3", 502, nullptr, "无效的网络ID"},
      {"an unknown network", "GET", "/api/b2s?netid=77", 502, nullptr, "无效的网络ID"},
      {"no netid", "GET", "/api/b2s", 400, bj::array({"missing 'netid'"}), "调用参数错误"},
      {"OPTIONS without netid", "OPTIONS", "/api/b2s", 400, bj::array({"missing 'netid'"}), "调用参数错误"},
      {"netid not a number", "GET", "/api/b2s?netid=x", 400, bj::array({"'x' is not an integer (arg:netid)"}),
       "调用参数错误"},
  };
  for (const auto& c : cases) {
    // An Origin is sent with each request so that the missing Access-Control-Allow-Origin means
    // something: a request from another site gets no permission to read the reply.
    Envelope e = call(c.method, c.target, {}, restle::testing::headers({{"Origin", "http://example.com"}}));
    EXPECT_EQ(e.code, c.code) << c.name << ": " << e.body;
    EXPECT_EQ(e.data, c.data) << c.name;
    EXPECT_EQ(e.mesg, c.mesg) << c.name;
    EXPECT_FALSE(e.headers.has("Access-Control-Allow-Origin")) << c.name;
  }
  // The same netid was answered with 200 in the loop. Clearing `valid` is enough to turn it into
  // 502, so the earlier answer is not reused and the row need not be deleted.
  trov::db->Exec("UPDATE net_assign SET valid=0 WHERE name='B:100001'");
  EXPECT_EQ(call("GET", "/api/b2s?netid=100001").code, 502);
}

}  // namespace
}  // namespace trov_test
