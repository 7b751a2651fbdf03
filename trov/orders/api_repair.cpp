// "/api/repair": the repair records; GET lists them or shows one, POST closes a pending one as
// repaired or as not repairable.
#include "trov/orders/apis.h"
#include "trov/orders/clients.h"
#include "trov/orders/order.h"
#include "trov/orders/repair.h"

#include "trov/access/user.h"
#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/plan_info.h"
#include "trov/manufacturing/split.h"
#include "trov/manufacturing/stock.h"
#include "trov/peer_turn.h"
#include "trov/row_turns.h"
#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "kestlib/unserved.h"
#include "rowkit/like.h"
#include "rowkit/rows.h"
#include "rowkit/trans.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace trov {
namespace {

boost::json::value list(const restle::Result& args) {
  std::vector<std::string> conditions;
  std::vector<rowkit::Value> values;
  if (args.Has("name")) {
    conditions.push_back("t3.prod=?");
    values.emplace_back(args.String("name"));
  }
  if (args.Has("status")) {
    conditions.push_back("t1.status=?");
    values.emplace_back(args.Integer("status"));
  }
  if (args.Has("serial")) {
    conditions.push_back("t1.serial=?");
    values.emplace_back(args.String("serial"));
  }
  if (args.Has("material")) {
    // The material is a prefix; the model is matched as a whole field ("17-2" must not list
    // the serials of "17-21").
    std::string model;
    rowkit::Scan(db->QueryRow("SELECT t1.model FROM mfg_plan t1 JOIN sku t2 ON t1.sku=t2.id WHERE t2.material_id LIKE ? "
                              "AND t1.model<>'' ORDER BY t1.id LIMIT 1",
                              rowkit::likePrefix(args.String("material"))),
                 model);
    conditions.push_back(model.empty() ? "t1.serial=?" : "t1.serial LIKE ?");
    values.emplace_back(model.empty() ? std::string() : rowkit::likePrefix(model + "-"));
  }
  std::string where;
  for (const auto& c : conditions) where += (where.empty() ? " WHERE " : " AND ") + c;
  const std::string from = " FROM repair t1 JOIN inventory t2 ON t1.serial=t2.serial JOIN def_hw t3 ON t3.prod=t2.class";
  std::int64_t total = 0;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*)" + from + where, values), total);
  boost::json::array rows;
  if (total > 0) {
    const std::int64_t limit = args.Integer("limit");
    values.emplace_back(limit);
    values.emplace_back(kestlib::pageOffset(limit, args.Integer("page")));
    for (const auto& row : rowkit::FetchRows(
             db->Query("SELECT t1.id,t1.serial,t1.status,t1.created,t3.name,t4.name AS creator" + from +
                           " JOIN client t4 ON t1.creator=t4.ident" + where +
                           " ORDER BY t1.created DESC LIMIT ? OFFSET ?",
                       values))) {
      std::string material = findMaterialBySn(row.Str("serial"), *db);
      rows.push_back(boost::json::object{{"created", minuteText(row.Time("created"))},
                                         {"creator", row.Str("creator")},
                                         {"id", row.Str("id")},
                                         {"material", material.empty() ? "-" : material},
                                         {"name", row.Str("name")},
                                         {"serial", row.Str("serial")},
                                         {"status", row.Str("status")},
                                         {"status_cn", repairStatusName(row.Int("status"))}});
    }
  }
  return boost::json::object{{"list", rows}, {"total", total}};
}

// The checks of a replacement part `serial` for the part `old`. Its inventory row is locked
// first and stays locked to the end of `tx`, so that a close running at the same time waits
// and then finds the part fitted, instead of fitting it into a second device. A part shipped
// to a client outside `reach` is refused as an order refuses it: the close would take it from
// that client.
void checkReplacement(const std::string& serial, const std::string& old, ClientReach& reach, rowkit::Tx& tx) {
  std::int64_t status = -1;
  std::string ref;
  const bool stocked =
      rowkit::Scan(tx.QueryRow("SELECT status,ref FROM inventory WHERE serial=? FOR UPDATE", serial), status, ref);
  if (getDevicePlanInfo(serial, tx).Class != getDevicePlanInfo(old, tx).Class) {
    kestlib::Emit(400, nullptr, fmt::format("{}不是可替换的部件类型", serial));
  }
  std::int64_t repairStatus = -1;
  if (rowkit::Scan(tx.QueryRow("SELECT status FROM repair WHERE serial=? ORDER BY created DESC LIMIT 1", serial),
                   repairStatus) &&
      repairStatus == 0) {
    kestlib::Emit(400, nullptr, fmt::format("部件{}正在维修中，不可使用", serial));
  }
  if (stocked) {
    if (status == kFitted) kestlib::Emit(400, nullptr, fmt::format("部件{}已被其他设备使用，不可使用", serial));
    if (status == kScrapped) kestlib::Emit(400, nullptr, fmt::format("部件{}已报废，不可使用", serial));
    if (!heldWithin(ref, status, reach, tx)) kestlib::Emit(400, nullptr, fmt::format("{}错误，请核对", serial));
  }
}

// Whether a close with `args` stores report files: its transaction then calls the object store.
bool storesReports(const restle::Result& args) {
  if (args.Integer("status") != 1) return false;
  try {
    const std::vector<RepairContent> items = decodeRepairContents(args.String("repair_items"));
    return std::any_of(items.begin(), items.end(), [](const RepairContent& c) { return !c.Report.empty(); });
  } catch (const std::exception&) {
    return false;  // the close refuses the text itself
  }
}

