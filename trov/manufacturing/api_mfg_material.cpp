// "/api/mfg/material": the SKUs whose material number begins with the one given, with their
// class and model.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/sku.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

namespace trov {

// Looks up the SKUs with getMaterial and sends the rows as one JSON array. The right is checked
// before the method, so a caller without it gets 403 for a POST too. Each refusal has to end the
// call, since the steps after it do not test whether one was sent.
class apiMfgMaterial final : public kestlib::API {
 public:
  apiMfgMaterial() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "produce")) kestlib::Emit(403, nullptr, "您没有生产资料查阅权限");
    if (call.r.method != "GET") kestlib::methodNotAllowed(call.w);
    const std::string material = call.args.String("material");
    rowkit::Records rows = getMaterial(material);
    // No match is a 404 in the envelope, so a reply with code 200 holds at least one row.
    if (rows.empty()) kestlib::Emit(404, nullptr, fmt::format("物料编码'{}'不存在", material));
    kestlib::Emit(200, boost::json::value_from(rows), "OK");
  }
};

void initApiMfgMaterial(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgMaterial>();
  api->Init("/api/mfg/material", {
                                     {.Memo = "获取物料编码对应的产品类别与型号"},
                                     {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                     {.Name = "material", .Required = true, .Memo = "物料编码"},
                                     {.Name = "help", .Type = "bool"},
                                 });
  restle::Register(api, tables);
}

}  // namespace trov
