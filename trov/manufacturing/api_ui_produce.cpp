// "/api/ui/produce": the staff's view of the inventory; a page of products and loose parts with
// their owners, or, given `id`, one product with its plan, plan documents, test reports and
// tracking records.
#include "trov/manufacturing/apis.h"
#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/listing.h"
#include "trov/manufacturing/plan_info.h"
#include "trov/manufacturing/records.h"
#include "trov/manufacturing/stock.h"

#include "trov/store.h"

#include "kestlib/api.h"
#include "kestlib/checks.h"
#include "kestlib/modules.h"
#include "kestlib/reply.h"
#include "platform/json/tree.h"
#include "rowkit/exec.h"
#include "rowkit/like.h"
#include "rowkit/rows.h"

#include <boost/json/value_from.hpp>
#include <fmt/format.h>

#include <ctime>

namespace trov {
namespace {

// Builds the reply for one inventory row. The row's serial, not its id, is the key for the plan,
// the test reports and the tracking records. The inner join on def_hw means a row whose class has
// no hardware type ends in the 404 as well.
boost::json::value detail(std::int64_t id) {
  std::string serial, ref, name;
  if (!rowkit::Scan(db->QueryRow("SELECT i.serial,i.ref,h.name FROM inventory i JOIN def_hw h ON i.class=h.prod "
                                 "WHERE i.id=?",
                                 id),
                    serial, ref, name)) {
    // Relies on Emit not returning; otherwise the empty serial and ref would go on into the
    // lookups below.
    kestlib::Emit(404, nullptr, "产品不存在");
  }
  boost::json::object o;
  o["name"] = name;
  o["serial"] = serial;
  o["attribute"] = GetClientName(ref, *db);
  // Placeholders keep every key in the reply for a product without a plan. `plan` is then the text
  // "-", otherwise a number.
  o["plan"] = "-";
  o["model"] = "-";
  o["material"] = "-";
  for (const char* list : {"report", "bom", "docs", "records"}) o[list] = boost::json::array();
  PlanInfo info = getDevicePlanInfo(serial, *db);
  if (info.ID > 0) {
    o["plan"] = info.ID;
    o["model"] = info.Model;
    o["material"] = info.Material;
    for (const char* kind : {"bom", "docs"}) {
      // For plan 12 the prefixes are mfg/12/bom/ and mfg/12/docs/. The slash after the number
      // matters: mfg/1 would also be a prefix of mfg/12/bom/.
      boost::json::array files = getS3Files(fmt::format("mfg/{}/{}/", info.ID, kind));
      if (!files.empty()) o[kind] = std::move(files);
    }
  }
  // Outside the plan check, so reports and records also show for a product with no plan.
  boost::json::array reports = getS3Files(fmt::format("rpt/{}/", serial));
  if (!reports.empty()) o["report"] = std::move(reports);
  std::vector<ProduceRecord> records = getRecords(serial, *db);
  if (!records.empty()) o["records"] = boost::json::value_from(records);
  return platform::json::sortedObject(std::move(o));
}

// Names the owners whose display name begins with `attribute`: networks by title (at most 100)
// and the warehouse.
std::vector<rowkit::Value> owners(const std::string& attribute) {
  std::vector<rowkit::Value> out;
  rowkit::FetchRow(db->Query("SELECT name FROM net_assign WHERE title LIKE ? LIMIT 100", rowkit::likePrefix(attribute)),
                   [&](const rowkit::Record& row) {
                     // The title is what gets searched, but the name is collected, since list()
                     // compares it with inventory.ref.
                     out.emplace_back(row.Str("name"));
                     return true;
                   });
  // Compares bytes exactly, so the full warehouse name or any leading part of it matches.
  if (std::string_view(kWarehouseName).starts_with(attribute)) out.emplace_back(kWarehouse);
  return out;
}

// Builds one WHERE text and its values in step: each condition with placeholders appends its
// values at once, in the same order. With `serial` and `material` given, the count binds three
// values (kFitted and the two patterns) and the page query five.
ListPage list(const restle::Result& args) {
  std::string where = " WHERE t1.status<>?";
  std::vector<rowkit::Value> values{kFitted};
  if (std::string name = args.String("name"); !name.empty()) {
    where += " AND t1.class=?";
    // Compared whole with the class code, not with the def_hw name shown in the rows.
    values.emplace_back(name);
  }
  if (std::string serial = args.String("serial"); !serial.empty()) {
    where += " AND t1.serial LIKE ?";
    values.emplace_back(rowkit::likePrefix(serial));
  }
  if (std::string material = args.String("material"); !material.empty()) {
    where += " AND t3.material_id LIKE ?";
    // Parts without a plan or SKU have a NULL material_id here, so this filter drops them.
    values.emplace_back(rowkit::likePrefix(material));
  }
  if (std::string attribute = args.String("attribute"); !attribute.empty()) {
    std::vector<rowkit::Value> names = owners(attribute);
    // MySQL rejects an empty IN (), so this case needs a condition of its own, one that binds
    // nothing.
    if (names.empty()) {
      where += " AND t1.ref IS NULL";
    } else {
      where += " AND t1.ref IN (" + rowkit::placeholderList(names.size()) + ")";
      values.insert(values.end(), names.begin(), names.end());
    }
  }
  // Shared by both queries so that the total counts the same rows as the pages. The left joins
  // keep loose parts, which have no plan.
  const std::string from =
      " FROM inventory t1 LEFT JOIN mfg_plan t2 ON t1.plan=t2.id LEFT JOIN sku t3 ON t3.id=t2.sku "
      "JOIN def_hw t4 ON t4.prod=t1.class";
  ListPage out;
  rowkit::Scan(db->QueryRow("SELECT COUNT(*)" + from + where, values), out.total);
  if (out.total == 0) return out;
  const std::int64_t limit = args.Integer("limit");
  // Appended only after the count, whose text has no LIMIT or OFFSET placeholders; limit must
  // precede offset.
  values.emplace_back(limit);
  values.emplace_back(kestlib::pageOffset(limit, args.Integer("page")));
  boost::json::array rows;
  rowkit::FetchRow(db->Query("SELECT t1.id,t4.name,t1.serial,t3.material_id AS material,t1.created,t1.ref" + from + where +
                                 " ORDER BY t1.created DESC LIMIT ? OFFSET ?",
                             values),
                   [&](const rowkit::Record& row) {
                     boost::json::object o;
                     // Keys go in alphabetically, and boost::json::object keeps insertion order.
                     o["attribute"] = GetClientName(row.Str("ref"), *db);
                     o["created"] = minuteText(row.Time("created"));
                     o["id"] = row.Str("id");
                     o["material"] = row.Str("material");
                     o["name"] = row.Str("name");
                     o["serial"] = row.Str("serial");
                     rows.push_back(std::move(o));
                     return true;
                   });
  out.list = std::move(rows);
  return out;
}

}  // namespace

class apiProduce final : public kestlib::API {
 public:
  apiProduce() : API({.C = true, .T = true}) {}

