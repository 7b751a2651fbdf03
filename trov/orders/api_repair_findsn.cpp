// "/api/repair/findsn": the serials that can go on a repair order: whole devices held by a
// client, or parts in stock.
#include "trov/orders/apis.h"
#include "trov/orders/clients.h"

#include "trov/manufacturing/plan_info.h"
#include "trov/manufacturing/records.h"
#include "trov/log.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace trov {

// The search reads this many rows and answers at most kAnswered of them.
constexpr int kRead = 100;
// Rows past this number still have their plan looked up, so missing production data is logged for
// them too.
constexpr std::size_t kAnswered = 20;

class apiFindSn final : public kestlib::API {
 public:
  apiFindSn() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/orders/maintenance")) {
      kestlib::Emit(403, nullptr, "您没有维修订单管理权限");
    }
    const auto& args = call.args;
    const std::string client = args.String("client");
    // The warehouse skips the grant check: the maintenance right alone is enough to search it.
    if (client != kWarehouse) {
      NetAuth grants = GetNetAuth(call.caller.login());
      // Without `all`, the client must be listed by name in the caller's grants.
      if (!grants.all && std::find(grants.specs.begin(), grants.specs.end(), client) == grants.specs.end()) {
        kestlib::Emit(403, nullptr, "您没有管理此客户下设备的权限");
      }
    }
    const std::int64_t kind = args.Integer("kind");
    // The values follow the order of the placeholders: pattern, kind, then client or status, then
    // the row limit. The serial may match anywhere, so "12" becomes "%12%".
    std::vector<rowkit::Value> values{"%" + args.String("sn") + "%", kind};
    std::string where = " WHERE t1.serial LIKE ? AND t2.kind=?";
    // Whole devices are narrowed to those whose `ref` is the client. For parts, kind 0, the stock
    // status is matched instead, and the client only decides whether the caller may search.
    if (kind != 0) {
      where += " AND t1.ref=?";
      values.emplace_back(client);
    } else {
      where += " AND t1.status=?";
      values.emplace_back(std::int64_t{0});
    }
    values.emplace_back(std::int64_t{kRead});
    boost::json::array out;
    for (const auto& row : rowkit::FetchRows(db->Query(
             "SELECT t1.serial,t1.class,t2.name FROM inventory t1 JOIN def_hw t2 ON t2.prod=t1.class" + where +
                 " ORDER BY t1.created DESC LIMIT ?",
             values))) {
      const std::string serial = row.Str("serial");
      PlanInfo info = getDevicePlanInfo(serial, *db);
      // A serial without a plan is logged but still listed.
      if (info.ID == 0) debugger("设备{{sn}}没有找到生产相关数据", "sn", serial);
      // The loop goes on after the answer is full: with 35 matches it makes 35 plan lookups and
      // answers the 20 newest.
      if (out.size() < kAnswered) {
        out.push_back(boost::json::object{
            {"model", info.Model}, {"serial", serial}, {"tlabel", row.Str("name")}, {"type", row.Str("class")}});
      }
    }
    kestlib::Emit(200, out, "OK");
  }
};

// `kind` defaults to 1, so a request that leaves it out searches whole devices.
void initApiFindSn(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiFindSn>();
  api->Init("/api/repair/findsn", {
                                      {.Memo = "搜索SN"},
                                      {.Name = "help", .Type = "bool"},
                                      {.Name = "t", .Required = true, .Memo = "访问令牌"},
                                      {.Name = "sn", .Required = true, .Memo = "设备SN"},
                                      {.Name = "client", .Required = true, .Memo = "所属客户"},
                                      {.Name = "kind", .Type = "int", .Default = std::int64_t{1}, .Memo = "设备种类：0=部件;1=整机"},
                                  });
  restle::Register(api, tables);
}

}  // namespace trov
