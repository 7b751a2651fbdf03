// "/api/ui/def/sw": the app products with their display names, in display order.
#include "trov/distribution/apis.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/value_from.hpp>

namespace trov {

// Answers with the prod and name of the def_sw rows, sorted by seq, through the same steps as the
// def_hw lookup but without a kind filter.
class apiSwDefinition final : public kestlib::API {
 public:
  apiSwDefinition() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call&) override {
    // The request's arguments are not used here, so the whole table comes back in one reply,
    // without paging.
    kestlib::Emit(200, boost::json::value_from(rowkit::FetchRows(db->Query("SELECT prod,name FROM def_sw ORDER BY seq"))), "OK");
  }
};

void initApiSwDefinition(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiSwDefinition>();
  api->Init("/api/ui/def/sw", {
                      {.Memo = "获取APP产品定义"},
                      {.Name = "t", .Required = true, .Memo = "访问令牌"},
                      {.Name = "help", .Type = "bool"},
                  });
  restle::Register(api, tables);
}

}  // namespace trov
