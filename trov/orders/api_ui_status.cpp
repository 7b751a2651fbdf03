// "/api/ui/status": the status names of orders or of repair records.
#include "trov/orders/apis.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <vector>

namespace trov {

// Chooses a list of names by the required "type" argument and numbers it from 0, so a name's place
// in its list is the status number clients send back or compare with.
class apiUIStatus final : public kestlib::API {
 public:
  apiUIStatus() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::string type = call.args.String("type");
    // Bare pointers suffice because they refer to string literals, which live as long as the
    // program.
    std::vector<const char*> names;
    if (type == "order") {
      names = {"待发货", "发货中", "已收货", "已取消"};
    } else if (type == "repair") {
      names = {"待维修", "维修完成", "无法维修"};
    } else {
      // Emit throws, so past this branch names is filled. The comparison is exact: "Order" ends
      // here too.
      kestlib::Emit(400, nullptr, "'type'的值无效");
    }
    boost::json::array out;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The id is text, as in apiOrderStaus, but the caption's key is "name" here and "label"
      // there. For type "repair", index 1 gives {"id": "1", "name": "维修完成"}.
      out.push_back(boost::json::object{{"id", std::to_string(i)}, {"name", names[i]}});
    }
    kestlib::Emit(200, out, "OK");
  }
};

void initApiUIStatus(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiUIStatus>();
  api->Init("/api/ui/status", {
                                  {.Memo = "获取状态定义"},
                                  {.Name = "help", .Type = "bool"},
                                  {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                  {.Name = "type", .Required = true, .Memo = "状态类型"},
                              });
  restle::Register(api, tables);
}

}  // namespace trov
