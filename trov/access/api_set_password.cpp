// "/api/set/password": the caller proves the account's password and sets a new one. bcrypt runs
// between the read of the stored hash and the write, holding no connection.
#include "trov/access/apis.h"
#include "trov/access/bcrypt.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"
#include "trov/feed_marks.h"
#include "trov/store.h"

#include <boost/json/string.hpp>

namespace trov {
namespace {

class apiSetPassword final : public kestlib::API {
 public:
  apiSetPassword() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::uint64_t login = call.caller.value & kSessionBits;
    if (login == kSystemLogin) refuseSystemToken();
    std::string stored;
    if (!rowkit::Scan(db->QueryRow("SELECT password FROM client WHERE login=? AND status=0", login), stored)) {
      revokeSession(call.args.String("t"));
      kestlib::Emit(401, boost::json::string("0"), "无效的访问令牌");
    }
    std::string pass = call.args.String("pass");
    // bcrypt would hash a longer password, or one with a NUL byte, cut short.
    if (pass.size() > kBcryptMaxPassword) kestlib::Emit(400, nullptr, "新密码不能超过72字节");
    if (pass.find('\0') != std::string::npos) kestlib::Emit(400, nullptr, "新密码不能包含空字符");
    if (!bcryptVerify(call.args.String("auth"), stored)) kestlib::Emit(403, nullptr, "原密码错误");
    std::string hash = bcryptHash(pass);
    // Only over the hash just verified: of two changes from one old password, one wins.
    std::int64_t written = 0;
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      holdFeedWrite(tx);
      written = tx.Exec("UPDATE client SET password=? WHERE login=? AND password COLLATE utf8mb4_bin=?", hash, login,
                        stored)
                    .RowsAffected();
    });
    if (written == 0) kestlib::Emit(403, nullptr, "原密码错误");
    kestlib::Emit(200, nullptr, "OK");
  }
};

}  // namespace

void initApiSetPassword(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiSetPassword>();
  api->Init("/api/set/password", {
                                     {.Memo = "设置密码"},
                                     {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                     {.Name = "help", .Type = "bool"},
                                     {.Name = "auth", .Required = true, .Memo = "原密码"},
                                     {.Name = "pass", .Required = true, .Memo = "新密码"},
                                 });
  restle::Register(api, tables);
}

}  // namespace trov
