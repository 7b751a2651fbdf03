// "/api/access": a scheduler inside the allowed networks that proves itself with a token of its
// own gets the system token, with which it calls this service on its own behalf; a token whose
// session is gone is replaced first.
#include "trov/access/apis.h"
#include "trov/access/tasks.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/scheduler.h"
#include "trov/conf.h"
#include "trov/store.h"

#include <boost/json/string.hpp>

namespace trov {
namespace {

class apiAccess final : public kestlib::API {
 public:
  apiAccess() : API({.A = &cfg.cidrs, .checkArgs = false}) {}

 private:
  void work(kestlib::Call& call) override {
    kestlib::validateScheduler(*db, call.args.String("ident"), call.args.String("token"));
    std::string token = liveSysToken();
    if (token.empty()) kestlib::Emit(500, nullptr, "system token not available");
    kestlib::Emit(200, boost::json::string(token), "OK");
  }
};

}  // namespace

void initApiAccess(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiAccess>();
  api->Init("/api/access", {
                               {.Memo = "获取访问令牌（仅供scheduler调用）"},
                               {.Name = "help", .Type = "bool"},
                               {.Name = "ident", .Required = true, .Position = 1, .Memo = "调度服务标识"},
                               {.Name = "token", .Required = true, .Memo = "调度服务访问令牌"},
                           });
  restle::Register(api, tables);
}

}  // namespace trov
