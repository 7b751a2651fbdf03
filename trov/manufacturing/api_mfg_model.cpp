// "/api/mfg/model": the SKUs of the catalogue; GET lists them (gzip when accepted), POST saves
// one with its BOM workbook and documents, DELETE removes one.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/sku.h"
#include "trov/manufacturing/split.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"
#include "rowkit/rows.h"

#include <fmt/format.h>

namespace trov {

// Serves the SKU catalogue through one handler that checks the caller's right first and then
// branches on the method. Lists go to GetSKUs with a filter, saves fill an SKU field by field and
// hand it to Persist, and deletes need no more than the material. Emit ends the request where it
// is called, so the branches have no return. The parameter table in initApiMfgModel supplies the
// types, ranges and defaults that work relies on.
class apiMfgModel final : public kestlib::API {
 public:
  apiMfgModel() : API({.C = true, .G = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/produce/unit_type")) kestlib::Emit(403, nullptr, "您没有设备型号管理权限");
    const auto& args = call.args;
    if (call.r.method == "GET") {
      SKU filter{.Status = args.Integer("status"),
                 .Class = args.String("class"),
                 .Material = args.String("material"),
                 .Model = args.String("model")};
      kestlib::Emit(200, GetSKUs(args.Integer("limit"), args.Integer("page"), filter).json(), "OK");
    }
    if (call.r.method == "POST") {
      // The default status 2 means all in a list but is no state to store: a save without status,
      // or with 2, stores 0 (enabled), and just 1 stores disabled.
      SKU sku{.Status = args.Integer("status") == 1 ? 1 : 0, .Class = args.String("class")};
      std::int64_t kind = 0;
      // Scan gives false when no def_hw row has this class, as with an empty class. The kind
      // stored with the SKU comes from that row and not from the caller.
      if (!rowkit::Scan(db->QueryRow("SELECT kind FROM def_hw WHERE prod=?", sku.Class), kind)) {
        kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的设备类型", sku.Class));
      }
      sku.Kind = static_cast<std::uint8_t>(kind);
      sku.Material = args.String("material");
      if (!isMaterialNumber(sku.Material)) kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的物料编码", sku.Material));
      sku.Model = args.String("model");
      sku.Edition = args.String("edition");
      sku.Memo = args.String("memo");
      sku.HVer = args.Integer("hver");
      sku.SVer = args.Integer("sver");
      sku.Docs = splitAt(args.String("docs"), ',');
      sku.BOM = args.String("bom");
      sku.ID = args.Integer("id");
      sku.Persist(call.caller.login());
      kestlib::Emit(200, nullptr, "OK");
    }
    if (call.r.method == "DELETE") {
      // The nine-digit check of a save is not made here, so a row with an odd material can still
      // be removed. A material that matches no row is answered with 200 too.
      SKU{.Material = args.String("material")}.Delete();
      kestlib::Emit(200, nullptr, "OK");
    }
    kestlib::methodNotAllowed(call.w);
  }
};

void initApiMfgModel(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgModel>();
  // Entries limited to POST are neither read nor required on other methods, so a GET without
  // edition or bom passes.
  api->Init("/api/mfg/model",
            {
                {.Memo = "设备型号管理"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "class", .Memo = "设备类型"},
                {.Name = "model", .Memo = "型号（前缀匹配）"},
                {.Name = "edition", .Required = true, .Methods = "POST", .Memo = "版号"},
                {.Name = "material", .Memo = "物料编码（前缀匹配）"},
                {.Name = "memo", .Methods = "POST", .Memo = "备注"},
                {.Name = "hver", .Type = "int", .Check = kestlib::intRange(0, 15, "hver必须是0~15间的整数", "0~15"),
                 .Methods = "POST", .Memo = "硬件号"},
                {.Name = "sver", .Type = "int", .Check = kestlib::intRange(0, 15, "sver必须是0~15间的整数", "0~15"),
                 .Methods = "POST", .Memo = "软件号"},
                {.Name = "docs", .Methods = "POST", .Memo = "产品资料（CSV）"},
                {.Name = "bom", .Required = true, .Methods = "POST", .Memo = "BOM表"},
                {.Name = "status", .Type = "int", .Default = std::int64_t{2},
                 .Check = kestlib::intRange(0, 2, "'{}'不是合法的'status'", "0、1或2"),
                 .Memo = "状态：0=启用（默认）；1=停用；2=全部"},
                {.Name = "id", .Type = "int", .Methods = "POST", .Memo = "设备ID"},
                kestlib::pageParam(),
                kestlib::limitParam(),
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
