// "/api/ui/kestid/bom": the distinct BOM numbers registered for a device type.
#include "trov/devices/apis.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace trov {
namespace {

class apiKestidBom final : public kestlib::API {
 public:
  apiKestidBom() : API({.C = true, .T = true}) {}

 private:
  // Without a type no query is run, and the answer is an empty array with status 200, not an
  // error. A type that has no registrations gives the same answer.
  void work(kestlib::Call& call) override {
    boost::json::array boms;
    std::string type = call.args.String("stype");
    if (!type.empty()) {
      // The comparison with '' also leaves out rows whose bom is NULL, since comparing NULL is not
      // true in SQL. DISTINCT reduces several registrations with the same number to one entry.
      rowkit::FetchRow(db->Query("SELECT DISTINCT bom FROM kestid WHERE type=? AND bom<>''", type),
                       [&](const rowkit::Record& row) {
                         boms.push_back(boost::json::object{{"bom", row.Str("bom")}});
                         return true;
                       });
    }
    kestlib::Emit(200, std::move(boms), "OK");
  }
};

}  // namespace

void initApiKestidBom(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiKestidBom>();
  // Only the token is required; `stype` may be missing, which work answers with the empty array.
  api->Init("/api/ui/kestid/bom", {
                                      {.Memo = "查询设备类型已注册的BOM编号"},
                                      {.Name = "help", .Type = "bool"},
                                      {.Name = "stype", .Memo = "根据硬件类型"},
                                      {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                  });
  restle::Register(api, tables);
}

}  // namespace trov