 private:
  // Each Emit must end the call, or a request with `id` would run on into the list. The presence
  // of `id` alone decides, so id=0 also goes to detail() and the filters are ignored.
  void work(kestlib::Call& call) override {
    if (!kestlib::hasRight(call.caller.value, "/produce_seach")) kestlib::Emit(403, nullptr, "您没有产品查询权限");
    if (call.args.Has("id")) kestlib::Emit(200, detail(call.args.Integer("id")), "OK");
    kestlib::Emit(200, list(call.args).json(), "OK");
  }
};

// The parameter names must match those that work() and list() read from the arguments.
void initApiProduce(const restle::RouteTables& tables) {
  auto api = std::make_shared<apiProduce>();
  api->Init("/api/ui/produce",
            {
                {.Memo = "产品列表"},
                {.Name = "help", .Type = "bool"},
                {.Name = "t", .Required = true, .Memo = "访问令牌"},
                {.Name = "id", .Type = "int", .Memo = "库存ID"},
                {.Name = "name", .Memo = "设备名称(设备类型)"},
                {.Name = "serial", .Memo = "设备序列号"},
                {.Name = "material", .Memo = "物料编码"},
                {.Name = "attribute", .Memo = "归属"},
                [] {
                  // Works on a local Param, so only this API's page parameter gets the changed
                  // memo.
                  restle::Param page = kestlib::pageParam();
                  page.Memo = "当前页码";
                  return page;
                }(),
                kestlib::limitParam(),
            });
  restle::Register(api, tables);
}

}  // namespace trov
