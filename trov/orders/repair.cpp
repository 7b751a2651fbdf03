/*
 * Loads one repair with its device, parts, faults and reports, turns it into JSON, and writes its
 * outcome back to the database and the object store. GetRepair() has a view mode, which also
 * copies files to the upload store for download links, and a locking mode for a caller about to
 * change the repair. Save() works from the fields in memory: Parts and Name come from GetRepair(),
 * while Status, Type, RepairItems and Recovers decide which inventory rows move. MovedSerials()
 * lists those serials from the same fields, so they must be set before either call.
 */
#include "trov/orders/repair.h"

#include "trov/orders/clients.h"
#include "trov/orders/order.h"

#include "trov/manufacturing/documents.h"
#include "trov/manufacturing/objects.h"
#include "trov/manufacturing/records.h"
#include "trov/manufacturing/stock.h"

#include "trov/conf.h"
#include "trov/log.h"
#include "trov/upload_store.h"

#include "platform/json/tree.h"
#include "rowkit/exec.h"
#include "rowkit/rows.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace trov {
namespace {

// The plan of a part or device; a serial without plan data is noted on the debug log.
PlanInfo planOf(const std::string& serial, rowkit::Operator& op) {
  PlanInfo info = getDevicePlanInfo(serial, op);
  // An ID of 0 or less marks missing plan data. The info is returned all the same: GetRepair()
  // leaves such a part out of Parts, but keeps a repair whose own device has none.
  if (info.ID <= 0) debugger("设备{{sn}}没有找到生产相关数据", "sn", serial);
  return info;
}

// Copies one object to the upload store under `name`. A failure is only logged, so one missing
// file doesn't stop the whole repair from being shown; its download link is given out regardless.
void stage(const char* idKey, std::int64_t id, const std::string& key, const std::string& name) {
  try {
    getObject(key, uploadStorePath(name));
  } catch (const std::exception& e) {
    logger("S3 downloa error", idKey, id, "filename", name, "error", std::string(e.what()));
  }
}

}  // namespace

// The status is the index: 0 waiting, 1 repaired, 2 beyond repair; any other value gives an empty
// string. Save() also stores this text as the operation of the device's tracking record.
std::string repairStatusName(std::int64_t status) {
  static const char* names[] = {"待维修", "维修完成", "无法维修"};
  return status >= 0 && status < 3 ? names[status] : "";
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const DevicePart& part) {
  out = boost::json::object{{"class", part.Class}, {"serial", part.Serial}, {"model", part.Model}};
}

// Both models come from info and newInfo, which GetRepair() fills and decodeRepairContents()
// doesn't. An item without a report or replacement gets empty strings, so the keys are present in
// every case.
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const RepairContent& c) {
  boost::json::object o;
  o["class"] = c.info.Class;
  o["describe"] = c.Describe;
  o["download"] = c.Report.empty() ? "" : downloadLink(c.Report);
  o["model"] = c.info.Model;
  o["new_model"] = c.NewSerial.empty() ? "" : c.newInfo.Model;
  o["new_serial"] = c.NewSerial;
  o["report"] = c.Report;
  o["serial"] = c.Serial;
  out = std::move(o);
}

// Malformed text, a top value that is neither null nor an array, or an element that isn't an
// object throws. Only the four text fields are set.
std::vector<RepairContent> decodeRepairContents(const std::string& text_) {
  boost::json::value v = boost::json::parse(text_);
  std::vector<RepairContent> out;
  if (v.is_null()) return out;  // no list: none
  for (const auto& element : v.as_array()) {
    const auto& o = element.as_object();
    out.push_back({.Serial = jsonText(o, "serial"),
                   .Report = jsonText(o, "report"),
                   .Describe = jsonText(o, "describe"),
                   .NewSerial = jsonText(o, "new_serial")});
  }
  return out;
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const FileEntry& entry) {
  out = boost::json::object{{"download", entry.download}, {"file", entry.file}};
}

void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const Repair& r) {
  boost::json::object o;
  o["id"] = r.ID;
  o["type"] = r.Type;
  o["name"] = r.Name;
  o["material"] = r.Material;
  o["model"] = r.Model;
  o["serial"] = r.Serial;
  o["report"] = boost::json::value_from(r.Report);
  o["fault_resource"] = boost::json::value_from(r.FaultResource);
  o["fault_describe"] = r.FaultDescribe;
  o["parts"] = boost::json::value_from(r.Parts);
  o["repair_items"] = boost::json::value_from(r.RepairItems);
  o["status"] = r.Status;
  out = std::move(o);
}

