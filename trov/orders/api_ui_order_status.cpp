// "/api/ui/order/status": the captions of the order statuses.
#include "trov/orders/apis.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace trov {

// Replies with a fixed list and reads no database; the "orders" right is all that work checks
// itself.
class apiOrderStaus final : public kestlib::API {
 public:
  apiOrderStaus() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "orders")) kestlib::Emit(403, nullptr, "您没有订单模块权限");
    boost::json::array out;
    // The position is the stored status number, so the order matters: index 2 is the status that
    // api_ui_order.cpp handles as a receipt. apiUIStatus repeats these names for type "order", and
    // the two lists must stay alike.
    const char* labels[] = {"待发货", "发货中", "已收货", "已取消"};
    // The bound 4 must equal the number of labels, and ids leave as strings, "0" to "3".
    for (int i = 0; i < 4; ++i) out.push_back(boost::json::object{{"id", std::to_string(i)}, {"label", labels[i]}});
    kestlib::Emit(200, out, "OK");
  }
};

void initApiOrderStatus(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiOrderStaus>();
  api->Init("/api/ui/order/status", {
                                        {.Memo = "订单状态"},
                                        {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                        {.Name = "help", .Type = "bool"},
                                    });
  restle::Register(api, tables);
}

}  // namespace trov
