// "/api/sendsms" over HTTP against the fake SMS gateway: the form it posts, the send mark that
// allows one send per number, and the failures that keep the mark and store no code.
#include "trov/access/api_test_support.h"
#include "trov/access/sms.h"

#include "platform/encoding/base64.h"
#include "tests/fakes/peers.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <future>

namespace {

using namespace trov_test;
using Gateway = trov::fakes::FakeSmsGateway;

// One fake gateway serves the whole suite, while the marks, the codes, the gateway's mode and the
// settings are put back before each test.
class SendSMS : public AccessApis {
 protected:
  static void SetUpTestSuite() {
    AccessApis::SetUpTestSuite();
    // The base set-up must run first, because the route is added to the router of server_.
    trov::initApiSendSMS({&server_->router()});
    gateway_ = new Gateway;
  }
  static void TearDownTestSuite() {
    delete gateway_;
    AccessApis::TearDownTestSuite();
  }
  void SetUp() override {
    AccessApis::SetUp();
    trov::initAccounts({.cacheClock = cacheNow});  // no marks or codes of earlier tests
    // Tests switch the mode and count calls, so both start afresh; otherwise a count such as
    // calls() == 1 would include earlier tests.
    gateway_->answer(Gateway::Mode::Sent);
    gateway_->clear();
    trov::cfg.MsgUrl = gateway_->url();
    // Basic credentials split at the first colon only, so the further colons must reach the
    // gateway unchanged.
    trov::cfg.MsgKey = "user:key:with:colons";
    trov::cfg.MsgSign = "天网";
  }

  // Reads the code cache directly, which works because the server runs in the test's own process.
  static bool codeStored(std::uint64_t mobile) {
    return trov::codeCache().Get("sms_code:" + std::to_string(mobile)).has_value();
  }

  static inline Gateway* gateway_ = nullptr;
};

// Follows one code from the request to the gateway and back into the check that a user's input
// would go through.
TEST_F(SendSMS, PostsTheFormAndKeepsTheCode) {
  Envelope e = call("POST", "/api/sendsms", form({{"mobile", "13900000001"}}));
  ASSERT_EQ(e.code, 200) << e.body;
  EXPECT_TRUE(e.data.is_null());
  EXPECT_EQ(e.mesg, "sent");

  auto sent = gateway_->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].fieldNames, (std::vector<std::string>{"mobile", "message"}));
  EXPECT_EQ(sent[0].mobile, "13900000001");
  EXPECT_EQ(sent[0].authorization, "Basic " + platform::encoding::base64Encode("user:key:with:colons"));
  // The boundary is random, so only the text before it can be compared.
  EXPECT_TRUE(sent[0].contentType.starts_with("multipart/form-data; boundary=")) << sent[0].contentType;
  std::string code;
  // Captures the code from the message itself, so the check below uses what the recipient would
  // read.
  ASSERT_TRUE(RE2::FullMatch(sent[0].message, "验证码：(\\d{6})，请于5分钟内输入使用 【天网】", &code)) << sent[0].message;
  EXPECT_FALSE(trov::invalidOTP(13900000001, kestlib::Role(0), code)) << "the code sent proves the number";
}

TEST_F(SendSMS, ASecondSendWithinTheMarkIsRefused) {
  EXPECT_EQ(call("GET", "/api/sendsms?mobile=13900000002").code, 200);
  Envelope again = call("GET", "/api/sendsms?mobile=13900000002");
  EXPECT_EQ(again.code, 429);
  EXPECT_EQ(again.mesg, "请求过于频繁");
  // Counted before the other number is tried, since that send reaches the gateway as well.
  EXPECT_EQ(gateway_->calls(), 1u);
  EXPECT_EQ(call("GET", "/api/sendsms?mobile=13900000003").code, 200) << "another number is free";
}

