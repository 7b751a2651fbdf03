// "/api/ui/roles": every defined role with its caption, for the forms that assign roles.
#include "trov/access/apis.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/role.h"

namespace trov {
namespace {

class apiRoles final : public kestlib::API {
 public:
  apiRoles() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call&) override {
    kestlib::Emit(200, kestlib::Role(0xFFFFFF0000000000).Values(), "OK");
  }
};

}  // namespace

void initApiRoles(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiRoles>();
  api->Init("/api/ui/roles", {
                                 {.Memo = "获取角色定义"},
                                 {.Name = "help", .Type = "bool"},
                                 {.Name = "t", .Required = true, .Memo = "访问令牌"},
                             });
  restle::Register(api, tables);
}

}  // namespace trov
