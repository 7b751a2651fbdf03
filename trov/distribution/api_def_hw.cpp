// "/api/ui/def/hw": the whole-device hardware types with their display names, in display order.
#include "trov/distribution/apis.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/value_from.hpp>

namespace trov {

// Answers with the prod and name of the def_hw rows whose kind is 1, sorted by seq and turned into
// JSON by Boost.JSON's value_from.
class apiHwDefinition final : public kestlib::API {
 public:
  apiHwDefinition() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call&) override {
    // No row count is checked, so a table without such rows is still answered with 200.
    kestlib::Emit(200, boost::json::value_from(rowkit::FetchRows(db->Query("SELECT prod,name FROM def_hw WHERE kind=1 ORDER BY seq"))), "OK");
  }
};

// Needs to run before requests arrive, as it ties the handler to its path.
void initApiHwDefinition(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiHwDefinition>();
  api->Init("/api/ui/def/hw", {
                      {.Memo = "获取硬件产品定义"},
                      {.Name = "t", .Required = true, .Memo = "访问令牌"},
                      {.Name = "help", .Type = "bool"},
                  });
  restle::Register(api, tables);
}

}  // namespace trov
