// "/api/login/wx": a WeChat authorisation code logs in the account bound to the user's openid;
// a user without one gets a short-lived handle for "/api/register".
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/login_reply.h"
#include "trov/access/wechat.h"

#include "kestlib/api.h"
#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "platform/encoding/hex.h"
#include "rowkit/rows.h"
#include "trov/conf.h"
#include "trov/store.h"

#include <boost/json/object.hpp>

namespace trov {
namespace {

// Trades the code for an openid through WxOAuth, then looks for an enabled account bound to it. A
// match is answered by emitLogin with the roles that classRole grants. Otherwise the openid is
// parked in codeCache and the reply is 424 with its handle, the nickname and the avatar. The
// lookup and both replies run inside the callable given to logInAsFound.
class apiWxLogin final : public kestlib::API {
 public:
  apiWxLogin() : API({}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    if (cfg.WxUrl.empty()) kestlib::Emit(503, nullptr, "服务未配置");
    WxUser user = WxOAuth(args.String("appid"), args.String("code"));
    if (!user.ok) kestlib::Emit(502, nullptr, "微信认证失败");

    logInAsFound([&] {
      std::string ident, name;
      std::int64_t login = 0, role = 0;
      // An account whose status is not 0 does not match, so its user is answered like one without
      // an account.
      if (!rowkit::Scan(
              db->QueryRow("SELECT ident,login,name,role FROM client WHERE status=0 AND openid=?", user.openid), ident,
              login, name, role)) {
        std::string handle = platform::encoding::hexEncode(kestlib::uuid(4));
        // boundOpenid in the register handler looks up this same prefix and accepts only a
        // std::string, so key and value type must change on both sides together.
        codeCache().Set("openid:" + handle, user.openid, kCodeLife);
        boost::json::object data;
        data["avatar"] = user.avatar;
        data["name"] = user.nickname;
        data["oauth"] = handle;
        // Emit has to end the call here: going on would issue a login for number 0 with an empty
        // ident.
        kestlib::Emit(424, std::move(data), "用户未注册");
      }
      kestlib::Role granted = classRole(args.String("class"), kestlib::Role(static_cast<std::uint64_t>(role)));
      const auto caller = static_cast<std::uint64_t>(login);
      emitLogin(granted, caller, ident, name, getApp(args, caller));
    });
  }
};

}  // namespace

void initApiWxLogin(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiWxLogin>();
  api->Init("/api/login/wx", {
                                 {.Memo = "微信OAUTH获取访问令牌"},
                                 {.Name = "code", .Memo = "微信认证码"},
                                 {.Name = "appid", .Memo = "微信AppID"},
                                 {.Name = "class", .Default = "A", .Check = knownClass, .Memo = "用户类别"},
                                 {.Name = "app", .Memo = "应用标识"},
                                 {.Name = "help", .Type = "bool"},
                             });
  restle::Register(api, tables);
}

}  // namespace trov
