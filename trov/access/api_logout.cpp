// "/api/logout": ends the session of a token; any token, valid or not, is answered OK.
#include "trov/access/apis.h"
#include "trov/access/tokens.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

namespace trov {
namespace {

class apiLogout final : public kestlib::API {
 public:
  apiLogout() : API({.C = true}) {}

 private:
  void work(kestlib::Call& call) override {
    delToken(call.args.String("t"));
    kestlib::Emit(200, nullptr, "OK");
  }
};

}  // namespace

void initApiLogout(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiLogout>();
  api->Init("/api/logout", {
                               {.Memo = "注销访问令牌"},
                               {.Name = "t", .Required = true, .Memo = "访问令牌"},
                               {.Name = "help", .Type = "bool"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
