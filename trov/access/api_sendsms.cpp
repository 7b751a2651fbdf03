// "/api/sendsms": a one-time code sent to a mobile number through the SMS gateway and kept for
// the logins that ask for it; one send per number while its send mark lives.
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/sms.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "trov/conf.h"

#include <boost/json/object.hpp>

namespace trov {
namespace {

std::int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class apiSendSMS final : public kestlib::API {
 public:
  apiSendSMS() : API({.C = true}) {}

 private:
  void work(kestlib::Call& call) override {
    std::int64_t mobile = call.args.Integer("mobile");
    std::string number = std::to_string(mobile);
    if (cfg.MsgUrl.empty()) kestlib::Emit(503, nullptr, "服务未配置");
    std::string code = drawCode();
    // The mark is set before the gateway is called and stays whatever it answers: parallel
    // requests of one number make one call, and a failing gateway is not asked again at once.
    if (!codeCache().Add(number, unixMillis(), kCodeLife)) kestlib::Emit(429, nullptr, "请求过于频繁");
    lsmReply answer = sendSMS(number, code);
    if (answer.Error != 0) {
      boost::json::object data;
      data["Error"] = answer.Error;
      data["Msg"] = answer.Msg;
      kestlib::Emit(500, std::move(data), "failed");
    }
    putOTP(static_cast<std::uint64_t>(mobile), code);
    kestlib::Emit(200, nullptr, "sent");
  }
};

}  // namespace

void initApiSendSMS(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiSendSMS>();
  api->Init("/api/sendsms", {
                                {.Memo = "发送短信验证码"},
                                {.Name = "mobile", .Type = "int", .Required = true},
                            });
  restle::Register(api, tables);
}

}  // namespace trov
