// "/api/ui/pub/fw/upgrade": the operator releases a publication's upgradable devices, or one
// device, for upgrade.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

namespace trov {

class apiPubFwUpgrade final : public kestlib::API {
 public:
  apiPubFwUpgrade() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    requireRight(call.caller, "/release", "您无权发布版本");
    const auto& args = call.args;
    // Requests by other methods change nothing and still get the 200 below, as does a POST that
    // carries neither id.
    if (call.r.method == "POST") {
      // The single device is tested first, so when both ids are sent pub_id is ignored and the
      // rest of the publication stays as it was.
      if (args.Has("pub_device_id")) {
        // The row is chosen by its id alone, whatever status it had before.
        db->Exec("UPDATE pub_fw_device SET status=2 WHERE id=?", args.Integer("pub_device_id"));
      } else if (args.Has("pub_id")) {
        // Only rows at status 1 move to 2. Rows of the publication with another status keep it, so
        // repeating the request does not touch them again.
        db->Exec("UPDATE pub_fw_device SET status=2 WHERE pub_id=? AND status=1", args.Integer("pub_id"));
      }
    }
    kestlib::Emit(200, nullptr, "OK");
  }
};

void initApiPubFwUpgrade(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiPubFwUpgrade>();
  api->Init("/api/ui/pub/fw/upgrade", {
                                          {.Memo = "硬件发布升级操作"},
                                          {.Name = "help", .Type = "bool"},
                                          {.Name = "pub_device_id", .Type = "int", .Methods = "POST", .Memo = "详情设备升级id"},
                                          {.Name = "pub_id", .Type = "int", .Methods = "POST", .Memo = "发布升级记录id"},
                                          {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                      });
  restle::Register(api, tables);
}

}  // namespace trov
