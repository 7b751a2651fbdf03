// A customer signs up as clients meet it on the real binary: an SMS code from the gateway, the
// registration with that code, the customer token on a protected route, and a log that never
// shows the code or the token.
#include "tests/harness/trov_process.h"

#include "tests/fakes/peers.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <re2/re2.h>

namespace {

namespace bb = trov::blackbox;
namespace bj = boost::json;

bj::object envelope(const platform::httpc::Response& reply) { return bj::parse(reply.body).as_object(); }

TEST(Register, ACodeSentByTheGatewayRegistersACustomer) {
  trov::fakes::FakeSmsGateway gateway;
  bb::TrovProcess trov(bb::Config().set("msg_url", "\"" + gateway.url() + "\"").set("msg_sign", "\"天网\""));
  ASSERT_TRUE(trov.ready());
  auto sent = trov.get("/api/sendsms?mobile=13200000001");
  ASSERT_EQ(envelope(sent).at("code"), 200) << sent.body;
  ASSERT_EQ(gateway.messages().size(), 1u);
  std::string code;
  ASSERT_TRUE(RE2::PartialMatch(gateway.messages()[0].message, "验证码：(\\d{6})", &code));
  EXPECT_EQ(envelope(trov.get("/api/sendsms?mobile=13200000001")).at("code"), 429);

  auto registered = trov.get("/api/register?mobile=13200000001&otp=" + code);
  bj::object reply = envelope(registered);
  ASSERT_EQ(reply.at("code"), 200) << registered.body;
  EXPECT_EQ(reply.at("data").at("name"), "手机用户0001");
  std::string token(reply.at("data").at("token").as_string());
  auto avatar = trov.get("/api/avatar?t=" + token);
  EXPECT_EQ(avatar.status, 200);
  EXPECT_EQ(avatar.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(envelope(trov.get("/api/ui/users?t=" + token)).at("code"), 403) << "a customer lists no users";
  EXPECT_EQ(trov.stop(), 0);

  std::string log = trov.log();
  EXPECT_NE(log.find("/api/register?mobile=13200000001&otp=***"), std::string::npos) << log;
  EXPECT_EQ(log.find("otp=" + code), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
}

}  // namespace