// A failed send still uses up the number's turn: the mark is set before the gateway is called and
// is not taken back.
TEST_F(SendSMS, FailuresKeepTheMarkAndStoreNoCode) {
  struct Case {
    const char* name;
    Gateway::Mode mode;
    bool unreachable;
    std::string mesg;  // empty: only the code is checked
    std::string data;
  } cases[] = {
      {"gateway refuses", Gateway::Mode::Refused, false, "failed", R"({"Error":5,"Msg":"blocked"})"},
      {"status 503", Gateway::Mode::Unavailable, false, "503 Service Unavailable", ""},
      {"not JSON", Gateway::Mode::NotJson, false, "", ""},
      {"unreachable", Gateway::Mode::Sent, true, "", ""},
  };
  std::uint64_t mobile = 13900000010;
  for (const auto& c : cases) {
    // A new number for each case, 13900000011 to 13900000014, so that no case meets the mark of
    // the one before.
    ++mobile;
    gateway_->answer(c.mode);
    trov::cfg.MsgUrl = c.unreachable ? "http://127.0.0.1:1/sms" : gateway_->url();
    Envelope e = call("GET", "/api/sendsms?mobile=" + std::to_string(mobile));
    EXPECT_EQ(e.code, 500) << c.name << ": " << e.body;
    if (!c.mesg.empty()) {
      EXPECT_EQ(e.mesg, c.mesg) << c.name;
    }
    if (!c.data.empty()) {
      EXPECT_EQ(e.data, bj::parse(c.data)) << c.name;
    }
    EXPECT_FALSE(codeStored(mobile)) << c.name;
    // The gateway works again before the second try, so its 429 can come only from the mark.
    gateway_->answer(Gateway::Mode::Sent);
    trov::cfg.MsgUrl = gateway_->url();
    EXPECT_EQ(call("GET", "/api/sendsms?mobile=" + std::to_string(mobile)).code, 429) << c.name << ": the mark stays";
  }
}

// Testing for the mark and setting it must be one atomic step. Done separately, two requests could
// both find no mark and both send.
TEST_F(SendSMS, ParallelSendsOfOneNumberCallTheGatewayOnce) {
  constexpr int kSends = 8;
  std::vector<std::future<Envelope>> replies;
  for (int i = 0; i < kSends; ++i) {
    // launch::async gives each request its own thread; a deferred one would not start until get()
    // and they would run one by one.
    replies.push_back(std::async(std::launch::async, [] { return call("GET", "/api/sendsms?mobile=13900000020"); }));
  }
  int sent = 0, refused = 0;
  for (auto& r : replies) {
    int code = r.get().code;
    sent += code == 200;
    refused += code == 429;
  }
  // One 200 and seven 429 account for all eight requests, so none ended in another way.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(refused, kSends - 1);
  EXPECT_EQ(gateway_->calls(), 1u);
}

// The missing setting must be found before the mark is set, or the same number would get 429 once
// the gateway is configured.
TEST_F(SendSMS, AnUnsetGatewayAnswers503BeforeTheMark) {
  trov::cfg.MsgUrl.clear();
  Envelope e = call("GET", "/api/sendsms?mobile=13900000030");
  EXPECT_EQ(e.code, 503);
  EXPECT_EQ(e.mesg, "服务未配置");
  trov::cfg.MsgUrl = gateway_->url();
  EXPECT_EQ(call("GET", "/api/sendsms?mobile=13900000030").code, 200) << "no mark was set";
}

TEST_F(SendSMS, HelpIsAnOrdinaryParameterAndMobileIsRequired) {
  struct Case {
    const char* name;
    std::string query;
  } cases[] = {{"help", "?help"}, {"none", ""}, {"not a number", "?mobile=1390000x"}};
  for (const auto& c : cases) {
    Envelope e = call("GET", "/api/sendsms" + c.query);
    EXPECT_EQ(e.code, 400) << c.name << ": " << e.body;
    EXPECT_EQ(e.mesg, "调用参数错误") << c.name;
  }
  EXPECT_EQ(gateway_->calls(), 0u);
}

TEST(SmsCode, DrawsAreSixDigitsWithLeadingZeros) {
  EXPECT_EQ(trov::codeText(0), "000000");
  EXPECT_EQ(trov::codeText(42), "000042");
  EXPECT_EQ(trov::codeText(99999), "099999");
  EXPECT_EQ(trov::codeText(999999), "999999");
  // About one code in ten starts with a zero, so 200 draws would almost surely expose missing
  // padding.
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(RE2::FullMatch(trov::drawCode(), "\\d{6}"));
}

// Both calls get the same arguments, so the boundary is what makes the content types differ.
TEST(SmsCode, EachFormHasAFreshBoundary) {
  trov::SmsForm a = trov::createReqBody("1", "000001");
  trov::SmsForm b = trov::createReqBody("1", "000001");
  EXPECT_NE(a.contentType, b.contentType);
  std::string boundary = a.contentType.substr(a.contentType.find('=') + 1);
  EXPECT_GE(boundary.size(), 32u);
  // Each part opens with two dashes and the boundary; the last delimiter has two more dashes at
  // its end.
  EXPECT_TRUE(a.body.starts_with("--" + boundary + "\r\n"));
  EXPECT_TRUE(a.body.ends_with("--" + boundary + "--\r\n"));
}

}  // namespace
