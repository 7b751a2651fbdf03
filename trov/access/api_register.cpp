// "/api/register": a mobile number proved by its SMS code becomes a customer account (or
// refreshes its existing one), optionally binding a WeChat identity and an avatar, and gets a
// customer token.
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/tokens.h"
#include "trov/access/user.h"

#include "kestlib/api.h"
#include "kestlib/pubsub.h"
#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "trov/feed_marks.h"
#include "trov/store.h"

#include <boost/json/object.hpp>

#include <any>
#include <optional>

namespace trov {
namespace {

// The openid that "/api/login/wx" left under `handle`, or nothing.
std::optional<std::string> boundOpenid(const std::string& handle) {
  std::optional<std::any> held = codeCache().Get("openid:" + handle);
  if (!held || held->type() != typeid(std::string)) return std::nullopt;
  std::string openid = std::any_cast<std::string>(*held);
  if (openid.empty()) return std::nullopt;
  return openid;
}

class apiRegister final : public kestlib::API {
 public:
  apiRegister() : API({.C = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    std::int64_t mobile = args.Integer("mobile");
    const auto login = static_cast<std::uint64_t>(mobile);
    std::string number = std::to_string(mobile);
    std::string name = args.String("name");
    if (name.empty()) name = defaultName(number);

    // No role bit: only a pending SMS code proves the number, never the development code.
    if (invalidOTP(login, kestlib::Role(0), args.String("otp"))) kestlib::Emit(403, nullptr, "验证码错误");
    UserInfo existing = GetUser(login, *db);
    if (!existing.ident.empty() && existing.status != 0) kestlib::Emit(403, nullptr, "用户无授权");
    // A committed account is always answered with its token, so the app is checked first.
    const std::string app = args.String("app");
    requireApp(app);

    // The download happens before the transaction: no connection waits on the avatar's host.
    std::string picture;
    std::string avatar = defaultAvatarURI();
    if (std::string url = args.String("avatar"); !url.empty()) {
      picture = getAvatar(url);
      avatar = encodeAvatar(picture);
    }
    std::string handle = args.String("openid");

    // The session is opened in the account's transaction: an account committed is answered with
    // its token, and one disabled since the check above is found so under the lock of its row
    // before anything is bound to it (`AccountDisabled` answers as that check does).
    SessionOpening session(kestlib::RoleCustomer, login, app);
    std::string ident, storedName;
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      holdFeedWrite(tx);
      // Stamped by the database's clock, in which the configuration feed reads every mark.
      tx.Exec("INSERT INTO client (name,login,role,ident,updated) VALUES (?,?,0,?,NOW(3)) "
              "ON DUPLICATE KEY UPDATE updated=NOW(3)",
              name, mobile, kestlib::createIdent(255));
      // Binding and avatar leave the ident and the name as they are.
      rowkit::Scan(tx.QueryRow("SELECT ident,name FROM client WHERE login=?", mobile), ident, storedName);
      session.open(tx, storedName);
      if (!handle.empty()) {
        std::optional<std::string> openid = boundOpenid(handle);
        if (!openid) kestlib::Emit(400, nullptr, "'openid'的值非法");
        tx.Exec("UPDATE client SET status=0,openid=? WHERE login=?", *openid, mobile);
      }
      if (!picture.empty()) tx.Exec("UPDATE client SET avatar=? WHERE login=?", rowkit::Bytes{picture}, mobile);
      tx.Exec("UPDATE net_auth SET updated=NOW(3) WHERE ident=?", ident);
    });

    // After the commit, so that a subscriber that reads the account finds it.
    kestlib::StartEventBus();
    kestlib::Publish({.Chan = "net_auth:" + ident, .Time = std::chrono::system_clock::now()});
    auto [token, expiry] = session.issue();
    boost::json::object data;
    data["avatar"] = avatar;
    data["expire"] = std::chrono::duration_cast<std::chrono::milliseconds>(expiry.time_since_epoch()).count();
    data["login"] = mobile;
    data["name"] = storedName;
    data["role"] = kestlib::RoleCustomer.Values();
    data["token"] = token;
    kestlib::Emit(200, std::move(data), "OK");
  }
};

}  // namespace

void initApiRegister(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiRegister>();
  api->Init("/api/register", {
                                 {.Memo = "注册B网账户"},
                                 {.Name = "help", .Type = "bool"},
                                 {.Name = "mobile", .Type = "int", .Required = true},
                                 {.Name = "otp", .Required = true},
                                 {.Name = "openid"},
                                 {.Name = "name"},
                                 {.Name = "avatar"},
                                 {.Name = "app", .Memo = "应用标识"},
                             });
  restle::Register(api, tables);
}

}  // namespace trov
