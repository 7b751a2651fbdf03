// "/api/login/mob": a one-click verification of the mobile app vouches for a number, which is
// logged in (a customer login creates the account of a new number).
#include "trov/access/account.h"
#include "trov/access/apis.h"
#include "trov/access/login_reply.h"
#include "trov/access/mobtech.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "rowkit/errors.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "trov/conf.h"
#include "trov/feed_marks.h"
#include "trov/store.h"

#include <boost/json/string.hpp>

namespace trov {
namespace {

struct MobAccount {
  std::string ident;
  std::string name;
  kestlib::Role role;
};

std::optional<MobAccount> enabledAccount(std::int64_t phone) {
  MobAccount a;
  std::int64_t role = 0;
  if (!rowkit::Scan(db->QueryRow("SELECT ident,name,role FROM client WHERE login=? AND status=0", phone), a.ident, a.name,
                    role)) {
    return std::nullopt;
  }
  a.role = kestlib::Role(static_cast<std::uint64_t>(role));
  return a;
}

// A new account of `phone`; when a parallel first login made it already, that account. Two
// inserts of one number can deadlock (on the index entry a deleted account of it left), so the
// insert runs as a transaction that is rerun when the server breaks the deadlock.
MobAccount createAccount(std::int64_t phone) {
  MobAccount a{kestlib::createIdent(255), defaultName(std::to_string(phone)), kestlib::Role(0)};
  try {
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      holdFeedWrite(tx);
      tx.Exec("INSERT INTO client (name,login,ident) VALUES (?,?,?)", a.name, phone, a.ident);
    });
  } catch (const rowkit::DbError& e) {
    if (e.number() != rowkit::ErDupEntry) throw;
    // A disabled account of the number is not found again: the duplicate stands as the error.
    std::optional<MobAccount> made = enabledAccount(phone);
    if (!made) throw;
    return *made;
  }
  return a;
}

class apiMobLogin final : public kestlib::API {
 public:
  apiMobLogin() : API({}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    if (cfg.MobUrl.empty() || cfg.MobIV.empty()) kestlib::Emit(503, nullptr, "服务未配置");
    MobOutcome mob = MobAuth(args.String("opToken"), args.String("operator"), args.String("token"));
    if (mob.failure) kestlib::Emit(403, boost::json::string(*mob.failure), "袤博认证失败");
    logInAsFound([&] {
      std::string cls = args.String("class");
      std::optional<MobAccount> account = enabledAccount(mob.phone);
      if (!account) {
        if (cls != "B") kestlib::Emit(404, nullptr, "用户未注册");
        account = createAccount(mob.phone);
      }
      kestlib::Role granted = classRole(cls, account->role);
      const auto login = static_cast<std::uint64_t>(mob.phone);
      emitLogin(granted, login, account->ident, account->name, getApp(args, login));
    });
  }
};

}  // namespace

void initApiMobLogin(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMobLogin>();
  api->Init("/api/login/mob",
            {
                {.Memo = "袤博本机认证获取访问令牌"},
                {.Name = "token", .Memo = "客户端token"},
                {.Name = "opToken", .Memo = "运营商token"},
                {.Name = "operator",
                 .Check = kestlib::oneOf({"CMCC", "CTCC", "CUCC"}, "'{}'不是合法的运营商标识", "CMCC、CUCC或CTCC"),
                 .Memo = "运营商标识"},
                {.Name = "class", .Default = "A", .Check = knownClass, .Memo = "用户类别"},
                {.Name = "app", .Memo = "应用标识"},
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