// A repair that isn't found and one outside the caller's clients both come back as a default
// Repair, so the caller can't tell them apart.
Repair GetRepair(std::int64_t id, std::uint64_t login, rowkit::Operator& op, RepairLoad mode) {
  Repair r;
  const bool view = mode == RepairLoad::View;
  if (!view) {
    // The row lock lasts until the transaction ends, so `op` has to be a transaction for it to
    // hold through a later Save(). Locking by a separate query keeps the joined tables' rows
    // unlocked.
    std::int64_t locked = 0;
    if (!rowkit::Scan(op.QueryRow("SELECT id FROM repair WHERE id=? FOR UPDATE", id), locked)) return r;
  }
  // The inner joins drop a repair whose device, hardware definition or creator account is gone;
  // the left joins keep one without an order or order line.
  rowkit::Records rows = rowkit::FetchRows(op.Query(
      "SELECT t1.status,t1.type,t3.name,t1.serial,t1.order_id,t5.memo,t5.resources,t2.id AS inventory_id,"
      "t6.client FROM repair t1 JOIN inventory t2 ON t1.serial=t2.serial JOIN def_hw t3 ON t3.prod=t2.class "
      "JOIN client t4 ON t1.creator=t4.ident "
      "LEFT JOIN order_item t5 ON t5.order_id=t1.order_id AND t5.serial=t1.serial "
      "LEFT JOIN orders t6 ON t6.id=t1.order_id WHERE t1.id=? LIMIT 1",
      id));
  if (rows.empty()) return r;
  const rowkit::Record& row = rows.front();
  // A record without its order has no client that the caller could hold.
  if (!withinClients(row.Str("client"), login, op)) return r;
  // ID is set only once the row is found and the client check has passed.
  r.ID = id;
  r.Status = row.Int("status");
  r.Type = row.Int("type");
  r.Name = row.Str("name");
  r.Serial = row.Str("serial");
  r.OrderID = row.Int("order_id");
  r.FaultDescribe = row.Str("memo");
  r.InventoryID = row.Int("inventory_id");
  if (const std::string fault = row.Str("resources"); !fault.empty() && view) {
    stage("order-id", r.OrderID, fmt::format("order/{}/{}", r.OrderID, fault), fault);
    r.FaultResource.push_back({fault, downloadLink(fault)});
  }
  // A fitted part carries its device's inventory id as text in ref: the parts of device 7 are the
  // rows with ref "7".
  for (const auto& part : rowkit::FetchRows(
           op.Query("SELECT serial FROM inventory WHERE ref=? ORDER BY created", std::to_string(r.InventoryID)))) {
    const std::string serial = part.Str("serial");
    PlanInfo info = planOf(serial, op);
    if (info.ID > 0) r.Parts.push_back({info.Class, serial, info.Model});
  }
  if (view) {
    for (const auto& key : listObjects(fmt::format("rpt/{}/", r.Serial))) {
      // The file name is what follows the last slash: "rpt/S1/a.pdf" gives "a.pdf".
      const std::string name = key.substr(key.rfind('/') + 1);
      // Called directly, not through stage(), so an exception here ends the whole load.
      getObject(key, uploadStorePath(name));
      r.Report.push_back({name, downloadLink(name)});
    }
  }
  PlanInfo info = planOf(r.Serial, op);
  r.Material = info.Material;
  r.Model = info.Model;
  // Saved items are loaded for viewing only. Save() inserts every entry of RepairItems, so having
  // them here in the locking mode would store them a second time.
  if (r.Status > 0 && view) {
    for (const auto& line : rowkit::FetchRows(
             op.Query("SELECT serial, memo, substitute,report FROM repair_item where repair_id=?", id))) {
      RepairContent c{.Serial = line.Str("serial"),
                      .Report = line.Str("report"),
                      .Describe = line.Str("memo"),
                      .NewSerial = line.Str("substitute")};
      c.info = getDevicePlanInfo(c.Serial, op);
      if (!c.NewSerial.empty()) c.newInfo = getDevicePlanInfo(c.NewSerial, op);
      if (!c.Report.empty()) stage("repair-id", id, fmt::format("repair/{}/{}", id, c.Report), c.Report);
      r.RepairItems.push_back(std::move(c));
    }
  }
  return r;
}

// The rows carry no type. Save() calls this with status 0 to queue removed parts for a repair of
// their own.
void CreateRepairRecords(std::int64_t orderID, const std::vector<std::string>& serials, std::int64_t status,
                         const std::string& creator, rowkit::Operator& op) {
  std::vector<rowkit::Record> rows;
  for (const auto& serial : serials) {
    rows.push_back({{"serial", serial}, {"order_id", orderID}, {"status", status}, {"creator", creator}});
  }
  const std::int64_t n = rowkit::InsertRows(op, "repair", rows);
  debugger("创建了{{l}}条维修记录", "l", n);
}

// Covers every serial whose inventory row Save() may change. For a finished repair it can list
// more, since Save() also requires the replaced serial to be among Parts.
std::vector<std::string> Repair::MovedSerials() const {
  std::vector<std::string> serials;
  if (Status == 1 && Type == 1) {
    for (const auto& item : RepairItems) {
      if (item.NewSerial.empty()) continue;
      serials.push_back(item.Serial);
      serials.push_back(item.NewSerial);
    }
  }
  if (Status == 2) {
    serials.push_back(Serial);
    for (const auto& part : Parts) serials.push_back(part.Serial);
  }
  return serials;
}

