// "/api/ui/orders": the shipping orders the caller may see, paged, by client and waybill.
#include "trov/orders/apis.h"
#include "trov/orders/clients.h"
#include "trov/orders/order.h"
#include "trov/orders/order_list.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"

namespace trov {

// The shipping counterpart of apiRepairOrders: the same path from grants through listScope to
// GetOrderList, but with kShippingOrder, another right and no status condition.
class apiOrders final : public kestlib::API {
 public:
  apiOrders() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/orders/ship")) kestlib::Emit(403, nullptr, "您无权下单或查看订单");
    const auto& args = call.args;
    // Throws 404 when the caller has no grant at all, so the lines below can count on grants that
    // name something.
    NetAuth grants = GetNetAuth(call.caller.login());
    std::vector<std::string> conditions;
    std::vector<rowkit::Value> values;
    // Both strings are read whether sent or not; Has decides below whether their addresses are
    // passed on.
    const std::string client = args.String("client"), waybill = args.String("waybill");
    // Conditions and values start empty and are filled together here. A further filter would have
    // to append to both after this call, in the same order, or the placeholders would bind to the
    // wrong values.
    listScope(grants, args.Has("client") ? &client : nullptr, args.Has("waybill") ? &waybill : nullptr, conditions,
              values);
    ListPage page = GetOrderList(kShippingOrder, conditions, values, args.Integer("page"), args.Integer("limit"));
    kestlib::Emit(200, page.json(), "OK");
  }
};

void initApiOrders(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiOrders>();
  api->Init("/api/ui/orders", {
                                  {.Memo = "获取发货订单列表"},
                                  {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                  {.Name = "client", .Memo = "客户名称"},
                                  {.Name = "waybill", .Memo = "运单编号"},
                                  {.Name = "id", .Type = "int", .Position = 1, .Memo = "订单ID"},
                                  kestlib::pageParam(),
                                  kestlib::limitParam(),
                                  {.Name = "help", .Type = "bool"},
                              });
  restle::Register(api, tables);
}

}  // namespace trov
