// "/api/ui/hardware/vtype": the three version types of firmware versions.
#include "trov/distribution/apis.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"

#include <boost/json.hpp>

namespace trov {

// Serves a fixed list of version types built from constants, using neither the arguments nor the
// database, and registers it under its path.
class apiHardWareVt final : public kestlib::API {
 public:
  apiHardWareVt() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call&) override {
    // The ids are texts, while the publication query compares rel_fw.vtype with the number 0 to
    // find OTA releases. Changing an id here would part the list from the stored values.
    kestlib::Emit(200,
                  boost::json::array{{{"id", "0"}, {"label", "OTA"}},
                                     {{"id", "1"}, {"label", "烧录"}},
                                     {{"id", "2"}, {"label", "SD卡"}}},
                  "OK");
  }
};

void initApiHardWareVt(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiHardWareVt>();
  api->Init("/api/ui/hardware/vtype", {
                                          {.Memo = "获取版本类型列表"},
                                          {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                          {.Name = "help", .Type = "bool"},
                                      });
  restle::Register(api, tables);
}

}  // namespace trov
