// "/api/mfg/model/class": the hardware types, parts and modules or whole devices or both, in
// display order.
#include "trov/manufacturing/apis.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"
#include "rowkit/rows.h"

#include <boost/json/value_from.hpp>

namespace trov {

// Answers a GET with the rows of def_hw, read straight from the database and turned into JSON; the
// handler itself asks for no particular right.
class apiMfgModelClass final : public kestlib::API {
 public:
  apiMfgModelClass() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    // Does not come back for other methods, so the query below runs for GET alone.
    if (call.r.method != "GET") kestlib::methodNotAllowed(call.w);
    const std::int64_t kind = call.args.Integer("kind");
    constexpr const char* kSelect = "SELECT prod,kind,name FROM def_hw";
    constexpr const char* kOrder = " ORDER BY seq DESC,prod";
    // Values other than 0 and 1 drop the WHERE clause, so the default 2 lists both kinds, as would
    // 7. Higher seq comes first, and prod settles the order of rows with equal seq.
    rowkit::Rows rows = kind == 0 || kind == 1 ? db->Query(std::string(kSelect) + " WHERE kind=?" + kOrder, kind)
                                               : db->Query(std::string(kSelect) + kOrder);
    kestlib::Emit(200, boost::json::value_from(rowkit::FetchRows(std::move(rows))), "OK");
  }
};

void initApiMfgModelClass(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgModelClass>();
  api->Init("/api/mfg/model/class", {
                                        {.Memo = "获取设备类型定义"},
                                        {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                        {.Name = "kind", .Type = "int", .Default = std::int64_t{2},
                                         .Memo = "类别（0=零件/模组；1=整机；2=全部）"},
                                        {.Name = "help", .Type = "bool"},
                                    });
  restle::Register(api, tables);
}

}  // namespace trov