// Runs several dependent statements and then uploads, without opening a transaction itself; the
// caller's `op` decides whether they take effect together.
void Repair::Save(const std::string& creator, rowkit::Operator& op) {
  std::vector<rowkit::Record> row{{{"id", ID}, {"status", Status}, {"type", Type}}};
  rowkit::UpdateRows(op, "repair", row, {"id"});
  std::vector<rowkit::Record> lines;
  for (const auto& item : RepairItems) {
    lines.push_back({{"repair_id", ID},
                     {"serial", item.Serial},
                     {"memo", item.Describe},
                     {"substitute", item.NewSerial},
                     {"report", item.Report},
                     {"creator", creator}});
  }
  rowkit::InsertRows(op, "repair_item", lines);

  std::vector<ProduceRecord> records{
      {.Serial = Serial, .Operate = repairStatusName(Status), .Memo = fmt::format("repair:{}", ID), .Creator = creator}};
  std::vector<rowkit::Record> changes;
  std::vector<std::string> needRepair;
  // Collects inventory changes for one update at the end. A null `ref` leaves that column out of
  // the row, so the device keeps its reference.
  auto change = [&](const std::string& serial, std::int64_t status, const std::string* ref) {
    rowkit::Record c{{"serial", serial}, {"status", status}};
    if (ref) c["ref"] = *ref;
    changes.push_back(std::move(c));
  };
  const std::string warehouse = kWarehouse;
  // Swaps parts. With device id 7 and P1 replaced by P2, P1 goes to stock with the warehouse as
  // ref, P2 becomes fitted with ref "7", and P1 is queued for repair. Items without a replacement
  // move nothing.
  if (Status == 1 && Type == 1) {
    for (const auto& part : Parts) {
      for (const auto& item : RepairItems) {
        if (item.Serial != part.Serial || item.NewSerial.empty()) continue;
        change(part.Serial, kInStock, &warehouse);
        std::int64_t device = 0;
        rowkit::Scan(op.QueryRow("SELECT id FROM inventory WHERE serial=?", Serial), device);
        const std::string deviceRef = std::to_string(device);
        change(item.NewSerial, kFitted, &deviceRef);
        records.push_back({.Serial = item.NewSerial, .Operate = "装配",
                           .Memo = fmt::format("装配至 {} {}", Name, Serial), .Creator = creator});
        needRepair.push_back(part.Serial);
        records.push_back({.Serial = part.Serial, .Operate = "拆除",
                           .Memo = fmt::format("已从 {} {} 拆除", Name, Serial), .Creator = creator});
      }
    }
  }
  // The device is beyond repair, so each of its parts leaves it: those listed in Recovers return
  // to stock and are queued for repair, the others are scrapped with it.
  if (Status == 2) {
    change(Serial, kScrapped, nullptr);
    for (const auto& part : Parts) {
      if (std::find(Recovers.begin(), Recovers.end(), part.Serial) != Recovers.end()) {
        change(part.Serial, kInStock, &warehouse);
        needRepair.push_back(part.Serial);
        records.push_back({.Serial = part.Serial, .Operate = "拆除",
                           .Memo = fmt::format("已从{} {} 拆除", Name, Serial), .Creator = creator});
        continue;
      }
      change(part.Serial, kScrapped, &warehouse);
      records.push_back({.Serial = part.Serial, .Operate = "拆除",
                         .Memo = fmt::format("已从 {} {} 拆除", Name, Serial), .Creator = creator});
      // Inserted singly because the new id goes into the memo of the part's next tracking record.
      // It starts at status 2, so the scrapped part has a closed repair of its own.
      const std::int64_t scrapped = rowkit::InsertRow(
          op, "repair", {{"serial", part.Serial}, {"order_id", OrderID}, {"status", 2}, {"creator", creator}});
      records.push_back({.Serial = part.Serial, .Operate = "无法维修", .Memo = fmt::format("repair:{}", scrapped),
                         .Creator = creator});
    }
  }
  if (!changes.empty()) rowkit::UpdateRows(op, "inventory", changes, {"serial"});
  if (!needRepair.empty()) CreateRepairRecords(OrderID, needRepair, 0, creator, op);
  AddRecord(records, op);
  // Uploads come last, so a database statement that throws leaves no object behind. Each report
  // must already lie in the upload store under its name; the key matches the one GetRepair()
  // reads.
  for (const auto& item : RepairItems) {
    if (item.Report.empty()) continue;
    putObject(uploadStorePath(item.Report), fmt::format("repair/{}/{}", ID, item.Report));
  }
}

}  // namespace trov
