// "/api/ui/hardware/rev": the over-the-air versions of a hardware type, labelled kind-version.
#include "trov/distribution/apis.h"
#include "trov/distribution/firmware.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json.hpp>

namespace trov {

// Reads the rel_fw rows of vtype 0 whose prod starts with the requested type, and answers one
// label and id for each; no match gives 200 with an empty array.
class apiHardWareRev final : public kestlib::API {
 public:
  apiHardWareRev() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    boost::json::array out;
    for (const auto& row : rowkit::FetchRows(db->Query("SELECT id,prod,rev FROM rel_fw WHERE vtype=0 AND prod LIKE ?",
                                                       call.args.String("stype") + "%"))) {
      // The type prefix is cut from prod for the label: "station.rom" and "1.2" become "rom-1.2".
      // Boost.JSON reads the braced name and value pairs as an object. The rel_id is the id of the
      // rel_fw row.
      out.push_back({{"fw", fwKind(row.Str("prod")) + "-" + row.Str("rev")}, {"rel_id", row.Int("id")}});
    }
    kestlib::Emit(200, std::move(out), "OK");
  }
};

void initApiHardWareRev(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiHardWareRev>();
  api->Init("/api/ui/hardware/rev", {
                                        {.Memo = "获取OTA固件版本列表"},
                                        {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                        {.Name = "stype", .Required = true, .Memo = "根据硬件类型获取硬件版本列表"},
                                        {.Name = "help", .Type = "bool"},
                                    });
  restle::Register(api, tables);
}

}  // namespace trov
