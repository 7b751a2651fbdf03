// "/api/mfg/produce": manufacturing plans; GET lists them, POST creates, edits, starts and
// finishes one, DELETE removes a pending one.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/mfg_plan.h"
#include "trov/manufacturing/split.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"

namespace trov {

// Passes requests on manufacturing plans to GetPlan, MfgPlan::Persist and MfgPlan::Delete after
// checking the caller's right, which comes before the method. The handler holds no plan rules
// itself: parameter ranges are checked from the table in initApiMfgProduce, and refusals that
// depend on the stored plan come from the called functions.
class apiMfgProduce final : public kestlib::API {
 public:
  apiMfgProduce() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/produce/plan")) kestlib::Emit(403, nullptr, "您没有生产计划权限");
    const auto& args = call.args;
    if (call.r.method == "GET") {
      ListPage page = GetPlan(args.Integer("limit"), args.Integer("page"), args.Integer("id"), args.String("class"),
                              args.String("material"), args.String("serial"), args.Integer("status"));
      kestlib::Emit(200, page.json(), "OK");
    }
    if (call.r.method == "POST") {
      // An edit must name its status: the default 3 means all in a list, and for an existing plan
      // Persist refuses it with 400. A new plan, id 0, is accepted with the default.
      MfgPlan plan{.ID = args.Integer("id"),
                   .Material = args.String("material"),
                   .Plan = args.Integer("plan"),
                   .Status = args.Integer("status"),
                   .BOM = args.String("bom"),
                   .Docs = splitAt(args.String("docs"), ','),
                   .Memo = args.String("memo")};
      plan.Persist(call.caller.login());
      kestlib::Emit(200, nullptr, "OK");
    }
    if (call.r.method == "DELETE") {
      // A producing plan is refused with 403 and an unknown id with 404. Success carries an empty
      // message, unlike the OK of the other methods.
      MfgPlan::Delete(args.Integer("id"));
      return;
    }
    kestlib::methodNotAllowed(call.w);
  }
};

void initApiMfgProduce(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiMfgProduce>();
  // The range of plan applies to POST alone. A missing quantity passes it and arrives as 0, which
  // Persist refuses for a new plan.
  api->Init("/api/mfg/produce",
            {
                {.Memo = "生产管理"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "id", .Type = "int", .Memo = "生产单号"},
                {.Name = "class", .Memo = "产品类别"},
                {.Name = "material", .Memo = "物料编码"},
                {.Name = "serial", .Memo = "序列号"},
                {.Name = "bom", .Memo = "BOM清单"},
                {.Name = "docs", .Memo = "生产资料（CSV）"},
                {.Name = "plan", .Type = "int", .Check = kestlib::intRange(1, 10000, "'plan'的值必须在1~10000之间", "1~10000"),
                 .Methods = "POST", .Memo = "计划生产数量"},
                {.Name = "status", .Type = "int", .Default = std::int64_t{3},
                 .Check = kestlib::intRange(0, 3, "'{}'不是合法的'status'", "0、1、2或3"),
                 .Memo = "状态：0=待确认；1=生产中；2=生产完成；3=全部"},
                {.Name = "memo", .Memo = "备注"},
                kestlib::pageParam(),
                kestlib::limitParam(),
                {.Name = "help", .Type = "bool"},
            });
  restle::Register(api, tables);
}

}  // namespace trov
