// "/api/repair/orders": the repair orders the caller may see, paged, newest first.
#include "trov/orders/apis.h"
#include "trov/orders/clients.h"
#include "trov/orders/order.h"
#include "trov/orders/order_list.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"

namespace trov {

// A request becomes two parallel lists, SQL conditions and the values for their placeholders,
// which GetOrderList turns into one page of kRepairOrder rows. Every outcome leaves work through
// kestlib::Emit, which throws the reply.
class apiRepairOrders final : public kestlib::API {
 public:
  apiRepairOrders() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    // This stands before the grant lookup, so a caller without the right gets 403 before work
    // reads any grants or orders.
    if (!kestlib::hasRight(call.caller.value, "/orders/maintenance")) {
      kestlib::Emit(403, nullptr, "您没有维修订单管理权限");
    }
    const auto& args = call.args;
    NetAuth grants = GetNetAuth(call.caller.login());
    std::vector<std::string> conditions;
    std::vector<rowkit::Value> values;
    const std::string client = args.String("client"), waybill = args.String("waybill");
    // A null pointer means the argument was not sent, which keeps it distinct from one sent empty.
    // The pointers refer to the two locals above, so those must stay alive through this call.
    listScope(grants, args.Has("client") ? &client : nullptr, args.Has("waybill") ? &waybill : nullptr, conditions,
              values);
    // The test is for presence rather than for a nonzero value, since 0 is itself a status.
    // Condition and value are pushed together because placeholders bind by position: status=2 adds
    // "o.status=?" and the value 2 at the end of both lists.
    if (args.Has("status")) {
      conditions.push_back("o.status=?");
      values.emplace_back(args.Integer("status"));
    }
    ListPage page = GetOrderList(kRepairOrder, conditions, values, args.Integer("page"), args.Integer("limit"));
    kestlib::Emit(200, page.json(), "OK");
  }
};

void initApiRepairOrders(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiRepairOrders>();
  api->Init("/api/repair/orders", {
                                      {.Memo = "获取维修订单列表"},
                                      {.Name = "help", .Type = "bool"},
                                      {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                      {.Name = "client", .Memo = "所属客户"},
                                      {.Name = "waybill", .Memo = "快递单号"},
                                      {.Name = "status", .Type = "int", .Memo = "订单状态"},
                                      kestlib::pageParam(),
                                      kestlib::limitParam(),
                                  });
  restle::Register(api, tables);
}

}  // namespace trov
