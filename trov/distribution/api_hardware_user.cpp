// "/api/ui/hardware/user": the accounts that registered firmware versions of a hardware type.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json.hpp>

namespace trov {

// Lists the name and login of the clients that created firmware whose prod starts with stype,
// after the caller's right has been checked.
class apiHardWareUser final : public kestlib::API {
 public:
  apiHardWareUser() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    requireRight(call.caller, "/edition/hardware", "您无权管理固件版本");
    const std::string stype = call.args.String("stype");
    // This relies on Emit leaving work. If it returned, the query below would run with the bare
    // pattern "%" and list the creators of every prod.
    if (stype.empty()) kestlib::Emit(200, boost::json::array(), "OK");
    // IN tests membership, so a creator of several versions appears once, and a creator without a
    // client row drops out.
    kestlib::Emit(200,
                  boost::json::value_from(rowkit::FetchRows(db->Query(
                      "SELECT c.name,c.login AS user FROM client c WHERE c.ident IN"
                      " (SELECT creator FROM rel_fw WHERE prod LIKE ?)",
                      stype + "%"))),
                  "OK");
  }
};

void initApiHardWareUser(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiHardWareUser>();
  api->Init("/api/ui/hardware/user", {
                                         {.Memo = "获取版本硬件创建人列表"},
                                         {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                         {.Name = "stype", .Memo = "根据硬件类型"},
                                         {.Name = "help", .Type = "bool"},
                                     });
  restle::Register(api, tables);
}

}  // namespace trov