// Closes the record `id` of `args` on `tx`; every refusal is raised as its reply.
void close(const restle::Result& args, std::uint64_t login, rowkit::Tx& tx) {
  Repair r = GetRepair(args.Integer("id"), login, tx, RepairLoad::Edit);
  if (r.ID == 0) kestlib::Emit(404, nullptr, fmt::format("{}维修记录不存在", args.Integer("id")));
  if (r.Status != 0) kestlib::Emit(200, nullptr, fmt::format("设备{}已完成维修，不可更改", r.Serial));
  if (args.Integer("status") == 0) kestlib::Emit(304, nullptr, "状态未修改");
  r.Type = args.Integer("type");
  r.Status = args.Integer("status");
  const std::string creator = GetUser(login, tx).ident;
  if (r.Status == 1) {
    const std::string text = boost::algorithm::trim_copy(args.String("repair_items"));
    if (text.empty()) kestlib::Emit(400, nullptr, "维修内容内容不能为空");
    std::vector<RepairContent> items = decodeRepairContents(text);
    if (items.empty()) kestlib::Emit(400, nullptr, "维修内容内容不能为空");
    for (const auto& item : items) {
      if (!item.Report.empty() && !kestlib::isPlainFileName(item.Report)) {
        kestlib::Emit(400, nullptr, fmt::format("'{}'不是合法的文件名", item.Report));
      }
    }
    if (r.Type == 1) {
      ClientReach reach(login, tx);
      for (const auto& item : items) {
        if (item.Serial.empty()) kestlib::Emit(400, nullptr, "SN不能为空");
      }
      for (const auto& part : r.Parts) {
        auto last = std::find_if(items.rbegin(), items.rend(), [&](const RepairContent& c) { return c.Serial == part.Serial; });
        if (last == items.rend()) continue;
        if (!last->NewSerial.empty()) {
          requireRowTurns({serialKey(last->NewSerial)});
          checkReplacement(last->NewSerial, part.Serial, reach, tx);
        }
        r.RepairItems.push_back(*last);
      }
    } else {
      RepairContent whole = items.front();
      whole.Serial = r.Serial;
      r.RepairItems.push_back(std::move(whole));
    }
  }
  if (r.Status == 2) {
    if (const std::string recover = args.String("recover"); !recover.empty()) {
      for (const auto& serial : splitAt(recover, ',')) {
        bool ours = std::any_of(r.Parts.begin(), r.Parts.end(), [&](const DevicePart& p) { return p.Serial == serial; });
        if (!ours) kestlib::Emit(400, nullptr, fmt::format("部件{}不属于设备{}", serial, r.Serial));
        r.Recovers.push_back(serial);
      }
    }
  }
  requireRowTurns(serialKeys(r.MovedSerials()));
  r.Save(creator, tx);
}

}  // namespace

class apiRepair final : public kestlib::API {
 public:
  apiRepair() : API({.C = true, .T = true}) {}

 private:
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/maintenance")) kestlib::Emit(403, nullptr, "您没有维修管理权限");
    const auto& args = call.args;
    if (call.r.method == "GET") {
      if (args.Integer("id") > 0) {
        Repair r = GetRepair(args.Integer("id"), call.caller.login(), *db);
        if (r.ID == 0) kestlib::Emit(404, nullptr, fmt::format("{}维修记录不存在", args.Integer("id")));
        kestlib::Emit(200, boost::json::value_from(r), "OK");
      }
      kestlib::Emit(200, list(args), "OK");
    }
    if (call.r.method != "POST") kestlib::methodNotAllowed(call.w);
    // Every refusal rolls back (the refusal of a closed record has written nothing). A close
    // that only touches the database is run again when the server breaks a deadlock with it;
    // one that stores reports calls the object store and runs once.
    // The turn of the record; those of the parts and devices its close moves are learnt in its
    // transaction, before their rows are locked.
    const std::uint64_t login = call.caller.login();
    withRowTurns({repairKey(args.Integer("id"))}, [&] {
      if (storesReports(args)) {
        auto [turn, tx, finish] = BeginWithPeer(Peer::ObjectStore);
        close(args, login, tx);
        finish();
      } else {
        rowkit::RunTx(*db, [&](rowkit::Tx& tx) { close(args, login, tx); });
      }
    });
    kestlib::Emit(200, nullptr, "OK");
  }
};

void initApiRepair(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiRepair>();
  api->Init("/api/repair",
            {
                {.Memo = "维修记录管理"},
                {.Name = "help", .Type = "bool"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "id", .Type = "int", .Memo = "维修记录ID"},
                {.Name = "name", .Memo = "设备名称(设备类型)"},
                {.Name = "status", .Type = "int", .Check = kestlib::intRange(0, 2, "可选值为0、1、2", "可选值为0、1、2"),
                 .Memo = "状态:0=待维修;1=维修完成;2=无法维修"},
                {.Name = "serial", .Memo = "设备序列号"},
                {.Name = "material", .Memo = "物料编码"},
                {.Name = "type", .Type = "int", .Check = kestlib::intRange(0, 1, "可选值为0、1", "可选值为0、1"),
                 .Methods = "POST", .Memo = "维修类型:0=整机维修;1=部件维修"},
                {.Name = "repair_items", .Methods = "POST", .Memo = "维修内容(JSON格式)"},
                {.Name = "recover", .Memo = "可回收的部件(CSV格式)"},
                kestlib::pageParam(),
                kestlib::limitParam(),
            });
  restle::Register(api, tables);
}

}  // namespace trov
