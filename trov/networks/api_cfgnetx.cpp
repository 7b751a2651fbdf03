// "/api/cfg/net/xfer": hands the caller's live type-B networks, all of them or one, to another
// owner, who proves consent with the one-time code sent to the new owner's number. An account
// is created for a number that has none, in the same transaction as the move; transfers to one
// new owner at once create it once.
#include "trov/networks/apis.h"
#include "trov/feed_marks.h"
#include "trov/store.h"
#include "trov/access/account.h"

#include "kestlib/api.h"
#include "kestlib/rand.h"
#include "kestlib/reply.h"
#include "rowkit/rowkit.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>

namespace trov {
namespace {

using restle::Value;

// The name of an account made for `login`: "手机用户" and the last four characters of its
// number (the whole number when it is shorter).
std::string accountName(std::int64_t login) {
  std::string digits = std::to_string(login);
  return "手机用户" + (digits.size() > 4 ? digits.substr(digits.size() - 4) : digits);
}

class apiCfgNetXfer final : public kestlib::API {
 public:
  apiCfgNetXfer() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const restle::Result& args = call.args;
    if (call.r.method != "POST") kestlib::Emit(405, nullptr, "method not allowed");
    const std::int64_t owner = args.Integer("owner");
    if (invalidOTP(static_cast<std::uint64_t>(owner), {}, args.String("otp"))) {
      kestlib::Emit(403, nullptr, "OTP验证码错误");
    }
    const std::string name = args.String("name");
    const std::uint64_t caller = call.caller.login();
    std::int64_t moved = 0;
    rowkit::RunTx(*db, [&](rowkit::Tx& tx) {
      holdFeedWrite(tx);
      // The owner's account is made unless it exists, in one statement: a transfer to the same
      // new owner under way makes it wait for that one's end and then find the account made,
      // where a count and an insert would both count none and the later insert fail.
      tx.Exec("INSERT INTO client (name,login,ident) VALUES (?,?,?) ON DUPLICATE KEY UPDATE login=login",
              accountName(owner), owner, kestlib::createIdent(255));
      std::string update = "UPDATE net_assign SET owner=? WHERE valid<>0 AND owner=?";
      std::vector<rowkit::Value> values = {owner, caller};
      if (!name.empty()) {
        update += " AND name=?";
        values.emplace_back(name);
      }
      moved = tx.Exec(update, values).RowsAffected();
    });
    kestlib::Emit(200, nullptr, fmt::format("迁移了{}个网络", moved));
  }
};

}  // namespace

void initApiCfgNetXfer(const restle::RouteTables& tables) {
  auto pattern = std::make_shared<RE2>("^B:[0-9a-z_.-]{0,32}$");
  auto nameCheck = [pattern](const std::optional<Value>& value) -> std::optional<std::string> {
    if (!value) return "需符合正则表达式：^B:[0-9a-z_.-]{0,32}$";
    if (RE2::FullMatch(std::get<std::string>(*value), *pattern)) return std::nullopt;
    return "网络标识需符合正则表达式 ^B:[0-9a-z_.-]{1,32}$";
  };
  auto api = std::make_shared<apiCfgNetXfer>();
  api->Init("/api/cfg/net/xfer", {
                                     {.Memo = "B网属主变更"},
                                     {.Name = "help", .Type = "bool"},
                                     {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                     {.Name = "name", .Check = nameCheck, .Memo = "网络标识"},
                                     {.Name = "owner", .Type = "int", .Required = true, .Memo = "新属主的手机号"},
                                     {.Name = "otp", .Memo = "验证码"},
                                 });
  restle::Register(api, tables);
}

}  // namespace trov
