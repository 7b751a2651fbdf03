// "/api/ui/hardware/bt": the firmware kinds of a hardware type, or the whole-device hardware
// types when no type is named.
#include "trov/distribution/apis.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/value_from.hpp>

namespace trov {

// Runs one of two queries, chosen by whether stype is empty, and sends the rows through one shared
// reply.
class apiHardWareBt final : public kestlib::API {
 public:
  apiHardWareBt() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    const std::string stype = call.args.String("stype");
    // The two replies differ in shape: the def_hw branch gives prod and name, the def_fw branch
    // only name. Both sort by seq descending, the reverse of "/api/ui/def/hw". A type is matched
    // as a prefix, so "station" is bound as "station%".
    rowkit::Rows rows = stype.empty()
                            ? db->Query("SELECT prod,name FROM def_hw WHERE kind=1 ORDER BY seq DESC")
                            : db->Query("SELECT name FROM def_fw WHERE prod LIKE ? ORDER BY seq DESC", stype + "%");
    // FetchRows takes the result set by move, so rows must not be used afterwards.
    kestlib::Emit(200, boost::json::value_from(rowkit::FetchRows(std::move(rows))), "OK");
  }
};

void initApiHardWareBt(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiHardWareBt>();
  api->Init("/api/ui/hardware/bt", {
                                       {.Memo = "获取硬件类型列表"},
                                       {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                       {.Name = "stype", .Memo = "根据硬件类型获取当前固件类型列表"},
                                       {.Name = "help", .Type = "bool"},
                                   });
  restle::Register(api, tables);
}

}  // namespace trov
